"""A Windows console program in a terminal of its own: a tmux session on a
private socket, driven with keys and read back with capture-pane. The pane
runs `wine PROGRAM ARGS; echo EXIT=$?`, so the exit status shows on screen.
Every wait polls the screen every 20 ms up to a deadline."""
import itertools
import os
import re
import shlex
import subprocess
import time

import winetest

_sessions = itertools.count()

# Console colours as tmux shows them (capture-pane -e): foreground 7 is the
# terminal's default, 8-15 the bright ones.
FOREGROUND_SGR = {
    0: 30,
    1: 34,
    2: 32,
    3: 36,
    4: 31,
    5: 35,
    6: 33,
    7: 39,
    8: 90,
    9: 94,
    10: 92,
    11: 96,
    12: 91,
    13: 95,
    14: 93,
    15: 97,
}

_SGR = re.compile(r"\x1b\[([0-9;]*)m")


class Terminal:
    def __init__(self, program, args=(), rows=25, columns=80):
        """program: one of our programs by name ("Mandora.exe") or a path."""
        self.rows, self.columns = rows, columns
        # A socket name of its own per terminal: a server that was just killed
        # may still hold its socket for a moment.
        self.socket = "pasarel-%d-%d" % (os.getpid(), next(_sessions))
        path = program if os.sep in program else winetest.exe(program)
        command = " ".join(shlex.quote(a) for a in ["wine", path] + list(args))
        command += "; echo EXIT=$?; sleep 600"
        self._tmux("new-session", "-d", "-s", "ui", "-x", str(columns), "-y", str(rows), command)

    def _tmux(self, *args):
        p = subprocess.run(
            ["tmux", "-f", "/dev/null", "-L", self.socket] + list(args),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=30,
        )
        return p.stdout.decode("latin-1")

    def close(self):
        self._tmux("kill-server")

    # --- keys -----------------------------------------------------------------
    def wait_reading(self, timeout=15.0):
        """Waits until the program reads its console. Wine takes the terminal's
        echo away only while a program reads, peeks or waits on its console
        input; a key sent before that is echoed on the screen by the terminal
        itself (and read later), so a prompt that is drawn is not yet a prompt
        that reads."""
        tty = self._tmux("display", "-p", "-t", "ui", "#{pane_tty}").strip()

        def reading():
            p = subprocess.run(
                ["stty", "-F", tty, "-a"],
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                timeout=10,
            )
            return " -echo " in " %s " % p.stdout.decode("latin-1").replace("\n", " ")

        self.wait(reading, "the program to read its console", timeout)

    def answer(self, *names):
        """Keys for a prompt, sent once the program reads its console."""
        self.wait_reading()
        self.key(*names)

    def key(self, *names):
        """tmux key names: "1", "Enter", "F1", "Up"."""
        for name in names:
            self._tmux("send-keys", "-t", "ui", name)

    def type(self, text):
        self._tmux("send-keys", "-t", "ui", "-l", "--", text)

    # --- screen ---------------------------------------------------------------
    def lines(self):
        out = self._tmux("capture-pane", "-t", "ui", "-p")
        rows = out.split("\n")[: self.rows]
        return rows + [""] * (self.rows - len(rows))

    def flat(self):
        """The whole screen as one text, rows padded to the width."""
        return "".join(line.ljust(self.columns) for line in self.lines())

    def row(self, y):
        """Row y (from 1) without its trailing blanks."""
        return self.lines()[y - 1].rstrip()

    def text_at(self, x, y, length):
        return self.lines()[y - 1].ljust(self.columns)[x - 1 : x - 1 + length]

    def cursor(self):
        """(column, row) from 1 and whether the cursor is visible."""
        x, y, flag = self._tmux(
            "display", "-p", "-t", "ui", "#{cursor_x} #{cursor_y} #{cursor_flag}"
        ).split()
        return int(x) + 1, int(y) + 1, flag == "1"

    def foregrounds(self, y):
        """Row y as a list of (character, foreground SGR number). tmux writes
        only the changes from cell to cell, across rows too, so the colour
        is followed from the top of the screen."""
        out = self._tmux("capture-pane", "-t", "ui", "-p", "-e")
        fg = 39
        for number, line in enumerate(out.split("\n")[:y], start=1):
            cells, i = [], 0
            while i < len(line):
                m = _SGR.match(line, i)
                if m:
                    for code in (int(c) if c else 0 for c in m.group(1).split(";")):
                        if code in (0, 39):
                            fg = 39
                        elif 30 <= code <= 37 or 90 <= code <= 97:
                            fg = code
                    i = m.end()
                    continue
                cells.append((line[i], fg))
                i += 1
            if number == y:
                return cells
        return []

    def foreground_at(self, x, y):
        cells = self.foregrounds(y)
        return cells[x - 1][1] if x - 1 < len(cells) else None

    # --- waiting --------------------------------------------------------------
    def wait(self, predicate, what, timeout=15.0):
        deadline = time.monotonic() + timeout
        while True:
            if predicate():
                return
            if time.monotonic() > deadline:
                raise AssertionError(
                    "timed out waiting for %s; screen:\n%s" % (what, "\n".join(self.lines()))
                )
            time.sleep(0.02)

    def wait_row(self, y, text, timeout=15.0):
        """Waits until row y, trailing blanks removed, is exactly `text`."""
        self.wait(lambda: self.row(y) == text, "row %d == %r" % (y, text), timeout)

    def wait_text(self, x, y, text, timeout=15.0):
        self.wait(
            lambda: self.text_at(x, y, len(text)) == text,
            "%r at column %d row %d" % (text, x, y),
            timeout,
        )

    def exit_status(self, timeout=15.0):
        """Waits for the program to end; returns its exit status."""
        found = []

        def ended():
            for line in self.lines():
                m = re.match(r"^EXIT=(\d+)", line)
                if m:
                    found.append(int(m.group(1)))
                    return True
            return False

        self.wait(ended, "the program to end", timeout)
        return found[0]
