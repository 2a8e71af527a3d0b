"""Mandora end to end: the real program in a terminal (tmux), the real
Service Control Manager with a stand-in service named PasarelSvc, and the
service's parameters key checked with `reg query`."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import winetest  # noqa: E402
from terminal import FOREGROUND_SGR, Terminal  # noqa: E402

SERVICE = "PasarelSvc"
SERVICE_KEY = winetest.HKLM_SERVICES + "\\" + SERVICE
PARAMETERS = SERVICE_KEY + "\\Parameters"
LOG_DIR_DEFAULT = "   Log Dir  : C:\\windows\\system32\\PasarelLogs"
MAIN_MENU = "   1-Start Service  2-Stop Service  3-Change Config   4-Exit"
CONFIG_MENU = "   1-Add Route    2-Delete Route      3-Exit"
GREEN, GREY = FOREGROUND_SGR[10], FOREGROUND_SGR[7]


def remove_service():
    state = winetest.service_state(SERVICE)
    if state is not None:
        if state != 1:
            winetest.wine("sc", "stop", SERVICE)
            winetest.wait_state(SERVICE, 1)
        winetest.wine("sc", "delete", SERVICE)
        winetest.wait_until(lambda: winetest.service_state(SERVICE) is None, what="service gone")
    winetest.reg_delete_key(SERVICE_KEY)


def install_service():
    code, out = winetest.wine(
        "sc",
        "create",
        SERVICE,
        "binpath=",
        winetest.winpath(winetest.exe("PasarelStandIn.exe")),
        "start=",
        "demand",
    )
    assert code == 0, out


def reg_text(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def set_parameters(values):
    """Replaces the parameters key with exactly these values: text as REG_SZ,
    int as REG_DWORD."""
    winetest.reg_delete_key(PARAMETERS)
    lines = ["REGEDIT4", "", "[HKEY_LOCAL_MACHINE\\%s]" % PARAMETERS[len("HKLM\\") :]]
    for name, value in values.items():
        data = "dword:%08x" % value if isinstance(value, int) else reg_text(value)
        lines.append("%s=%s" % (reg_text(name), data))
    with tempfile.NamedTemporaryFile("w", suffix=".reg", dir=winetest.TMP, delete=False) as f:
        f.write("\r\n".join(lines) + "\r\n")
    try:
        code, out = winetest.wine("reg", "import", winetest.winpath(f.name))
        assert code == 0, out
    finally:
        os.unlink(f.name)


def routes():
    """The route values of the parameters key as {name: text}."""
    values = winetest.reg_query(PARAMETERS) or {}
    return {name: data for name, (kind, data) in values.items() if name.lower().startswith("route")}


class MandoraTest(unittest.TestCase):
    def setUp(self):
        remove_service()
        self.screens = []

    def tearDown(self):
        for screen in self.screens:
            screen.close()
        remove_service()

    def start(self, rows=25):
        screen = Terminal("Mandora.exe", rows=rows)
        self.screens.append(screen)
        screen.wait_row(2, "   Service  : PasarelSvc")
        return screen

    def config_screen(self, screen, menu_row):
        screen.key("3")
        screen.wait_row(menu_row, CONFIG_MENU)
        return screen


class MainScreen(MandoraTest):
    def test_layout_and_colours_without_a_service(self):
        s = self.start()
        s.wait_row(3, "   Status   : (invalid Service)")
        expected = {
            1: " __Status                         www.pasarel.example",
            2: "   Service  : PasarelSvc",
            4: "",
            5: " __Configuration",
            6: LOG_DIR_DEFAULT,
            7: "",
            8: "",
            9: MAIN_MENU,
        }
        for y, text in expected.items():
            self.assertEqual(s.row(y), text, "row %d" % y)
        self.assertEqual(s.text_at(35, 1, 19), "www.pasarel.example")
        colours = {
            (2, 1): GREY,
            (35, 1): GREY,
            (2, 5): GREY,
            (4, 9): GREY,
            (4, 2): GREEN,
            (4, 3): GREEN,
            (4, 6): GREEN,
        }
        for (x, y), fg in colours.items():
            self.assertEqual(s.foreground_at(x, y), fg, "colour at column %d row %d" % (x, y))
        self.assertFalse(s.cursor()[2], "cursor hidden on the main screen")

        # Keys that are no menu key, function keys among them, change nothing.
        s.key("x", "F1", "Up", "Enter")
        s.wait_row(3, "   Status   : (invalid Service)")
        self.assertEqual(s.row(9), MAIN_MENU)
        s.key("4")
        self.assertEqual(s.exit_status(), 1)

    def test_status_follows_the_service(self):
        install_service()
        s = self.start()
        s.wait_row(3, "   Status   : Stopped")
        s.key("2")  # stopping a stopped service changes nothing
        s.key("1")
        s.wait_row(3, "   Status   : Running")
        winetest.wait_state(SERVICE, 4)
        s.key("1")  # starting it again changes nothing
        s.key("2")
        s.wait_row(3, "   Status   : Stopped")
        winetest.wait_state(SERVICE, 1)

        # Removed while Mandora runs, then installed again: the longer line
        # leaves nothing behind.
        winetest.wine("sc", "delete", SERVICE)
        s.wait_row(3, "   Status   : (invalid Service)")
        install_service()
        s.wait_row(3, "   Status   : Stopped")
        s.key("4")
        self.assertEqual(s.exit_status(), 1)

    def test_starting_and_stopping_show_as_they_are(self):
        # A service that is starting or stopping refuses the interrogation
        # (1061); the Service Control Manager's record tells which it is.
        install_service()
        set_parameters({"StandInStartPendingMs": 3000, "StandInStopPendingMs": 3000})
        s = self.start()
        s.wait_row(3, "   Status   : Stopped")
        s.key("1")
        s.wait_row(3, "   Status   : Starting...")
        s.wait_row(3, "   Status   : Running")
        s.key("2")
        s.wait_row(3, "   Status   : Stopping...")
        s.wait_row(3, "   Status   : Stopped")

    def test_status_is_read_again_every_400_ms(self):
        # Mandora shows "Stopping..." right after it sends the stop, then reads
        # the status again every 400 ms: a service that stops 600 ms later shows
        # as stopped about 800 ms after "Stopping...". 3 s holds that with a
        # wide margin, and a refresh four seconds apart does not fit in it.
        install_service()
        set_parameters({"StandInStopPendingMs": 600})
        s = self.start()
        s.key("1")
        s.wait_row(3, "   Status   : Running")
        s.key("2")
        s.wait(lambda: s.row(3) != "   Status   : Running", "the stop to show")
        shown = time.monotonic()
        s.wait_row(3, "   Status   : Stopped")
        self.assertLess(
            time.monotonic() - shown,
            3.0,
            'seconds from the first status after the stop to "Stopped"',
        )

    def test_leaving_restores_the_cursor_and_clears_the_screen(self):
        s = self.start()
        s.key("4")
        self.assertEqual(s.exit_status(), 1)
        lines = s.lines()
        self.assertEqual(lines[0], "EXIT=1")
        self.assertEqual([l for l in lines[1:] if l.strip()], [])
        self.assertTrue(s.cursor()[2], "normal cursor after leaving")


class ConfigurationLines(MandoraTest):
    def test_log_directory_debug_and_routes(self):
        set_parameters(
            {
                "LogDir": "D:\\relay logs\\",
                "Debug": "1",
                "Route 0": "8080 10.0.0.5 80",
                "Route1": "25 mail.example 2525",
                "Route 5": "1 spaced 2",
                "Route5": "3 joined 4",
                "Route 39": "7 last 8",
                "Route 40": "9 never 9",
                "Route 7": "x",
            }
        )
        s = self.start()
        expected = [
            "   Log Dir  : D:\\relay logs\\",
            "   Debug    : Active",
            "   Route  0 : From local port 8080 to IP 10.0.0.5 port 80",
            "   Route  1 : From local port 25 to IP mail.example port 2525",
            "   Route  5 : From local port 1 to IP spaced port 2",
            "   Route  7 : From local port 0 to IP  port 0",
            "   Route 39 : From local port 7 to IP last port 8",
            "",
            "",
            MAIN_MENU,
        ]
        s.wait_row(6 + len(expected) - 1, MAIN_MENU)
        self.assertEqual([s.row(6 + i) for i in range(len(expected))], expected)

        # Each Debug text, shown at the next redraw of the main screen.
        cases = [
            ("2", "Active"),
            ("-1", "Active"),
            (" 3", "Active"),
            ("0", "Inactive"),
            ("on", "Inactive"),
            ("", "Inactive"),
            (1, "Inactive"),
        ]
        for value, shown in cases:
            set_parameters({"Debug": value, "LogDir": ""})
            self.config_screen(s, 9)
            s.key("3")
            s.wait_row(10, MAIN_MENU)
            self.assertEqual(s.row(7), "   Debug    : " + shown, "Debug %r" % (value,))
            self.assertEqual(s.row(6), "   Log Dir  :")

    def test_forty_routes_fill_a_screen_of_fifty_rows(self):
        values = {"Debug": "0"}
        values.update({"Route %d" % i: "%d host%d %d" % (1000 + i, i, 2000 + i) for i in range(40)})
        set_parameters(values)
        s = self.start(rows=50)
        s.wait_row(50, MAIN_MENU)
        self.assertEqual(s.row(47), "   Route 39 : From local port 1039 to IP host39 port 2039")
        # On the configuration screen the menu line stands on row 49; its
        # trailing blanks run on into row 50.
        self.config_screen(s, 49)
        s.key("3")
        s.wait_row(50, MAIN_MENU)
        s.key("4")
        self.assertEqual(s.exit_status(), 1)

    def test_a_screen_too_small_for_the_lines_keeps_working(self):
        values = {"Debug": "1"}
        values.update({"Route%d" % i: "%d h %d" % (i, i) for i in range(40)})
        set_parameters(values)
        s = Terminal("Mandora.exe", rows=25)
        self.screens.append(s)
        # The lines that do not fit run on at the cursor and scroll the screen.
        s.wait(lambda: MAIN_MENU.strip() in s.flat(), "the menu")
        s.key("3")
        s.wait(lambda: CONFIG_MENU.strip() in s.flat(), "the configuration menu")
        s.key("2")
        s.type("39")
        s.key("Enter")
        winetest.wait_until(lambda: "Route39" not in routes(), what="route 39 deleted")
        s.key("3")
        s.wait(lambda: MAIN_MENU.strip() in s.flat(), "the menu")
        s.key("4")
        self.assertEqual(s.exit_status(), 1)
        self.assertEqual(len(routes()), 39)


class RouteEditor(MandoraTest):
    def add(self, s, prompt_row, port, host, destination):
        s.key("1")
        s.wait_row(prompt_row, "   Enter local port :")
        s.type(str(port))
        s.key("Enter")
        s.wait_row(prompt_row, "   Enter destination IP :")
        s.type(host)
        s.key("Enter")
        s.wait_row(prompt_row, "   Enter destination port :")
        s.type(str(destination))
        s.key("Enter")

    def test_first_route_on_an_empty_key(self):
        set_parameters({})
        s = self.start()
        self.config_screen(s, 8)
        s.wait_row(1, "                                  www.pasarel.example")
        self.assertEqual(s.row(4), "__Change Configuration")
        self.assertEqual(s.row(6), LOG_DIR_DEFAULT)
        self.assertEqual(s.foreground_at(4, 6), GREEN)
        self.assertEqual(s.foreground_at(4, 8), GREY)
        self.add(s, 10, 8080, "10.0.0.5", 80)
        s.wait_row(9, CONFIG_MENU)
        self.assertEqual(s.row(7), "   Route  0 : From local port 8080 to IP 10.0.0.5 port 80")
        self.assertEqual(routes(), {"Route 0": "8080 10.0.0.5 80"})
        self.assertEqual(winetest.reg_value(PARAMETERS, "Route 0")[0], "REG_SZ")

        s.key("3")
        s.wait_row(10, MAIN_MENU)
        self.assertEqual(s.row(7), "   Route  0 : From local port 8080 to IP 10.0.0.5 port 80")

    def test_an_add_takes_the_lowest_free_number(self):
        set_parameters({"Route 0": "1 a 1", "Route1": "2 b 2", "Route 3": "3 c 3"})
        s = self.start()
        self.config_screen(s, 11)
        self.add(s, 13, 4444, "gap.example", 44)
        s.wait_row(12, CONFIG_MENU)
        self.assertEqual(s.row(9), "   Route  2 : From local port 4444 to IP gap.example port 44")
        self.assertEqual(
            routes(),
            {
                "Route 0": "1 a 1",
                "Route1": "2 b 2",
                "Route 2": "4444 gap.example 44",
                "Route 3": "3 c 3",
            },
        )

    def delete(self, s, prompt_row, number):
        s.key("2")
        s.wait_row(prompt_row, "   Enter route to delete :")
        s.type(str(number))
        s.key("Enter")

    def test_delete_removes_the_name_the_route_was_found_under(self):
        set_parameters(
            {
                "Route 2": "2 spaced 2",
                "Route5": "5 joined 5",
                "Route 7": "7 first 7",
                "Route7": "70 second 70",
            }
        )
        s = self.start()
        self.config_screen(s, 11)
        self.delete(s, 13, 2)
        s.wait_row(10, CONFIG_MENU)
        self.delete(s, 12, 5)
        s.wait_row(9, CONFIG_MENU)
        self.assertEqual(routes(), {"Route 7": "7 first 7", "Route7": "70 second 70"})
        # Both names of 7: the spaced one goes first, then the joined one shows.
        self.delete(s, 11, 7)
        s.wait_row(7, "   Route  7 : From local port 70 to IP second port 70")
        self.assertEqual(routes(), {"Route7": "70 second 70"})
        # A number not on the screen deletes nothing.
        for number in ("9", "40", "-1"):
            self.delete(s, 11, number)
            s.wait_row(11, "")
            s.wait_row(9, CONFIG_MENU)
        self.assertEqual(routes(), {"Route7": "70 second 70"})

    def test_answers_that_give_nothing_to_store(self):
        long_host = "h" * 60
        set_parameters({"Route 1": "9 %s 9" % long_host})
        s = self.start()
        self.config_screen(s, 9)
        # A stored host longer than its field is shown cut to 49 characters.
        # The line is longer than the screen is wide: it runs on into row 8.
        self.assertEqual(
            (s.lines()[6] + s.lines()[7]).rstrip(),
            "   Route  1 : From local port 9 to IP %s port 9" % ("h" * 49),
        )

        # A letter as the local port: no number, and the add is cancelled
        # when the answer ends. The rest of the answer is dropped with it:
        # "2" and "1" reaching the menu would delete route 1.
        s.key("1")
        s.wait_row(11, "   Enter local port :")
        s.type("x21")
        s.wait_row(11, "   Enter local port : x21")
        s.key("Enter")
        s.wait_row(11, "")
        s.wait_row(9, CONFIG_MENU)
        self.assertEqual(sorted(routes()), ["Route 1"])
        # The Enter went back to the menu, which ignores it; the next add works.
        self.add(s, 11, 1, "after.letter", 2)
        s.wait_row(10, CONFIG_MENU)
        self.assertEqual(routes()["Route 0"], "1 after.letter 2")

        # A host longer than 49 characters is refused; nothing is stored.
        self.add(s, 12, 5, "x" * 50, 6)
        s.wait_row(12, "")
        s.wait_row(10, CONFIG_MENU)
        self.add(s, 12, 5, "y" * 49, 6)
        s.wait_row(11, CONFIG_MENU)
        self.assertEqual(routes()["Route 2"], "5 %s 6" % ("y" * 49))

        # No number for the route to delete: nothing is deleted.
        s.key("2")
        s.wait_row(13, "   Enter route to delete :")
        s.type("none")
        s.key("Enter")
        s.wait_row(13, "")
        self.assertEqual(sorted(routes()), ["Route 0", "Route 1", "Route 2"])

        # The prompt row is cleared whole between prompts; a port beyond the
        # integer range is held at its limit.
        s.key("1")
        s.wait_row(13, "   Enter local port :")
        s.type("9" * 57)
        s.key("Enter")
        s.wait_row(13, "   Enter destination IP :")
        s.type("clamp.example")
        s.key("Enter")
        s.wait_row(13, "   Enter destination port :")
        s.type("1")
        s.key("Enter")
        s.wait_row(12, CONFIG_MENU)
        self.assertEqual(routes()["Route 3"], "2147483647 clamp.example 1")

    def test_a_host_longer_than_the_answer_holds_is_refused_whole(self):
        # Past the 259 characters that the answer holds, the host goes on: the
        # rest of it is read as part of it, so "2" and "1" at its end neither
        # answer the port prompt nor delete route 1 from the menu.
        set_parameters({"Route 1": "1 one 1"})
        s = self.start()
        self.config_screen(s, 9)
        s.key("1")
        s.wait_row(11, "   Enter local port :")
        s.type("5")
        s.key("Enter")
        s.wait_row(11, "   Enter destination IP :")
        s.type("h" * 300 + "21")
        s.key("Enter")
        s.wait_row(11, "   Enter destination port :")
        s.type("6")
        s.key("Enter")
        # The redraw clears the rows that the long echo ran over.
        s.wait_row(12, "")
        s.wait_row(9, CONFIG_MENU)
        self.assertEqual(routes(), {"Route 1": "1 one 1"})
        s.key("3")
        s.wait_row(10, MAIN_MENU)

    def test_without_the_key_nothing_is_stored(self):
        s = self.start()
        self.config_screen(s, 8)
        self.add(s, 10, 1, "nowhere", 2)
        s.wait_row(10, "")
        s.wait_row(8, CONFIG_MENU)
        self.assertFalse(winetest.reg_key_exists(PARAMETERS), "Mandora never creates the key")


if __name__ == "__main__":
    unittest.main()
