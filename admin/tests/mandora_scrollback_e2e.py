"""Mandora on a console with scrollback: a buffer of 9,001 rows behind the
terminal's window, as Windows' own consoles have it. ScrollbackLauncher gives
the console that buffer, starts Mandora in it and, when asked, writes what
the window shows (srWindow and the text of its rows, read through the
console API: the tmux pane does not follow the console's window faithfully).
Mandora's screens must stand in the window from its first row, and the window
must never move."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import winetest  # noqa: E402
from mandora_e2e import (
    CONFIG_MENU,
    MAIN_MENU,
    PARAMETERS,
    SERVICE,  # noqa: E402
    install_service,
    remove_service,
    routes,
    set_parameters,
)
from terminal import Terminal  # noqa: E402

BUFFER_ROWS = 9001


class Window:
    """One reading of the console window, from the launcher's file."""

    def __init__(self, text):
        lines = text.split("\n")
        fields = {}
        self.rows = []
        for line in lines:
            if line.startswith("|"):
                self.rows.append(line[1:-1].rstrip())
            elif line:
                name, *numbers = line.split()
                fields[name] = [int(n) for n in numbers]
        self.edges = tuple(fields["window"])  # left, top, right, bottom
        self.buffer = tuple(fields["buffer"])
        self.cursor = tuple(fields["cursor"])
        self.history = tuple(fields["history"])  # rows kept, rows written
        self.exit = fields.get("exit", [None])[0]

    def row(self, y):
        """Row y of the window (from 1), without trailing blanks."""
        return self.rows[y - 1]

    def show(self):
        return "window %s buffer %s cursor %s history %s\n%s" % (
            self.edges,
            self.buffer,
            self.cursor,
            self.history,
            "\n".join("%2d|%s" % (i + 1, r) for i, r in enumerate(self.rows)),
        )


class ScrollbackConsole:
    """Mandora through the launcher, in a tmux pane of `rows` rows; the
    console's window starts at buffer row `top` (from 0) with earlier output
    above it."""

    def __init__(self, rows, top):
        self.folder = tempfile.mkdtemp(prefix="scrollback-", dir=winetest.TMP)
        self.rows, self.top = rows, top
        self.terminal = Terminal(
            "ScrollbackLauncher.exe",
            args=[
                str(BUFFER_ROWS),
                str(top),
                winetest.winpath(self.folder),
                winetest.winpath(winetest.exe("Mandora.exe")),
            ],
            rows=rows,
        )

    def close(self):
        self.terminal.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def key(self, *names):
        self.terminal.key(*names)

    def type(self, text):
        self.terminal.type(text)

    def _file(self, name):
        return os.path.join(self.folder, name)

    def read(self, timeout=10.0):
        """What the window shows now."""
        answer = self._file("window.txt")
        if os.path.exists(answer):
            os.unlink(answer)
        with open(self._file("request"), "w"):
            pass
        winetest.wait_until(
            lambda: os.path.exists(answer),
            timeout,
            interval=0.02,
            what="the launcher's reading of the window",
        )
        with open(answer, encoding="latin-1") as f:
            return Window(f.read())

    def wait(self, predicate, what, timeout=15.0):
        """Reads the window until predicate(window) holds; every reading must
        show the window where it started, with the earlier output above it."""
        deadline = time.monotonic() + timeout
        while True:
            window = self.read()
            self.check_kept(window)
            if predicate(window):
                return window
            if time.monotonic() > deadline:
                raise AssertionError(
                    "timed out waiting for %s; the window:\n%s" % (what, window.show())
                )
            time.sleep(0.05)

    def wait_row(self, y, text, timeout=15.0):
        return self.wait(lambda w: w.row(y) == text, "row %d == %r" % (y, text), timeout)

    def wait_rows(self, rows, timeout=15.0):
        """Waits until every row y of {y: text} shows its text."""
        return self.wait(
            lambda w: all(w.row(y) == t for y, t in rows.items()), "rows %s" % rows, timeout
        )

    def check_kept(self, window):
        expected = (0, self.top, 79, self.top + self.rows - 1)
        assert window.edges == expected, "the window moved:\n" + window.show()
        assert window.buffer == (80, BUFFER_ROWS), window.show()
        assert window.history == (self.top, self.top), (
            "earlier output above the window was overwritten:\n" + window.show()
        )

    def final(self, timeout=15.0):
        """The window as the launcher read it once Mandora had ended."""
        path = self._file("final.txt")
        winetest.wait_until(lambda: os.path.exists(path), timeout, what="Mandora to end")
        with open(path, encoding="latin-1") as f:
            window = Window(f.read())
        self.check_kept(window)
        return window


class ScrollbackTest(unittest.TestCase):
    def setUp(self):
        remove_service()
        self.consoles = []

    def tearDown(self):
        for console in self.consoles:
            console.close()
        remove_service()

    def start(self, rows, top):
        console = ScrollbackConsole(rows, top)
        self.consoles.append(console)
        return console

    def test_screens_stand_in_a_window_that_never_moves(self):
        # The window over the first 30 rows of the buffer, where a new console
        # starts, and over rows 201-230 after earlier output.
        install_service()
        set_parameters({"LogDir": "C:\\Pasarel\\logs", "Route 0": "8080 10.0.0.5 80"})
        for top in (0, 200):
            with self.subTest(top=top):
                c = self.start(30, top)
                main = [
                    " __Status                         www.pasarel.example",
                    "   Service  : PasarelSvc",
                    "   Status   : Stopped",
                    "",
                    " __Configuration",
                    "   Log Dir  : C:\\Pasarel\\logs",
                    "   Route  0 : From local port 8080 to IP 10.0.0.5 port 80",
                    "",
                    "",
                    MAIN_MENU,
                ]
                # The hidden cursor stays in the window: row 50 is outside it.
                w = c.wait(
                    lambda w: w.rows[: len(main)] == main and w.cursor[2] == 0,
                    "the main screen, cursor hidden",
                )
                self.assertEqual(w.rows[len(main) :], [""] * (30 - len(main)), w.show())
                self.assertTrue(top <= w.cursor[1] < top + 30, w.show())

                # The status follows the service.
                c.key("1")
                c.wait_row(3, "   Status   : Running")
                winetest.wait_state(SERVICE, 4)

                # The configuration screen, and a route added through its
                # prompts.
                c.key("3")
                c.wait_rows(
                    {
                        1: "                                  www.pasarel.example",
                        4: "__Change Configuration",
                        9: CONFIG_MENU,
                    }
                )
                c.key("1")
                c.wait_row(11, "   Enter local port :")
                c.type("9090")
                c.key("Enter")
                c.wait_row(11, "   Enter destination IP :")
                c.type("backend.example")
                c.key("Enter")
                c.wait_row(11, "   Enter destination port :")
                c.type("90")
                c.key("Enter")
                w = c.wait_row(10, CONFIG_MENU)
                self.assertEqual(
                    w.row(8), "   Route  1 : From local port 9090 to IP " "backend.example port 90"
                )
                self.assertEqual(routes()["Route 1"], "9090 backend.example 90")

                c.key("3")
                c.wait_rows({1: main[0], 3: "   Status   : Running", 11: MAIN_MENU})
                c.key("2")
                c.wait_row(3, "   Status   : Stopped")
                winetest.wait_state(SERVICE, 1)

                # Leaving clears the window, and only the window.
                c.key("4")
                w = c.final()
                self.assertEqual(w.exit, 1)
                self.assertEqual(w.rows, [""] * 30, w.show())
                self.assertEqual(w.cursor, (0, top, 1))
                winetest.reg_delete_value(PARAMETERS, "Route 1")

    def test_forty_routes_in_a_fifty_row_window(self):
        values = {"Debug": "0"}
        values.update({"Route %d" % i: "%d host%d %d" % (1000 + i, i, 2000 + i) for i in range(40)})
        set_parameters(values)
        c = self.start(50, 100)
        last_route = "   Route 39 : From local port 1039 to IP host39 port 2039"
        # The hidden cursor is parked on row 50 of the window.
        c.wait(lambda w: w.cursor == (38, 149, 0), "the cursor parked on row 50")
        c.wait_rows(
            {
                1: " __Status                         www.pasarel.example",
                3: "   Status   : (invalid Service)",
                8: "   Route  0 : From local port 1000 to IP host0 port 2000",
                47: last_route,
                50: MAIN_MENU,
            }
        )
        c.key("3")
        c.wait_rows(
            {
                1: "                                  www.pasarel.example",
                4: "__Change Configuration",
                47: last_route,
                49: CONFIG_MENU,
            }
        )
        c.key("3")
        c.wait_row(50, MAIN_MENU)
        c.key("4")
        self.assertEqual(c.final().exit, 1)


if __name__ == "__main__":
    unittest.main()
