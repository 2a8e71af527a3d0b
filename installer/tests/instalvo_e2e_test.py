"""Instalvo end to end: the real exe under Wine, its exact output and exit
status, and every effect checked from outside with Wine's own `sc` and `reg`.

Service names are our own ("InstalvoT..."); each test removes what it made.
"""
import os
import shutil
import time
import unittest

import winetest
from terminal import Terminal
from winetest import HKLM_SERVICES, PROMPT_KEYS, PROMPT_NO_INPUTS, reg_tree

BANNER = "INSTALVO v1.0 - Service Installation - www.pasarel.example\n"
USAGE = (
    "\nUsage: Instalvo servicename [-r] [-e exepath] [-d displayname ] [-a] [-y]\n"
    "                [-u user password ] [-p paramkey paramdata ] [-f paramfile]\n"
    "                [-s servicedescription ] [-i]\n"
)
# A dummy binary: the manager never starts it, so it need not exist. The
# blanks show that the path is passed on exactly as written.
BINARY = r"C:\Program Files\Instalvo Test\svc.exe"
INSTALVO = winetest.exe("Instalvo.exe")


def instalvo(*args, input=b""):
    """(exit status, stdout) of one run; stdin is never the terminal's."""
    return winetest.wine(INSTALVO, *args, input=input)


def service_key(name):
    return HKLM_SERVICES + "\\" + name


class InstalvoTest(unittest.TestCase):
    def service(self, name):
        """Registers a name for clean-up (by the manager, not by Instalvo)."""
        self.addCleanup(winetest.wine, "sc", "delete", name)
        return name

    def temp_file(self, name, data):
        path = os.path.join(winetest.TMP, "instalvo_" + name)
        with open(path, "wb") as f:
            f.write(data)
        self.addCleanup(os.remove, path)
        return winetest.winpath(path)

    def assert_run(self, args, status, text, input=b""):
        code, out = instalvo(*args, input=input)
        self.assertEqual(out, BANNER + text, args)
        self.assertEqual(code, status, args)

    def assert_no_service(self, name):
        self.assertIsNone(winetest.sc_query(name), name)
        self.assertFalse(winetest.reg_key_exists(service_key(name)), name)

    def test_runs_that_create_nothing(self):
        long_line = b"k " + b"d" * 2996 + b"\n"
        too_long_file = self.temp_file("longline.txt", b"a 1\n" + long_line)
        n = self.service("InstalvoTRefused")
        cases = [
            ([], 0, USAGE),
            ([n], 6, "The path is not correct \n"),
            ([n, "-d", "Shown", "-e"], 6, "The path is not correct \n"),
            ([n, "-e", "x" * 260], 6, "The executable path is too long: at most 259 characters\n"),
            (
                [n, "-e", BINARY, "-d", "d" * 260],
                6,
                "The display name is too long: at most 259 characters\n",
            ),
            (
                [n, "-e", BINARY, "-u", "u" * 258, "pw"],
                6,
                "The user name is too long: at most 257 characters\n",
            ),
            (
                [n, "-e", BINARY, "-p", "k", "d" * 2048],
                6,
                "The data of parameter 1 is too long: at most 2047 characters\n",
            ),
            (
                ["N" * 226, "-e", BINARY],
                6,
                "The service name is too long: at most 225 characters\n",
            ),
            # The manager refuses a name with a slash.
            (["InstalvoT/Slash", "-e", BINARY], 7, "Error when creating service\n"),
            (
                [n, "-e", BINARY, "-f", "C:\\no\\such\\file.txt"],
                6,
                "The parameter file couldn't be opened: C:\\no\\such\\file.txt\n",
            ),
            (
                [n, "-e", BINARY, "-f", too_long_file],
                6,
                "Line 2 of %s is too long: at most 2997 characters\n" % too_long_file,
            ),
        ]
        for args, status, text in cases:
            with self.subTest(args=[a[:40] for a in args]):
                self.assert_run(args, status, text)
        self.assert_no_service(n)
        self.assert_no_service("N" * 226)
        self.assert_no_service("InstalvoT/Slash")

    def test_create_with_everything_then_remove_at_the_prompt(self):
        name = self.service("InstalvoTFull")
        # Quoted names, a quoted empty name, CR LF ends, a blank line, a
        # duplicate name and a last line without a line feed.
        pfile = self.temp_file(
            "full.txt",
            (
                b'"Route 0" 0 127.0.0.1 80\r\n'
                b"Debug   1   \r\n"
                b"\r\n"
                b'"" default data\r\n'
                b'Quoted "  keeps its spaces  "\r\n'
                b"Dup from file\r\n"
                b"Alone"
            ),
        )
        self.assert_run(
            [
                name,
                "-e",
                BINARY,
                "-d",
                "Instalvo Test Full",
                "-a",
                "-i",
                "-s",
                "An installer test service",
                "-p",
                "Dup",
                "first",
                "-f",
                pfile,
                "-p",
                "Last",
                " as typed ",
            ],
            1,
            "Service Instalvo Test Full created successfully\n",
        )
        tree = reg_tree(service_key(name))
        svc = tree[""]
        self.assertEqual(svc["ImagePath"], ("REG_SZ", BINARY))
        self.assertEqual(svc["DisplayName"], ("REG_SZ", "Instalvo Test Full"))
        self.assertEqual(svc["Start"], ("REG_DWORD", 2))
        self.assertEqual(svc["Type"], ("REG_DWORD", 0x110))
        self.assertEqual(svc["ErrorControl"], ("REG_DWORD", 1))
        self.assertEqual(svc["ObjectName"], ("REG_SZ", "LocalSystem"))
        self.assertEqual(svc["Description"], ("REG_SZ", "An installer test service"))
        # The blank line took an entry and wrote nothing; of the two "Dup"
        # entries the later one's data remains.
        self.assertEqual(
            tree["Parameters"],
            {
                "Route 0": ("REG_SZ", "0 127.0.0.1 80"),
                "Debug": ("REG_SZ", "1"),
                "(Default)": ("REG_SZ", "default data"),
                "Quoted": ("REG_SZ", "  keeps its spaces  "),
                "Dup": ("REG_SZ", "from file"),
                "Alone": ("REG_SZ", ""),
                "Last": ("REG_SZ", " as typed "),
            },
        )
        self.assertEqual(set(tree), {"", "Parameters"})
        state, fields = winetest.sc_query(name)
        self.assertEqual(state, 1)
        self.assertIn("WIN32_OWN_PROCESS", fields["TYPE"])

        # A second creation stops at the manager: nothing is rewritten.
        self.assert_run(
            [name, "-e", r"C:\other.exe", "-s", "changed", "-p", "Debug", "0"],
            6,
            "The service already exists\n",
        )
        self.assertEqual(reg_tree(service_key(name)), tree)

        prompt = "Sure you want to delete the %s service ?\n" % name
        for key in PROMPT_NO_INPUTS:
            with self.subTest(key=key):
                self.assert_run([name, "-r"], 0, prompt + "Operation cancelled\n", input=key)
        self.assertIsNotNone(winetest.sc_query(name))
        self.assert_run(
            [name, "-r", "-e", BINARY, "-s", "x", "-p", "a", "b"],
            1,
            prompt + "Service %s removed successfully\n" % name,
            input=b"Y",
        )
        self.assert_no_service(name)
        self.assert_run([name, "-r", "-y"], 6, "Error when opening service %s\n" % name)

    def test_defaults_and_options_that_look_like_values(self):
        plain = self.service("InstalvoTPlain")
        self.assert_run(
            [plain, "-e", BINARY, "-x", "-", "stray", "-i"],
            1,
            "Service %s created successfully\n" % plain,
        )
        # A password that begins with -a also asks for automatic start.
        dash = self.service("InstalvoTDash")
        self.assert_run(
            [dash, "-e", BINARY, "-u", "bob", "-auto"],
            1,
            "Service %s created successfully\n" % dash,
        )
        tree = reg_tree(HKLM_SERVICES)
        svc = tree[plain]
        self.assertEqual(svc["DisplayName"], ("REG_SZ", plain))
        self.assertEqual(svc["Start"], ("REG_DWORD", 3))
        self.assertEqual(svc["Type"], ("REG_DWORD", 0x110))
        self.assertEqual(svc["ObjectName"], ("REG_SZ", "LocalSystem"))
        self.assertNotIn("Description", svc)
        self.assertEqual(tree[plain + "\\Parameters"], {})  # made even when empty
        self.assertEqual(tree[dash]["Start"], ("REG_DWORD", 2))
        self.assertEqual(tree[dash]["ObjectName"], ("REG_SZ", ".\\bob"))

        # Options are matched on their letter alone, in any case; a display
        # name "-y" also suppresses the prompt.
        self.assert_run(
            [plain, "-Remove", "-d", "-y"], 1, "Service %s removed successfully\n" % plain
        )
        self.assert_run([dash, "-R", "-YES"], 1, "Service %s removed successfully\n" % dash)
        self.assert_no_service(plain)
        self.assert_no_service(dash)

    def test_longest_name_that_gets_parameters(self):
        # 225 characters: the longest name whose key path still fits.
        name = self.service("InstalvoT" + "L" * 216)
        self.assert_run(
            [name, "-e", BINARY, "-p", "Key", "value"],
            1,
            "Service %s created successfully\n" % name,
        )
        self.assertEqual(reg_tree(service_key(name))["Parameters"], {"Key": ("REG_SZ", "value")})

    def test_removing_a_running_service(self):
        name = self.service("InstalvoTRunning")
        stub = winetest.winpath(winetest.exe("PasarelStandIn.exe"))
        self.assert_run([name, "-e", stub], 1, "Service %s created successfully\n" % name)
        self.addCleanup(winetest.wine, "sc", "stop", name)
        code, out = winetest.wine("sc", "start", name)
        self.assertEqual(code, 0, out)
        winetest.wait_state(name, 4)
        # The manager marks a running service for deletion; it goes when it
        # stops. Until then it can neither be deleted again nor made anew.
        self.assert_run([name, "-r", "-y"], 1, "Service %s removed successfully\n" % name)
        self.assert_run([name, "-r", "-y"], 6, "Error when deleting service %s\n" % name)
        self.assert_run([name, "-e", BINARY], 7, "Error when creating service\n")
        winetest.wine("sc", "stop", name)
        winetest.wait_until(lambda: winetest.sc_query(name) is None, what="the service to go")
        self.assert_no_service(name)

    def test_account_names(self):
        # -i with an account leaves "Type" as the manager wrote it.
        cases = [
            ("InstalvoTUser1", "bob", ".\\bob"),
            ("InstalvoTUser2", "DOMAIN\\bob", "DOMAIN\\bob"),
            ("InstalvoTUser3", ".\\bob", ".\\bob"),
        ]
        for name, user, stored in cases:
            self.service(name)
            self.assert_run(
                [name, "-e", BINARY, "-i", "-u", user, "secret"],
                1,
                "Service %s created successfully\n" % name,
            )
        # -u with one value after it is ignored entirely.
        self.service("InstalvoTUser4")
        self.assert_run(
            ["InstalvoTUser4", "-e", BINARY, "-u", "bob"],
            1,
            "Service InstalvoTUser4 created successfully\n",
        )
        tree = reg_tree(HKLM_SERVICES)
        for name, user, stored in cases:
            with self.subTest(user=user):
                self.assertEqual(tree[name]["ObjectName"], ("REG_SZ", stored))
                self.assertEqual(tree[name]["Type"], ("REG_DWORD", 0x10))
        self.assertEqual(tree["InstalvoTUser4"]["ObjectName"], ("REG_SZ", "LocalSystem"))

    def test_ten_entries_at_most(self):
        name = self.service("InstalvoTTen")
        lines = b"".join(b"L%d v%d\n" % (i, i) for i in range(1, 13))
        pfile = self.temp_file("twelve.txt", lines)
        self.assert_run(
            [
                name,
                "-e",
                BINARY,
                "-p",
                "P1",
                "a",
                "-p",
                "P2",
                "b",
                "-p",
                "P3",
                "c",
                "-f",
                pfile,
                "-p",
                "P11",
                "dropped",
            ],
            1,
            "Service %s created successfully\n" % name,
        )
        params = reg_tree(service_key(name))["Parameters"]
        expected = {"P1": ("REG_SZ", "a"), "P2": ("REG_SZ", "b"), "P3": ("REG_SZ", "c")}
        expected.update({"L%d" % i: ("REG_SZ", "v%d" % i) for i in range(1, 8)})
        self.assertEqual(params, expected)

    def test_duplicated_display_name(self):
        first = self.service("InstalvoTDispA")
        second = self.service("InstalvoTDispB")
        self.assert_run(
            [first, "-e", BINARY, "-d", "Instalvo Shared Display"],
            1,
            "Service Instalvo Shared Display created successfully\n",
        )
        self.assert_run(
            [second, "-e", BINARY, "-d", "Instalvo Shared Display"], 6, "Duplicated name\n"
        )
        self.assert_no_service(second)

    @unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
    def test_prompt_reads_one_key_from_the_console(self):
        name = self.service("InstalvoTConsole")
        self.assert_run([name, "-e", BINARY], 1, "Service %s created successfully\n" % name)
        for keys, yes in PROMPT_KEYS:
            text, status = (
                ("Service %s removed successfully" % name, 1) if yes else ("Operation cancelled", 0)
            )
            with self.subTest(keys=keys):
                term = Terminal(INSTALVO, [name, "-r"])
                self.addCleanup(term.close)
                term.wait(lambda: "service ?" in term.flat(), "the prompt")
                term.answer(*keys)
                self.assertEqual(term.exit_status(), status)
                lines = [l for l in term.lines() if l.strip()]
                self.assertEqual(
                    lines[:4],
                    [
                        BANNER.strip(),
                        "Sure you want to delete the %s service ?" % name,
                        text,
                        "EXIT=%d" % status,
                    ],
                )
        self.assert_no_service(name)


if __name__ == "__main__":
    unittest.main()
