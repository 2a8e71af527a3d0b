"""Bitacor end to end: the real exe under Wine, its exact output and exit
status, and the source keys checked from outside with Wine's own `reg`.

Source names are our own ("BitacorT..."); each test removes what it made.
"""
import os
import shutil
import unittest

import winetest
from terminal import Terminal
from winetest import PROMPT_KEYS, PROMPT_NO_INPUTS

BANNER = "BITACOR v1.0 - EventLog Setup - www.pasarel.example\n"
USAGE = "\nUsage: Bitacor servicename [-r] [-app|-sec|-sys] [-e messagefilepath] [-y]\n"
EVENTLOG = winetest.HKLM_SERVICES + r"\EventLog"
LOGS = ["Application", "Security", "System"]
MESSAGES = r"%SystemRoot%\System32\bitacor-test.dll"
BITACOR = winetest.exe("Bitacor.exe")


def bitacor(*args, input=b""):
    """(exit status, stdout) of one run; stdin is never the terminal's."""
    return winetest.wine(BITACOR, *args, input=input)


def sources():
    """{(log, source): {value name: (type, data)}} for every source key of
    every log, from one `reg query /s`."""
    tree = winetest.reg_tree(EVENTLOG)
    assert tree is not None, EVENTLOG
    found = {}
    for path, values in tree.items():
        log, _, source = path.partition("\\")
        if source:
            found[(log, source)] = values
    return found


def registered(path):
    return {"EventMessageFile": ("REG_EXPAND_SZ", path), "TypesSupported": ("REG_DWORD", 7)}


def ready(name, log):
    # The success text ends without a line feed.
    return "Events for %s are now ready into the %s log" % (name, log)


class BitacorTest(unittest.TestCase):
    def source(self, name):
        """Registers a source name for clean-up from every log (by `reg`)."""
        for log in LOGS:
            self.addCleanup(winetest.reg_delete_key, "%s\\%s\\%s" % (EVENTLOG, log, name))
        return name

    def security_log(self):
        """Wine's prefix has no Security log key; Windows always has one."""
        key = EVENTLOG + r"\Security"
        if not winetest.reg_key_exists(key):
            winetest.reg_add_key(key)
            self.addCleanup(winetest.reg_delete_key, key)

    def assert_run(self, args, status, text, input=b""):
        code, out = bitacor(*args, input=input)
        self.assertEqual(out, BANNER + text, args)
        self.assertEqual(code, status, args)

    def test_register_under_each_log_and_again(self):
        self.security_log()
        name = self.source("BitacorTLogs")
        for option, log in [([], "Application"), (["-sec"], "Security"), (["-SYS"], "System")]:
            self.assert_run([name, "-e", MESSAGES] + option, 1, ready(name, log))
        # Registering again rewrites both values.
        winetest.reg_add(EVENTLOG + "\\System\\" + name, "TypesSupported", 1, "REG_DWORD")
        self.assert_run([name, "-sys", "-e", r"C:\again.dll"], 1, ready(name, "System"))
        mine = {k: v for k, v in sources().items() if k[1] == name}
        self.assertEqual(
            mine,
            {
                ("Application", name): registered(MESSAGES),
                ("Security", name): registered(MESSAGES),
                ("System", name): registered(r"C:\again.dll"),
            },
        )

    def test_option_matching(self):
        self.security_log()
        cases = [
            # Log options are spelled out whole; anything shorter or longer
            # leaves the choice as it was.
            (
                "BitacorTOpt1",
                ["-a", "-s", "-apple", "-system", "-e", "m1.dll"],
                "Application",
                "m1.dll",
            ),
            ("BitacorTOpt2", ["-sys", "-APP", "-exe", "m2.dll"], "Application", "m2.dll"),
            (
                "BitacorTOpt3",
                ["-Sec", "-sYs", "-x", "-", "stray", "-e", "m3.dll"],
                "System",
                "m3.dll",
            ),
            # The value of -e is looked at as an option too.
            ("BitacorTOpt4", ["-e", "-sec"], "Security", "-sec"),
            ("BitacorTOpt5", ["-e", "a.dll", "-E", "m5.dll", "-sys", "-sec"], "Security", "m5.dll"),
        ]
        for name, options, log, path in cases:
            with self.subTest(options=options):
                self.source(name)
                self.assert_run([name] + options, 1, ready(name, log))
        found = sources()
        for name, options, log, path in cases:
            with self.subTest(options=options):
                self.assertEqual([k for k in found if k[1] == name], [(log, name)])
                self.assertEqual(found[(log, name)], registered(path))

    def test_runs_that_write_nothing(self):
        # A fresh prefix has an empty Application key: an empty source name
        # would have named (and deleted) the log's key itself.
        app = EVENTLOG + r"\Application"
        self.assertTrue(winetest.reg_key_exists(app))
        cases = [
            ([], 0, USAGE),
            (["BitacorTNone"], 6, "The path is not correct \n"),
            (["BitacorTNone", "-sys", "-e"], 6, "The path is not correct \n"),
            (["", "-r", "-y"], 6, "The source name is not correct\n"),
            (["", "-e", MESSAGES], 6, "The source name is not correct\n"),
            ([r"BitacorTNone\Sub", "-e", MESSAGES], 6, "The source name is not correct\n"),
            (
                ["S" * 260, "-e", MESSAGES],
                6,
                "The source name is too long: at most 259 characters\n",
            ),
            (
                ["BitacorTNone", "-e", "m" * 260],
                6,
                "The message file path is too long: at most 259 characters\n",
            ),
        ]
        before = sources()
        for args, status, text in cases:
            with self.subTest(args=[a[:40] for a in args]):
                self.assert_run(args, status, text)
        self.assertTrue(winetest.reg_key_exists(app))
        self.assertEqual(sources(), before)

    def test_missing_log_key(self):
        # Wine's prefix has no Security log: both flows say so, with their
        # own statuses, and the removal asks first.
        if winetest.reg_key_exists(EVENTLOG + r"\Security"):
            self.skipTest("this prefix has a Security log key")
        name = self.source("BitacorTNoLog")
        self.assert_run([name, "-sec", "-e", MESSAGES], 8, "Cannot open the registry\n")
        self.assert_run(
            [name, "-sec", "-r"],
            0,
            "Sure you want to delete the registry information of the '%s' events ?\n"
            "Cannot open the registry\n" % name,
            input=b"y",
        )
        self.assertFalse(winetest.reg_key_exists(EVENTLOG + r"\Security"))

    def test_removal(self):
        name = self.source("BitacorTRemove")
        self.assert_run([name, "-e", MESSAGES, "-sys"], 1, ready(name, "System"))
        prompt = "Sure you want to delete the registry information of the '%s' events ?\n" % name
        for key in PROMPT_NO_INPUTS:
            with self.subTest(key=key):
                self.assert_run(
                    [name, "-sys", "-r"], 0, prompt + "Operation cancelled\n", input=key
                )
        self.assertIn(("System", name), sources())
        # Not registered in the log that was chosen.
        self.assert_run([name, "-r", "-y"], 0, "Key %s doesn't exists\n" % name)
        self.assert_run(
            [name, "-sys", "-remove"],
            1,
            prompt + "Event log for '%s' was successfully removed from System log\n" % name,
            input=b"Y",
        )
        self.assertNotIn(("System", name), sources())
        self.assert_run([name, "-sys", "-R", "-YES"], 0, "Key %s doesn't exists\n" % name)

    @unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
    def test_prompt_reads_one_key_from_the_console(self):
        name = self.source("BitacorTConsole")
        self.assert_run([name, "-e", MESSAGES], 1, ready(name, "Application"))
        for keys, yes in PROMPT_KEYS:
            text, status = (
                ("Event log for '%s' was successfully removed from Application log" % name, 1)
                if yes
                else ("Operation cancelled", 0)
            )
            with self.subTest(keys=keys):
                term = Terminal(BITACOR, [name, "-r"], columns=100)
                self.addCleanup(term.close)
                term.wait(lambda: "events ?" in term.flat(), "the prompt")
                term.answer(*keys)
                self.assertEqual(term.exit_status(), status)
                lines = [l for l in term.lines() if l.strip()]
                self.assertEqual(
                    lines[:4],
                    [
                        BANNER.strip(),
                        "Sure you want to delete the registry information of the '%s' events ?"
                        % name,
                        text,
                        "EXIT=%d" % status,
                    ],
                )
        self.assertNotIn(("Application", name), sources())


if __name__ == "__main__":
    unittest.main()
