"""The operator's guide (docs/guide.md) shows Mandora's screens as text. This
test sets up the registry and service state that the guide describes, drives
the real Mandora in a terminal with the keys the guide names, and compares
every screen the guide shows with what Mandora draws. A screen in the guide
is a fenced block right after a marker line `<!-- screen: NAME -->`; rows
are compared without their trailing blanks, and blank rows at the bottom of
the screen are left out on both sides.

The service is the stand-in service of tests/common under the relay
service's name, started, so the status line holds "Running" as in the guide.

After a deliberate change of Mandora's screens, run this test with
PASAREL_GUIDE_SCREENS set to a folder: it then writes what Mandora showed
for each block there (NAME.txt) instead of comparing, for the guide to be
brought up to date."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import winetest  # noqa: E402
from mandora_e2e import SERVICE, install_service, remove_service, set_parameters  # noqa: E402
from terminal import Terminal  # noqa: E402

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "guide.md")
DUMP = os.environ.get("PASAREL_GUIDE_SCREENS", "")

MAIN_MENU = "1-Start Service  2-Stop Service  3-Change Config   4-Exit"
CONFIG_MENU = "1-Add Route    2-Delete Route      3-Exit"
RUNNING = "   Status   : Running"

# The configurations the guide describes, value for value.
LOG_DIR = "C:\\Pasarel\\logs"
EXAMPLE = {
    "LogDir": LOG_DIR,
    "Debug": "0",
    "Route 0": "8080 10.0.0.5 80",
    "Route 1": "1433 dbserver 1433",
    "Route 2": "2525 192.168.10.20 25",
}
FORTY = {"LogDir": LOG_DIR, "Debug": "1"}
FORTY.update({"Route %d" % i: "%d 10.0.1.%d 80" % (9000 + i, 10 + i) for i in range(40)})

_BLOCK = re.compile(r"^<!-- screen: ([\w-]+) -->\n```[a-z]*\n(.*?)^```$", re.M | re.S)


def trimmed(lines):
    rows = [line.rstrip() for line in lines]
    while rows and not rows[-1]:
        rows.pop()
    return rows


def guide_screens():
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    screens = {}
    for name, block in _BLOCK.findall(text):
        if name in screens:
            raise AssertionError("the guide shows screen %r twice" % name)
        screens[name] = trimmed(block.split("\n"))
    return screens


def shows(*texts):
    return lambda s: all(t in s.flat() for t in texts)


# Each walk: the registry it starts from, the terminal's rows, then the steps,
# (keys, what marks the screen as drawn, the guide's block). Keys go to tmux
# as they stand: a key name ("Enter") or characters ("8443"); a step without
# keys captures the screen as it comes up.
WALKS = {
    "25 rows": (
        EXAMPLE,
        25,
        [
            (None, lambda s: s.row(3) == RUNNING and MAIN_MENU in s.flat(), "main-25"),
            (("3",), shows(CONFIG_MENU), "config-25"),
            (
                ("1", "8443", "Enter", "10.0.0.7", "Enter", "443"),
                shows("Enter destination port : 443"),
                "add-route",
            ),
            (("Enter",), shows("Route  3 : From local port 8443", CONFIG_MENU), "after-add"),
            (("2", "1"), shows("Enter route to delete : 1"), "delete-route"),
            (
                ("Enter",),
                lambda s: "Route  1 :" not in s.flat() and CONFIG_MENU in s.flat(),
                "after-delete",
            ),
            (("3",), lambda s: s.row(3) == RUNNING and MAIN_MENU in s.flat(), "main-after"),
        ],
    ),
    "50 rows": (
        FORTY,
        50,
        [
            (None, lambda s: s.row(3) == RUNNING and s.row(50) == "   " + MAIN_MENU, "main-50"),
            (("3",), shows(CONFIG_MENU), "config-50"),
        ],
    ),
}


class GuideScreens(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.screens = guide_screens()

    def setUp(self):
        remove_service()
        self.terminal = None

    def tearDown(self):
        if self.terminal is not None:
            self.terminal.close()
        remove_service()

    def test_every_screen_of_the_guide_is_walked(self):
        walked = {step[2] for _, _, steps in WALKS.values() for step in steps}
        self.assertEqual(
            set(self.screens), walked, "screens in the guide and screens this test compares"
        )

    def walk(self, name):
        values, rows, steps = WALKS[name]
        install_service()
        set_parameters(values)
        winetest.wine("sc", "start", SERVICE)
        winetest.wait_state(SERVICE, 4)
        s = self.terminal = Terminal("Mandora.exe", rows=rows)
        for keys, drawn, block in steps:
            if keys:
                s.key(*keys)
            s.wait(lambda: drawn(s), "screen %s drawn" % block)
            if DUMP:
                os.makedirs(DUMP, exist_ok=True)
                with open(os.path.join(DUMP, block + ".txt"), "w", encoding="utf-8") as f:
                    f.write("\n".join(trimmed(s.lines())) + "\n")
                continue
            expected = self.screens.get(block)
            self.assertIsNotNone(expected, "the guide has no screen %r" % block)
            try:
                s.wait(lambda: trimmed(s.lines()) == expected, "screen %s" % block, timeout=5)
            except AssertionError:
                self.assertEqual(
                    "\n".join(trimmed(s.lines())),
                    "\n".join(expected),
                    "Mandora's screen differs from the guide's block %r" % block,
                )
        if MAIN_MENU not in s.flat():
            s.key("3")
            s.wait(lambda: MAIN_MENU in s.flat(), "the main screen")
        s.key("4")
        self.assertEqual(s.exit_status(), 1)

    def test_25_rows_main_screen_add_and_delete(self):
        self.walk("25 rows")

    def test_50_rows_forty_routes(self):
        self.walk("50 rows")


if __name__ == "__main__":
    unittest.main()
