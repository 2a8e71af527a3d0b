"""The helpers of scripts/run-relay.sh that need no Wine: its route check,
held to tests/route_cases.tsv (the table Quendar's unit test holds Quendar
to), and its reading of the service's Parameters key.
"""
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CASES = os.path.join(ROOT, "tests", "route_cases.tsv")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import relay_session  # noqa: E402
import route_check  # noqa: E402

PARAMS_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Pasarelsvc\\Parameters"


def unescape(text):
    """\\t, \\n, \\\\ and \\xHH in a text of the table."""

    def one(m):
        e = m.group(1)
        if e.startswith("x"):
            return chr(int(e[1:], 16))
        return {"t": "\t", "n": "\n", "\\": "\\"}[e]

    rest = re.sub(r"\\(t|n|\\|x[0-9A-Fa-f]{2})", "", text)
    if "\\" in rest:
        raise ValueError("an escape other than \\t, \\n, \\\\ and \\xHH: %r" % text)
    return re.sub(r"\\(t|n|\\|x[0-9A-Fa-f]{2})", one, text)


def route_cases():
    """(line number, text, quendar, launcher, reason) of each row."""
    rows, heading = [], False
    with open(CASES, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\r\n")
            if not line or line.startswith("#"):
                continue
            if not heading:
                assert line == "text\tquendar\tlauncher\treason", line
                heading = True
                continue
            fields = line.split("\t")
            assert len(fields) == 4, "%s:%d: four columns" % (CASES, number)
            rows.append((number, unescape(fields[0])) + tuple(fields[1:]))
    return rows


def run_check(*routes):
    p = subprocess.run(
        [sys.executable, os.path.join(ROOT, "scripts", "route_check.py")] + list(routes),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    return p.returncode, p.stdout.decode(), p.stderr.decode().splitlines()


class RouteCheck(unittest.TestCase):
    def test_every_case_of_the_table(self):
        rows = route_cases()
        self.assertTrue(rows)
        for number, text, quendar, launcher, reason in rows:
            with self.subTest(line=number, text=text):
                self.assertIn(quendar, ("address", "name", "refuses"))
                self.assertIn(launcher, ("accepts", "refuses"))
                problem = route_check.route_problem(text)
                self.assertEqual(launcher, "accepts" if problem is None else "refuses", problem)
                # Never looser than Quendar; stricter only where a row says so.
                if quendar == "refuses":
                    self.assertEqual("refuses", launcher)
                self.assertEqual(
                    quendar != "refuses" and launcher == "refuses",
                    reason.startswith("stricter:"),
                    reason,
                )

    def test_a_value_longer_than_quendar_reads_is_refused(self):
        text = "1 " + "h" * 255 + " 22"
        self.assertEqual(
            "longer than 259 characters (the service ignores such a value)",
            route_check.route_problem(text),
        )

    def test_each_wrong_route_is_named_and_nothing_changes(self):
        self.assertEqual((0, "", []), run_check("9000 127.0.0.1 5432", "9001 localhost 6379"))
        # A wrong route claims no local port: route 4 may have route 3's.
        named = [
            'Route 1 "notaroute" (argument 2): needs three fields, LOCALPORT HOST PORT, '
            "separated by blanks; it has 1.",
            'Route 2 "09000 h 1" (argument 3): local port 9000 is route 0\'s too; '
            "the service could not listen on it twice.",
            'Route 3 "80 h 0" (argument 4): destination port "0" is not a number '
            "from 1 to 65535.",
            'Nothing was changed. Each route is "LOCALPORT HOST PORT", e.g. '
            '"9000 127.0.0.1 5432".',
        ]
        routes = ["9000 127.0.0.1 5432", "notaroute", "09000 h 1", "80 h 0", "80 h 1"]
        self.assertEqual((2, "", named), run_check(*routes))
        too_many = ["%d h 80" % (1000 + i) for i in range(41)]
        self.assertEqual((2, "", ["At most 40 routes."]), run_check(*too_many))


class Parameters(unittest.TestCase):
    def test_values_from_the_running_session(self):
        output = (
            "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pasarelsvc"
            "\\Parameters\r\n    Debug    REG_SZ    0\r\n"
            "    LogDir    REG_SZ    Z:\\home\\u\\.pasarel\\logs\r\n"
            "    Route 0    REG_SZ    8080 127.0.0.1 8081\r\n"
            "    Empty    REG_SZ    \r\n\r\n"
        )
        self.assertEqual(
            [
                ("Debug", "0"),
                ("LogDir", "Z:\\home\\u\\.pasarel\\logs"),
                ("Route 0", "8080 127.0.0.1 8081"),
                ("Empty", ""),
            ],
            relay_session.values_from_query(output),
        )
        self.assertEqual([], relay_session.values_from_query("\r\n"))

    def test_values_from_the_registry_file(self):
        text = "\n".join(
            [
                "[System\\\\CurrentControlSet\\\\Services\\\\Pasarelsvc] 1765600000",
                '"DisplayName"="Pasarel TCP relay"',
                "[System\\\\CurrentControlSet\\\\Services\\\\Pasarelsvc\\\\Parameters] 1765600000",
                "#time=1dc6b1f",
                '"Debug"="0"',
                '"LogDir"="Z:\\\\home\\\\u\\\\.pasarel\\\\logs"',
                '"Route 0"="8080 \\"quoted\\" 1"',
                '@="default"',
                "[System\\\\CurrentControlSet\\\\Services\\\\Pasarelsvc\\\\Parameters\\\\Sub] 1",
                '"Other"="x"',
                "[SYSTEM\\\\CURRENTCONTROLSET\\\\SERVICES\\\\PASARELSVC\\\\PARAMETERS] 1",
                '"Upper"="y"',
            ]
        )
        self.assertEqual(
            [
                ("Debug", "0"),
                ("LogDir", "Z:\\home\\u\\.pasarel\\logs"),
                ("Route 0", '8080 "quoted" 1'),
                ("Upper", "y"),
            ],
            relay_session.values_from_file(text, PARAMS_KEY),
        )


if __name__ == "__main__":
    unittest.main()
