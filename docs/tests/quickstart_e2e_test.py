"""The quick start, followed to the letter: every command of
docs/QUICKSTART.txt, in order, on the release zip unpacked into the Wine
session's drive C:, and after each one what the text promises.

The text marks its commands with the prompt "  C:\\>" (a trailing ^ goes on
in the next line, which begins with "  More? "), the lines printed by a
command right below it, and the keys typed in Mandora with "  Mandora> KEYS
  SHOWS". Each command runs as written through `wine cmd /c`, from C:\\.
A few cannot run under Wine; STAND_INS below says what the test does instead
of each. A command that matches neither is a failure: the text cannot name a
command that nobody has run.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from terminal import Terminal
from winetest import (
    BIN,
    HKLM_SERVICES,
    RUNNING,
    STOPPED,
    TMP,
    EventLog,
    delete_service,
    reg_delete_key,
    reg_key_exists,
    reg_query,
    reg_value,
    service_state,
    wait_state,
    wait_until,
)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
QUICKSTART = os.path.join(ROOT, "docs", "QUICKSTART.txt")
SERVICE = "Pasarelsvc"
SERVICE_KEY = HKLM_SERVICES + "\\" + SERVICE
PARAMS = SERVICE_KEY + "\\Parameters"
EVENT_SOURCE = HKLM_SERVICES + "\\EventLog\\Application\\" + SERVICE
STARTED = "The Pasarel Service was successfully started"
STOPPED_TEXT = "The Pasarel Service was successfully stopped"
# What the release zip's one top folder holds (the release interface).
PACKAGE_FILES = [
    "Bitacor.exe",
    "Instalvo.exe",
    "Mandora.exe",
    "QUICKSTART.txt",
    "Quendar.exe",
    "guide.md",
]
PAGE = b"<html><body>The web server of this machine, reached through Pasarel</body></html>\n"

PROMPT, MORE, MANDORA = "  C:\\>", "  More? ", "  Mandora> "
# The text's last section, the Windows Installer package, is followed by
# release/tests/release_msi_test.py; this walk ends at its heading.
MSI_HEADING = "9. Or install with the Windows Installer package"

# Commands that cannot run under Wine, and what the test does instead.
STAND_INS = {
    "tar -xf ZIP --strip-components=1 -C DIR": "Wine has no tar.exe: the zip is unpacked with Python's zipfile, its top folder "
    "stripped. The first zip named must be the build's release zip (the test copies it "
    "to C:\\ as the text asks); a later one is the next version's, for which the test "
    "puts the same release zip under that name.",
    "icacls C:\\Pasarel /inheritance:r /grant:r ...": "not run: Wine keeps no access rights on files (its icacls is a stub that does "
    "nothing), so there is nothing to show; the test only checks that the command "
    "names the folder just unpacked.",
    "curl URL": "Wine has no curl.exe: Linux curl with the same arguments (loopback is shared).",
    "type DIR\\PATTERN": "Wine's type neither expands wildcards nor opens a file that another process has "
    "open for writing (it asks for read sharing only; Quendar keeps its connection log "
    "open): the test expands the pattern (one file expected) and reads that file itself.",
    "wevtutil qe Application ... /c:N ... Provider[@Name='SOURCE']": "Wine's wevtutil is a stub and its event log stores nothing: the events come from "
    "Wine's event-log debug channel (PASAREL_SERVICES_LOG), the newest N of the source; "
    "the source's registration (message file, types) is read from the registry.",
    "a web server on 127.0.0.1 port 80": "the text's example destination: the test serves a page there with Python's "
    "http.server for the whole walk (root may bind port 80).",
    "net start / net stop": "run as written, but Wine's net returns while the service is still START_PENDING "
    "or STOP_PENDING (Windows' net waits): the test then waits for RUNNING or STOPPED.",
    "if %ERRORLEVEL% ...": "run as written, but every command here runs in a cmd of its own, whose ERRORLEVEL "
    "starts at 0: the test hands it the exit status of the command before as the "
    "variable ERRORLEVEL, which cmd's %ERRORLEVEL% reads in place of its own (the status "
    "the prompt would hold).",
}


# --- reading the text -----------------------------------------------------------


class Step:
    def __init__(self, number, command):
        self.line = number  # line of the prompt in the text, from 1
        self.command = command  # continuation lines joined, as cmd gets it
        self.output = []  # lines the text shows below the command
        self.keys = []  # Mandora: (keys, what the screen shows)

    def __repr__(self):
        return "line %d: %s" % (self.line, self.command)


def read_steps(path):
    with open(path, newline=None, encoding="latin-1") as f:
        lines = f.read().split("\n")
    steps, i = [], 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(MORE) or line.startswith(MANDORA):
            raise AssertionError("line %d: %r belongs to no command" % (i + 1, line))
        if not line.startswith(PROMPT):
            if "C:\\>" in line and line.lstrip().startswith("C:\\>"):
                raise AssertionError("line %d: a command not marked as such: %r" % (i + 1, line))
            i += 1
            continue
        step = Step(i + 1, line[len(PROMPT) :])
        i += 1
        # cmd's ^ at the end of a line escapes the line break: the next line
        # (after cmd's More? prompt) goes on where the caret stood.
        while step.command.endswith("^"):
            if i >= len(lines) or not lines[i].startswith(MORE):
                raise AssertionError("line %d: ^ not followed by a More? line" % i)
            step.command = step.command[:-1] + lines[i][len(MORE) :]
            i += 1
        while i < len(lines) and lines[i].startswith(MANDORA):
            m = re.match(r"^(\S+(?: \S+)*)\s{2,}(.*)$", lines[i][len(MANDORA) :])
            if not m:
                raise AssertionError("line %d: Mandora> KEYS  SHOWS expected" % (i + 1))
            step.keys.append((m.group(1).split(" "), m.group(2)))
            i += 1
        while (
            i < len(lines)
            and lines[i].startswith("  ")
            and lines[i].strip()
            and not lines[i].startswith(PROMPT)
        ):
            step.output.append(lines[i][2:])
            i += 1
        steps.append(step)
    return steps


def heading_line(path, heading=MSI_HEADING):
    """Line number (from 1) of a section heading of the text."""
    with open(path, newline=None, encoding="latin-1") as f:
        lines = f.read().split("\n")
    if heading not in lines:
        raise AssertionError("no heading %r in %s" % (heading, path))
    return lines.index(heading) + 1


def split_command(command):
    """The arguments of a command line as a Windows program reads them
    (blanks separate, double quotes group)."""
    args, current, quoted, any_chars = [], "", False, False
    for c in command:
        if c == '"':
            quoted = not quoted
            any_chars = True
        elif c in " \t" and not quoted:
            if any_chars:
                args.append(current)
            current, any_chars = "", False
        else:
            current += c
            any_chars = True
    if quoted:
        raise AssertionError("unbalanced quotes in %r" % command)
    if any_chars:
        args.append(current)
    return args


def wine_command_line(args):
    """The command line that `wine cmd /c ARGS...` gives cmd after "/c ":
    Wine quotes an argument that holds a blank."""
    out = []
    for a in args:
        if '"' in a or '\\"' in a:
            raise AssertionError("an argument with a quote inside cannot pass through wine: %r" % a)
        out.append('"%s"' % a if (not a or " " in a or "\t" in a) else a)
    return " ".join(out)


# --- the walk -------------------------------------------------------------------


def drive_c(*parts):
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *parts)


def unix(win_path):
    """Unix path of a C:\\ path, without asking Wine."""
    assert re.match(r"^[Cc]:\\", win_path), win_path
    return drive_c(*[p for p in win_path[3:].split("\\") if p])


def release_zip():
    found = glob.glob(os.path.join(os.path.dirname(os.path.abspath(BIN)), "Pasarel-*-win32.zip"))
    if len(found) != 1:
        raise AssertionError(
            "expected exactly one release zip Pasarel-*-win32.zip next to %s, found %r: "
            "build it first with `cmake --build build --target package`" % (BIN, found)
        )
    return found[0]


def page_answers(port):
    """Whether the quick start's page comes back from 127.0.0.1:PORT."""
    p = subprocess.run(
        ["curl", "-s", "--max-time", "5", "http://127.0.0.1:%d/" % port],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    return p.returncode == 0 and p.stdout == PAGE


def ready_text(route):
    local, host, port = route.split()
    return "The Pasarel Service is ready to get data from local port %s and relay to %s:%s" % (
        local,
        host,
        port,
    )


def trace_streams(data):
    """The bytes a trace file holds, joined per sender ("a.b.c.d:port"):
    each block is a "hh:mm:ss Packet from SENDER to RECEIVER" line, then
    lines of 16 bytes in hex (from column 10), then an empty line."""
    streams, current = {}, None
    for line in data.decode("latin-1").split("\r\n"):
        m = re.match(r"^\d\d:\d\d:\d\d Packet from (\S+) to \S+$", line)
        if m:
            current = streams.setdefault(m.group(1), bytearray())
        elif line.startswith(" " * 9) and current is not None:
            current.extend(bytes.fromhex(line[9 : 9 + 48]))
    return streams


def routes():
    """Route values of the service's parameters, in route-number order."""
    values = reg_query(PARAMS) or {}
    found = []
    for name, (kind, data) in values.items():
        m = re.match(r"^route ?(\d+)$", name, re.I)
        if m:
            found.append((int(m.group(1)), data))
    return [data for _, data in sorted(found)]


class QuickStart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zip = release_zip()
        cls.steps = [s for s in read_steps(QUICKSTART) if s.line < heading_line(QUICKSTART)]
        cls.tmp = tempfile.mkdtemp(prefix="quickstart-", dir=TMP)
        # The text's example destination: a web server of this machine.
        site = os.path.join(cls.tmp, "site")
        os.mkdir(site)
        with open(os.path.join(site, "index.html"), "wb") as f:
            f.write(PAGE)
        cls.web = subprocess.Popen(
            [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "80", "--directory", site],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        wait_until(lambda: page_answers(80), 10, what="the web server on 127.0.0.1:80")

    @classmethod
    def tearDownClass(cls):
        cls.web.terminate()
        cls.web.wait(10)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        # The installation the text makes must be the only one: an entry or a
        # folder left by an earlier, failed run would hide a missing step.
        self.clean()
        self.addCleanup(self.clean)
        self.zips = []
        self.log = EventLog()
        self.last_start = None  # EventLog of the latest start
        self.connections = 0  # connections made through the relay so far
        self.relayed_at = None  # when the latest of them ended
        self.used = set()  # the kinds of command the text has run
        self.status = None  # exit status of the latest command run through cmd
        self.previous_status = None  # ... and of the one before, for %ERRORLEVEL%
        self.cwd = os.getcwd()
        os.chdir(drive_c())  # the prompt C:\>
        self.addCleanup(os.chdir, self.cwd)

    def clean(self):
        delete_service(SERVICE)
        reg_delete_key(SERVICE_KEY)
        reg_delete_key(EVENT_SOURCE)
        shutil.rmtree(drive_c("Pasarel"), ignore_errors=True)
        for z in glob.glob(drive_c("Pasarel-*-win32.zip")):
            os.remove(z)

    # --- running one command -------------------------------------------------

    def cmd(self, command, env=None):
        """Runs one command line exactly as written through wine cmd /c;
        returns (exit status, output lines)."""
        args = split_command(command)
        self.assertEqual(
            command, wine_command_line(args), "this command would not reach cmd exactly as written"
        )
        p = subprocess.run(
            ["wine", "cmd", "/c"] + args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=60,
            env=env,
        )
        out = p.stdout.decode("latin-1").replace("\r\n", "\n")
        self.status = p.returncode
        return p.returncode, out.split("\n"), p.stderr.decode("latin-1")

    def expect_output(self, step, out):
        """The lines the text shows below the command come out, in order."""
        lines = [l.rstrip() for l in out]
        at = 0
        for want in step.output:
            try:
                at = lines.index(want.rstrip(), at) + 1
            except ValueError:
                self.fail(
                    "%r: the text shows %r, the command printed:\n%s" % (step, want, "\n".join(out))
                )

    def run_step(self, step):
        args = split_command(step.command)
        self.previous_status, self.status = self.status, None
        for pattern, handler in self.handlers():
            m = re.match(pattern, step.command, re.I)
            if m:
                self.used.add(handler.__name__)
                handler(step, args, m)
                return
        self.fail("%r: no way to run this command under Wine and no stand-in for it" % step)

    def handlers(self):
        return [
            (r"^mkdir (C:\\\S+)$", self.do_mkdir),
            (r"^tar -xf (C:\\\S+\.zip) --strip-components=1 -C (C:\\\S+)$", self.do_unpack),
            (
                r"^icacls (C:\\\S+) /inheritance:r /grant:r \*S-1-5-32-544:\(OI\)\(CI\)F "
                r"\*S-1-5-18:\(OI\)\(CI\)F$",
                self.do_icacls,
            ),
            (r"^C:\\\S+\\Instalvo\.exe \S+ -r -y$", self.do_instalvo_remove),
            (r"^C:\\\S+\\Instalvo\.exe ", self.do_instalvo_install),
            (r"^C:\\\S+\\Bitacor\.exe \S+ -r -y$", self.do_bitacor_remove),
            (r"^C:\\\S+\\Bitacor\.exe \S+ -e (C:\\\S+)$", self.do_bitacor_register),
            (r"^C:\\\S+\\Mandora\.exe$", self.do_mandora),
            (r"^net start (\S+)$", self.do_net_start),
            (r"^net stop (\S+)$", self.do_net_stop),
            (r"^curl (http://127\.0\.0\.1(?::(\d+))?/)$", self.do_curl),
            (r"^type (C:\\\S+)\\(CO\*\.LOG)$", self.do_type_log),
            (
                r"^wevtutil qe Application /rd:true /c:(\d+) /f:text "
                r"/q:\"\*\[System\[Provider\[@Name='(\w+)'\]\]\]\"$",
                self.do_wevtutil,
            ),
            (r"^reg add (HKLM\\\S+) /v (\w+) /t REG_SZ /d (\S+) /f$", self.do_reg_add),
            (r"^dir /b (C:\\\S+)\\(RL\*\.log)$", self.do_dir_traces),
            (r"^rmdir /s /q (C:\\\S+)$", self.do_rmdir),
            (r"^del (C:\\\S+\.zip(?: C:\\\S+\.zip)*)$", self.do_del_zips),
            (r"^if %ERRORLEVEL% EQU 1 \(echo \w+\) else \(echo \w+\)$", self.do_errorlevel),
        ]

    def run_verbatim(self, step, expect_status=None):
        status, out, err = self.cmd(step.command)
        if expect_status is not None:
            self.assertEqual(expect_status, status, "%r:\n%s%s" % (step, "\n".join(out), err))
        self.expect_output(step, out)
        return out

    # --- the commands ----------------------------------------------------------

    def do_mkdir(self, step, args, m):
        self.run_verbatim(step, 0)
        self.assertTrue(os.path.isdir(unix(m.group(1))))

    def do_unpack(self, step, args, m):
        zip_win, folder = m.group(1), m.group(2)
        target = unix(zip_win)
        if not self.zips:
            # The text's own zip: the one the build made, under its name.
            self.assertEqual(
                os.path.basename(self.zip),
                zip_win.split("\\")[-1],
                "the quick start unpacks another zip than the build makes",
            )
            self.assertEqual(os.path.dirname(target), drive_c().rstrip("/"))
        self.zips.append(zip_win)
        if not os.path.exists(target):
            shutil.copy(self.zip, target)
        dest = unix(folder)
        self.assertTrue(os.path.isdir(dest), "%s: -C needs the folder to exist" % folder)
        with zipfile.ZipFile(target) as z:
            for info in z.infolist():
                parts = info.filename.split("/")[1:]  # --strip-components=1
                if not parts or not parts[-1]:
                    continue
                path = os.path.join(dest, *parts)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with z.open(info) as src, open(path, "wb") as out:
                    shutil.copyfileobj(src, out)
        # "C:\Pasarel now holds ..." (and nothing else besides the logs).
        self.assertEqual(PACKAGE_FILES, sorted(f for f in os.listdir(dest) if f != "logs"), dest)

    def do_icacls(self, step, args, m):
        # Administrators (S-1-5-32-544) and SYSTEM (S-1-5-18), by their
        # well-known SIDs, so that the command works in every language.
        self.assertTrue(self.zips, "access rights set before anything was unpacked")
        self.assertTrue(os.path.isdir(unix(m.group(1))), m.group(1))

    def do_instalvo_install(self, step, args, m):
        self.run_verbatim(step, 1)
        if "-s" in args:
            # The description, in the service's own key (Services shows it).
            self.assertEqual(
                ("REG_SZ", args[args.index("-s") + 1]), reg_value(SERVICE_KEY, "Description")
            )
        ipath = reg_value(SERVICE_KEY, "ImagePath")
        exe_win = args[args.index("-e") + 1]
        self.assertEqual(("REG_SZ", exe_win), ipath)
        self.assertTrue(os.path.isfile(unix(exe_win)), exe_win)
        self.assertNotIn(" ", exe_win, "a path with blanks would be taken apart")
        start = 2 if "-a" in args else 3
        self.assertEqual(("REG_DWORD", start), reg_value(SERVICE_KEY, "Start"))
        self.assertEqual(STOPPED, service_state(SERVICE))
        # Every -p NAME DATA is a parameter of the service.
        params = reg_query(PARAMS)
        for i, a in enumerate(args):
            if a == "-p":
                self.assertEqual(("REG_SZ", args[i + 2]), params.get(args[i + 1]), args[i + 1])

    def do_bitacor_register(self, step, args, m):
        self.run_verbatim(step, 1)
        message_file = m.group(1)
        self.assertEqual(
            ("REG_EXPAND_SZ", message_file), reg_value(EVENT_SOURCE, "EventMessageFile")
        )
        self.assertEqual(("REG_DWORD", 7), reg_value(EVENT_SOURCE, "TypesSupported"))
        self.assertEqual(
            reg_value(SERVICE_KEY, "ImagePath")[1],
            message_file,
            "the service's own exe is its message file",
        )

    def check_start(self, log):
        """The start that log saw: one ready event per route of the
        registry, then the started event, and nothing else."""
        log.wait_for(STARTED, timeout=30)
        expect = [("information", 101, ready_text(r)) for r in routes()]
        expect.append(("information", 100, STARTED))
        self.assertEqual(expect, log.events())
        self.last_start = log

    def do_net_start(self, step, args, m):
        log = EventLog()
        self.run_verbatim(step, 0)
        wait_state(SERVICE, RUNNING, timeout=30)
        self.check_start(log)

    def do_net_stop(self, step, args, m):
        log = EventLog()
        self.run_verbatim(step, 0)
        wait_state(SERVICE, STOPPED, timeout=30)
        log.wait_for(STOPPED_TEXT)
        self.assertEqual([("information", 100, STOPPED_TEXT)], log.events())

    def do_curl(self, step, args, m):
        p = subprocess.run(
            ["curl"] + args[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30
        )
        self.assertEqual(0, p.returncode, "%r: %s" % (step, p.stderr.decode("latin-1")))
        self.assertEqual(PAGE, p.stdout, step)
        if m.group(2):
            self.connections += 1
            self.relayed_at = time.monotonic()  # curl has its answer: the connection ended

    def do_type_log(self, step, args, m):
        found = glob.glob(os.path.join(unix(m.group(1)), m.group(2)))
        self.assertEqual(1, len(found), found)
        name = os.path.basename(found[0])
        self.assertEqual(time.strftime("CO%y%m%d.LOG"), name)
        with open(found[0], "rb") as f:
            out = f.read().decode("latin-1").replace("\r\n", "\n").split("\n")
        # One line per connection so far, to the route's destination.
        dest = routes()[0].split()
        line = re.compile(
            r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Connection from 127\.0\.0\.1:\d+ "
            r"to %s:%s$" % (re.escape(dest[1]), dest[2])
        )
        lines = [l for l in out if l.strip()]
        self.assertEqual(self.connections, len(lines), out)
        for l in lines:
            self.assertRegex(l, line)
        # The line the text shows as an example has the same shape: the
        # client's address and port first, then the destination's.
        with open(QUICKSTART, encoding="latin-1") as f:
            examples = [l.strip() for l in f if " Connection from " in l]
        self.assertTrue(examples, "no example connection-log line in the text")
        for example in examples:
            self.assertRegex(example, line)

    def do_wevtutil(self, step, args, m):
        count, source = int(m.group(1)), m.group(2)
        self.assertEqual(SERVICE, source)
        # What Event Viewer needs to show the texts: the registered source
        # with Quendar.exe, which holds the messages, as its message file.
        message_file = reg_value(EVENT_SOURCE, "EventMessageFile")[1]
        self.assertTrue(os.path.isfile(unix(message_file)), message_file)
        newest = list(reversed(self.last_start.events()))[:count]
        self.assertEqual(
            [("information", 100, STARTED), ("information", 101, ready_text(routes()[0]))], newest
        )

    def do_mandora(self, step, args, m):
        self.assertTrue(step.keys, "%r: no Mandora> lines say which keys to press" % step)
        log = EventLog()
        cmd_exe = drive_c("windows", "system32", "cmd.exe")
        screen = Terminal(cmd_exe, ["/c"] + args)
        self.addCleanup(screen.close)
        screen.wait(lambda: "Status   : Running" in screen.flat(), "Mandora's main screen")
        before = routes()
        for keys, shows in step.keys:
            for key in keys:
                if key == "Enter":
                    screen.key("Enter")
                else:
                    screen.type(key)
            if shows.startswith('"') and shows.endswith('"'):
                text = shows[1:-1]
                screen.wait(lambda: text in screen.flat(), "%r after %s" % (text, keys))
            elif shows == "(Mandora ends; the service keeps running)":
                self.assertEqual(1, screen.exit_status())
                self.assertEqual(RUNNING, service_state(SERVICE))
            elif re.match(r"^\(the line of route (\d+) is gone\)$", shows):
                number = re.match(r"^\(the line of route (\d+) is gone\)$", shows).group(1)
                label = "Route %2d :" % int(number)
                screen.wait(lambda: label not in screen.flat(), "%r gone" % label)
                self.assertEqual(None, reg_value(PARAMS, "Route " + number))
            else:
                self.fail("line %d: no check for what Mandora shows: %r" % (step.line, shows))
        screen.close()
        # The restart in Mandora started the service with the routes as they
        # now stand.
        after = routes()
        self.assertNotEqual(before, after, "the Mandora session changed no route")
        events = log.events()
        self.assertIn(("information", 100, STOPPED_TEXT), events)
        last_stop = len(events) - 1 - events[::-1].index(("information", 100, STOPPED_TEXT))
        expect = [("information", 101, ready_text(r)) for r in after]
        expect.append(("information", 100, STARTED))
        self.assertEqual(expect, events[last_stop + 1 :])
        self.last_start = log
        for r in set(before) - set(after):
            # A deleted route's port no longer answers.
            p = subprocess.run(
                ["curl", "-s", "--max-time", "5", "http://127.0.0.1:%s/" % r.split()[0]],
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
            )
            self.assertNotEqual(0, p.returncode, "port of the deleted route %r answers" % r)

    def do_reg_add(self, step, args, m):
        self.run_verbatim(step, 0)
        key, name, data = m.groups()
        self.assertEqual(("REG_SZ", data), reg_value(key, name))

    def do_dir_traces(self, step, args, m):
        status, out, err = self.cmd(step.command)
        self.assertEqual(0, status, err)
        names = [l.strip() for l in out if l.strip()]
        # One trace file: the one connection made since the trace was on.
        self.assertEqual(1, len(names), out)
        self.assertRegex(names[0], r"^RL\d{12}\.log$")
        # "complete a few seconds after its connection ends": the request
        # and the whole answer, at the latest when the reaper closes the file
        # (a pass every 5.2 s; the bound leaves room for a busy machine).
        trace = os.path.join(unix(m.group(1)), names[0])
        dest = routes()[0].split()
        server = "%s:%s" % (dest[1], dest[2])

        def complete():
            with open(trace, "rb") as f:
                streams = trace_streams(f.read())
            answer = streams.pop(server, b"")
            requests = list(streams.values())
            return (
                len(requests) == 1
                and requests[0].startswith(b"GET / HTTP/1.1\r\n")
                and answer.startswith(b"HTTP/1.0 200 ")
                and answer.endswith(PAGE)
            )

        wait_until(complete, 15, what="the request and the whole answer in " + names[0])
        print(
            "    trace complete %.1f s after its connection ended"
            % (time.monotonic() - self.relayed_at),
            flush=True,
        )

    def do_instalvo_remove(self, step, args, m):
        self.run_verbatim(step, 1)
        wait_until(lambda: service_state(SERVICE) is None, 10, what="the service gone")
        self.assertFalse(reg_key_exists(SERVICE_KEY))

    def do_bitacor_remove(self, step, args, m):
        self.run_verbatim(step, 1)
        self.assertFalse(reg_key_exists(EVENT_SOURCE))

    def do_rmdir(self, step, args, m):
        self.run_verbatim(step, 0)
        self.assertFalse(os.path.exists(unix(m.group(1))))

    def do_del_zips(self, step, args, m):
        self.run_verbatim(step, 0)
        for zip_win in args[1:]:
            self.assertFalse(os.path.exists(unix(zip_win)), zip_win)

    def do_errorlevel(self, step, args, m):
        # The status the prompt holds is that of the command before, a tool
        # run through cmd; its success is 1.
        self.assertIsNotNone(
            self.previous_status, "%r: the command before it ran no program" % step
        )
        env = dict(os.environ, ERRORLEVEL=str(self.previous_status))
        status, out, err = self.cmd(step.command, env)
        self.assertEqual(0, status, err)
        self.expect_output(step, out)

    # --- the test ---------------------------------------------------------------

    def test_every_command_of_the_quick_start(self):
        self.assertTrue(self.steps, "no marked command in %s" % QUICKSTART)
        for step in self.steps:
            print("%s" % step, flush=True)
            began = time.monotonic()
            self.run_step(step)
            print("    ok, %.1f s" % (time.monotonic() - began), flush=True)
        # The text ends with everything gone: no service, no event source,
        # no folder.
        self.assertIsNone(service_state(SERVICE), "the service is still installed")
        self.assertFalse(reg_key_exists(SERVICE_KEY), "the service's key is left")
        self.assertFalse(reg_key_exists(EVENT_SOURCE), "the event source is still registered")
        self.assertFalse(os.path.exists(drive_c("Pasarel")), "C:\\Pasarel is left")
        for zip_win in self.zips:
            self.assertFalse(os.path.exists(unix(zip_win)), "%s is left" % zip_win)
        # Every part of the installation's life is in the text: unpacking,
        # installing, starting, checking, Mandora, the trace, stopping,
        # upgrading (a second zip) and removing.
        self.assertEqual(set(h.__name__ for _, h in self.handlers()), self.used)
        self.assertEqual(2, len(self.zips), "an install and an upgrade")


if __name__ == "__main__":
    unittest.main()
