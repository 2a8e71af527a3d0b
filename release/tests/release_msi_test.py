"""The Windows Installer package that `package` made, under Wine's msiexec.

Every msiexec, Instalvo and Bitacor command line is written to a batch file
and run by cmd, so that it is parsed as cmd parses what an administrator
types: a property such as ROUTE0="9000 127.0.0.1 90" given to `wine cmd /c`
as one argument reaches msiexec with its quotes escaped, and the route's
text with them.

What Wine's msiexec cannot show is read from the package's own tables
(msiinfo): the service account, the Wait flags of the stop and start, which
components are permanent, the order of the actions and the upgrade rows.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

from pasarel_wine import find_processes
from winetest import (
    BIN,
    HKLM_SERVICES,
    RUNNING,
    STOPPED,
    TMP,
    EchoServer,
    EventLog,
    delete_service,
    drive_c,
    echo_through,
    free_ports,
    reg_add,
    reg_add_key,
    reg_delete_key,
    reg_key_exists,
    reg_query,
    reg_tree,
    service_state,
    wait_state,
    wait_until,
    winpath,
)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "docs", "tests"))
import quickstart_e2e_test as quickstart  # noqa: E402  (the text's reader)

BUILD = os.path.dirname(os.path.abspath(BIN))
VERSION = os.environ["PASAREL_VERSION"]
MSI = os.path.join(BUILD, "Pasarel-%s-win32.msi" % VERSION)
WXS = os.path.join(BUILD, "release", "pasarel.wxs")
MSI_SCRIPT = os.path.join(ROOT, "release", "msi.cmake")
UPGRADE_CODE = "8D0E6A52-3C57-4E1B-9A61-2F4C7B0D5E13"

SERVICE = "Pasarelsvc"
SERVICE_KEY = HKLM_SERVICES + "\\" + SERVICE
PARAMS = SERVICE_KEY + "\\Parameters"
APPLICATION_LOG = HKLM_SERVICES + "\\EventLog\\Application"
EVENT_SOURCE = APPLICATION_LOG + "\\" + SERVICE
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
INSTALLDIR = "C:\\Program Files\\Pasarel"
QUENDAR = INSTALLDIR + "\\Quendar.exe"
LOGDIR = INSTALLDIR + "\\logs"
ACCOUNT = "NT AUTHORITY\\LocalService"
DISPLAY_NAME = "Pasarel TCP relay"
DESCRIPTION = "Relays TCP connections from local ports to their destinations"
# The package installs what the zip holds.
INSTALLED_FILES = quickstart.PACKAGE_FILES
STARTED = "The Pasarel Service was successfully started"


def product_code(version):
    """The product code msi.cmake gets for a version (CMake's name-based
    UUID of "Pasarel VERSION" in the upgrade code's namespace)."""
    return str(uuid.uuid5(uuid.UUID(UPGRADE_CODE), "Pasarel " + version)).upper()


def higher_version(version):
    parts = [int(p) for p in version.split(".")]
    parts[-1] += 1
    return ".".join(str(p) for p in parts)


def unix(win_path):
    return drive_c(*[p for p in win_path[3:].split("\\") if p])


def table(msi, name):
    """Rows of one table of a package, as lists of fields (msiinfo export)."""
    out = subprocess.run(
        ["msiinfo", "export", msi, name],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        check=True,
        timeout=30,
    ).stdout.decode("utf-8")
    lines = out.replace("\r\n", "\n").split("\n")
    return [l.split("\t") for l in lines[3:] if l]


# Bitacor's message ends without a line feed: the status may follow on its line.
STATUS_LINE = re.compile(r"pasarel-msi-test status (-?\d+)\n?$")


def run_cmd(line, timeout=120):
    """Runs one command line through a batch file, as cmd parses a line
    typed at its prompt; returns (exit status, output). The status is the
    batch's own %errorlevel%: wine's exit status keeps only its low byte
    (msiexec's 1603 comes out as 67)."""
    batch = drive_c("pasarel-msi-test.cmd")
    with open(batch, "w", newline="\r\n") as f:
        f.write("@" + line + "\n@echo pasarel-msi-test status %errorlevel%\n")
    p = subprocess.run(
        ["wine", "cmd", "/c", "C:\\pasarel-msi-test.cmd"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        timeout=timeout,
    )
    out = p.stdout.decode("latin-1").replace("\r\n", "\n")
    m = STATUS_LINE.search(out)
    assert m, "%s: no status line in\n%s" % (line, out)
    return int(m.group(1)), out[: m.start()]


def remove_pasarel():
    """No Pasarel left from an earlier run: the product, the service, its
    event source and the folder."""
    for key, _ in installed_products():
        run_cmd("msiexec /x %s /qn" % key.split("\\")[-1])
    delete_service(SERVICE)
    reg_delete_key(SERVICE_KEY)
    reg_delete_key(EVENT_SOURCE)
    shutil.rmtree(unix(INSTALLDIR), ignore_errors=True)
    # Wine's msiexec deletes a key left empty by a removal, parents too: the
    # Application log's key, empty in a fresh prefix (on Windows it holds the
    # log's own values), goes with the source's; Bitacor needs it.
    reg_add_key(APPLICATION_LOG)


def build_package(version, out):
    """The package of another version, from the same source, as `package`
    builds it."""
    subprocess.run(
        [
            "cmake",
            "-DWXS=" + WXS,
            "-DOUT=" + out,
            "-DVERSION=" + version,
            "-DPRODUCT_CODE=" + product_code(version),
            "-P",
            MSI_SCRIPT,
        ],
        check=True,
        stdout=subprocess.DEVNULL,
        timeout=120,
    )


def installed_products():
    """Display names and versions of the Programs and Features entries."""
    tree = reg_tree(UNINSTALL) or {}
    found = []
    for key, values in tree.items():
        if values.get("DisplayName", (None, None))[1] == "Pasarel":
            found.append((key, values.get("DisplayVersion", (None, None))[1]))
    return found


def quendar_processes():
    """Process ids of the installed Quendar.exe: Wine names each Windows
    process by its Windows path in /proc."""
    return find_processes(re.compile(re.escape(QUENDAR), re.IGNORECASE))


class ReleaseMsiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(MSI):
            raise AssertionError(
                "%s is missing: make it with " "`cmake --build build --target package`" % MSI
            )
        cls.tmp = tempfile.mkdtemp(prefix="msi-", dir=TMP)
        cls.backends = [EchoServer(), EchoServer()]

    @classmethod
    def tearDownClass(cls):
        for b in cls.backends:
            b.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        remove_pasarel()
        self.addCleanup(remove_pasarel)
        shutil.copy(MSI, drive_c("Pasarel.msi"))
        self.routes = [
            "%d 127.0.0.1 %d" % (port, b.port) for port, b in zip(free_ports(2), self.backends)
        ]

    # --- commands as cmd parses them ----------------------------------------------

    def cmd(self, line, check=True, timeout=120):
        status, out = run_cmd(line, timeout)
        if check:
            self.assertEqual(0, status, "%s:\n%s" % (line, out))
        return status, out

    def msiexec_install(self, msi_win, props, log_name):
        line = "msiexec /i %s /qn /l*v C:\\%s %s" % (msi_win, log_name, props)
        status, out = self.cmd(line, check=False)
        if status != 0:
            log = ""
            if os.path.exists(drive_c(log_name)):
                with open(drive_c(log_name), "rb") as f:
                    log = f.read().decode("latin-1").replace("\x00", "")
            self.fail("%s: status %d\n%s" % (line, status, log[-4000:]))

    def tool(self, name, args):
        """Instalvo or Bitacor from the build, which end with 1 on success."""
        line = '"%s" %s' % (winpath(os.path.join(os.path.abspath(BIN), name)), args)
        status, out = self.cmd(line, check=False)
        self.assertEqual(1, status, "%s:\n%s" % (line, out))

    def route_props(self):
        return " ".join('ROUTE%d="%s"' % (i, r) for i, r in enumerate(self.routes))

    def check_relaying(self, routes):
        for r in routes:
            with self.subTest(route=r):
                payload = ("through %s" % r).encode()
                self.assertEqual(payload, echo_through(int(r.split()[0]), payload))

    def check_start_events(self, log, routes):
        log.wait_for(STARTED, timeout=30)
        expect = [("information", 101, quickstart.ready_text(r)) for r in routes]
        expect.append(("information", 100, STARTED))
        self.assertEqual(expect, log.events())

    def net_start(self):
        log = EventLog()
        status, out = self.cmd("net start %s" % SERVICE)
        self.assertIn("was started successfully", out)
        wait_state(SERVICE, RUNNING, timeout=30)
        return log

    def net_stop(self):
        """Stops the service and waits until its process has ended too.

        Windows Installer waits for a service it stops (Wait=1, checked in
        test_package_tables) and replaces its program once it has gone; Wine's
        msiexec asks for the stop and goes on at once. Quendar's process ends a
        moment after it reports STOPPED, so a package run before that finds
        Quendar.exe in use (status 3010, or a program left behind): the test
        waits for both, as Windows would."""
        self.cmd("net stop %s" % SERVICE)
        wait_state(SERVICE, STOPPED, timeout=30)
        wait_until(lambda: not quendar_processes(), 30, what="Quendar's process ended")

    # --- the tests -------------------------------------------------------------------

    def test_silent_install_starts_the_relay_with_its_routes_and_event_source(self):
        log = EventLog()
        self.msiexec_install("C:\\Pasarel.msi", self.route_props(), "install.log")
        # Started by the package itself (ServiceControl), not by hand.
        wait_state(SERVICE, RUNNING, timeout=30)
        self.check_start_events(log, self.routes)
        self.check_relaying(self.routes)
        self.assertEqual(INSTALLED_FILES + ["logs"], sorted(os.listdir(unix(INSTALLDIR))))
        for name in INSTALLED_FILES:
            self.assertGreater(os.path.getsize(unix(INSTALLDIR + "\\" + name)), 0, name)
        service = reg_query(SERVICE_KEY)
        self.assertEqual(("REG_SZ", '"%s"' % QUENDAR), service["ImagePath"], "quoted")
        self.assertEqual(("REG_DWORD", 2), service["Start"])
        self.assertEqual(("REG_SZ", ACCOUNT), service["ObjectName"])
        self.assertEqual(
            {
                "Route 0": ("REG_SZ", self.routes[0]),
                "Route 1": ("REG_SZ", self.routes[1]),
                "LogDir": ("REG_SZ", LOGDIR),
            },
            reg_query(PARAMS),
        )
        self.assertEqual(
            {"EventMessageFile": ("REG_EXPAND_SZ", QUENDAR), "TypesSupported": ("REG_DWORD", 7)},
            reg_query(EVENT_SOURCE),
        )
        # Programs and Features: name, version, publisher, web address.
        [(key, version)] = installed_products()
        self.assertEqual(VERSION, version)
        entry = reg_query(UNINSTALL + "\\" + key)
        self.assertEqual("{%s}" % product_code(VERSION), key)
        self.assertEqual(("REG_SZ", "Pasarel"), entry["Publisher"])
        self.assertEqual(("REG_SZ", "http://www.pasarel.example"), entry["URLInfoAbout"])

    def test_registry_equals_what_instalvo_and_bitacor_write(self):
        # A log folder of the administrator's choice, with a blank.
        logdir = "C:\\Pasarel logs"
        shutil.rmtree(unix(logdir), ignore_errors=True)
        self.addCleanup(shutil.rmtree, unix(logdir), True)
        # The same input given to the tools: the quoted path, automatic start,
        # the account (no password), display name, description, the routes,
        # Debug and the log folder.
        self.tool(
            "Instalvo.exe",
            '%s -e "\\"%s\\"" -a -u "%s" "" -d "%s" -s "%s" -p LogDir "%s" '
            '-p Debug 0 -p "Route 0" "%s" -p "Route 1" "%s"'
            % (
                SERVICE,
                QUENDAR,
                ACCOUNT,
                DISPLAY_NAME,
                DESCRIPTION,
                logdir,
                self.routes[0],
                self.routes[1],
            ),
        )
        self.tool("Bitacor.exe", '%s -e "%s"' % (SERVICE, QUENDAR))
        by_tools = (reg_tree(SERVICE_KEY), reg_tree(EVENT_SOURCE))
        self.assertEqual(("REG_SZ", self.routes[1]), by_tools[0]["Parameters"]["Route 1"])
        # The package refuses to install over a service it did not make,
        # and leaves that one as it was.
        status, out = self.cmd(
            "msiexec /i C:\\Pasarel.msi /qn %s" % self.route_props(), check=False
        )
        self.assertEqual(1603, status, out)
        self.assertEqual(by_tools, (reg_tree(SERVICE_KEY), reg_tree(EVENT_SOURCE)))
        self.assertEqual([], installed_products())
        self.tool("Instalvo.exe", "%s -r -y" % SERVICE)
        self.tool("Bitacor.exe", "%s -r -y" % SERVICE)
        wait_until(lambda: not reg_key_exists(SERVICE_KEY), 10, what="the tools' service gone")
        self.assertFalse(reg_key_exists(EVENT_SOURCE))

        self.msiexec_install(
            "C:\\Pasarel.msi",
            '%s DEBUG=0 LOGDIR="%s" STARTSERVICE=0' % (self.route_props(), logdir),
            "install.log",
        )
        self.assertEqual(STOPPED, service_state(SERVICE), "STARTSERVICE=0 leaves it stopped")
        self.assertEqual(by_tools, (reg_tree(SERVICE_KEY), reg_tree(EVENT_SOURCE)))
        # The package made that folder, and not the default one.
        self.assertTrue(os.path.isdir(unix(logdir)))
        self.assertNotIn("logs", os.listdir(unix(INSTALLDIR)))

        # Then started by hand, it relays and reports under its source.
        log = self.net_start()
        self.check_start_events(log, self.routes)
        self.check_relaying(self.routes)

    def test_upgrade_keeps_changed_routes_and_removal_leaves_only_the_logs(self):
        self.msiexec_install("C:\\Pasarel.msi", self.route_props(), "install.log")
        wait_state(SERVICE, RUNNING, timeout=30)
        # The administrator changes route 0 and turns Debug on (as Mandora
        # and reg do: values in the Parameters key).
        changed = [
            "%s 127.0.0.1 %d" % (self.routes[0].split()[0], self.backends[1].port),
            self.routes[1],
        ]
        reg_add(PARAMS, "Route 0", changed[0])
        reg_add(PARAMS, "Debug", "1")
        before = reg_tree(SERVICE_KEY)

        # The next version, built from the same source as `package` builds.
        new_version = higher_version(VERSION)
        new_msi = os.path.join(self.tmp, "Pasarel-%s-win32.msi" % new_version)
        build_package(new_version, new_msi)
        shutil.copy(new_msi, drive_c("Pasarel-new.msi"))
        self.net_stop()
        # Wine's msiexec asks the service to stop and goes on without waiting
        # for it to stop (Windows waits, Wait=1 in test_package_tables): it
        # then finds Quendar.exe in use, and its own start finds the old
        # process still STOP_PENDING and rolls the upgrade back. So the test
        # stops the service first, as Windows Installer would, the upgrade
        # runs with STARTSERVICE=0 and net start starts the new version.
        # A route given on the upgrade's command line is written; nothing else
        # in the key changes.
        [added_port] = free_ports(1)
        added = "%d 127.0.0.1 %d" % (added_port, self.backends[0].port)
        self.msiexec_install(
            "C:\\Pasarel-new.msi", 'ROUTE2="%s" STARTSERVICE=0' % added, "upgrade.log"
        )
        wait_until(lambda: service_state(SERVICE) == STOPPED, 30, what="the old process stopped")
        self.assertEqual(
            [("{%s}" % product_code(new_version), new_version)],
            installed_products(),
            "the old version is replaced",
        )
        before["Parameters"]["Route 2"] = ("REG_SZ", added)
        self.assertEqual(before, reg_tree(SERVICE_KEY), "the upgrade changed the service's key")
        log = self.net_start()
        self.check_start_events(log, changed + [added])
        self.check_relaying(changed + [added])

        # Removal, the service stopped first: Wine's msiexec does not wait for
        # the stop either, and a running Quendar.exe could not be deleted.
        self.net_stop()
        self.cmd("msiexec /x C:\\Pasarel-new.msi /qn /l*v C:\\remove.log")
        wait_until(lambda: service_state(SERVICE) is None, 15, what="the service removed")
        self.assertFalse(reg_key_exists(SERVICE_KEY))
        self.assertFalse(reg_key_exists(EVENT_SOURCE))
        self.assertEqual([], installed_products())
        # The log folder stays, with the logs of the connections made.
        self.assertEqual(["logs"], os.listdir(unix(INSTALLDIR)))
        self.assertTrue(os.listdir(unix(LOGDIR)), "the connection logs are gone")

    def test_quickstart_section_as_written(self):
        """QUICKSTART.txt's section on the package, command by command, each
        as cmd parses it (docs/tests/quickstart_e2e_test.py walks the rest)."""
        steps = [
            st
            for st in quickstart.read_steps(quickstart.QUICKSTART)
            if st.line > quickstart.heading_line(quickstart.QUICKSTART)
        ]
        self.assertTrue(steps, "no command in the package's section")
        site = os.path.join(self.tmp, "site")
        os.makedirs(site, exist_ok=True)
        with open(os.path.join(site, "index.html"), "wb") as f:
            f.write(quickstart.PAGE)
        web = subprocess.Popen(
            [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "80", "--directory", site],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.addCleanup(web.wait, 10)
        self.addCleanup(web.terminate)
        wait_until(lambda: quickstart.page_answers(80), 10, what="the web server on 127.0.0.1:80")
        handlers = [
            (
                r"^start /wait msiexec /i (C:\\Pasarel-([\d.]+)-win32\.msi) /qn /l\*v (C:\\\S+\.log)"
                r"((?: \w+=\"[^\"]*\")*)$",
                self.walk_install,
            ),
            (r"^curl http://127\.0\.0\.1:(\d+)/$", self.walk_curl),
            (
                r"^start /wait msiexec /x (C:\\Pasarel-[\d.]+-win32\.msi) /qn /l\*v (C:\\\S+\.log)$",
                self.walk_remove,
            ),
        ]
        self.walked = []
        for step in steps:
            for pattern, handler in handlers:
                m = re.match(pattern, step.command)
                if m:
                    handler(step, m)
                    self.walked.append(handler.__name__)
                    break
            else:
                self.fail("%r: no way to run this command under Wine" % step)
        self.assertEqual(
            ["walk_install", "walk_curl", "walk_install", "walk_curl", "walk_remove"],
            self.walked,
            "install, check, upgrade, check, removal",
        )

    def walk_install(self, step, m):
        msi_win, version, log_win, props = m.groups()
        if version == VERSION:
            shutil.copy(MSI, unix(msi_win))
        else:
            # The next version: built from this source under the text's name.
            self.assertEqual(version, higher_version(VERSION), step)
            build_package(version, unix(msi_win))
        upgrade = bool(installed_products())
        log = EventLog()
        if not upgrade:
            self.cmd(step.command)
            wait_state(SERVICE, RUNNING, timeout=30)
            routes = re.findall(r'ROUTE\d+="([^"]*)"', props)
            self.check_start_events(log, routes)
        else:
            # Wine's msiexec does not wait for the service to stop before its
            # own start, which then fails (see the upgrade test): the upgrade
            # runs with STARTSERVICE=0 added, and net start starts it.
            before = reg_tree(PARAMS)
            self.net_stop()
            self.cmd(step.command + " STARTSERVICE=0")
            wait_until(
                lambda: service_state(SERVICE) == STOPPED, 30, what="the old process stopped"
            )
            self.assertEqual(before, reg_tree(PARAMS), "the upgrade changed the parameters")
            self.net_start()
        self.assertEqual([version], [v for _, v in installed_products()])
        self.assertGreater(os.path.getsize(unix(log_win)), 0, "no installation log")

    def walk_curl(self, step, m):
        self.assertTrue(quickstart.page_answers(int(m.group(1))), step)

    def walk_remove(self, step, m):
        # Stopped first: Wine's msiexec does not wait for the stop, and a
        # running Quendar.exe could not be deleted (Windows waits).
        self.net_stop()
        self.cmd(step.command)
        wait_until(lambda: service_state(SERVICE) is None, 15, what="the service removed")
        self.assertFalse(reg_key_exists(EVENT_SOURCE))
        self.assertEqual([], installed_products())
        self.assertEqual(["logs"], os.listdir(unix(INSTALLDIR)))
        self.assertTrue(os.listdir(unix(LOGDIR)), "the connection logs are gone")

    def test_package_tables(self):
        """What Wine does not show, from the package itself."""
        # Service: own process, automatic, LocalService without a password.
        [svc] = table(MSI, "ServiceInstall")
        self.assertEqual(
            [
                "Pasarelsvc",
                "Pasarelsvc",
                DISPLAY_NAME,
                "16",
                "2",
                "1",
                "",
                "",
                ACCOUNT,
                "",
                "",
                "Quendar",
                DESCRIPTION,
            ],
            svc,
        )
        # The log folder's rights: SYSTEM and Administrators full control,
        # LocalService modify, nothing inherited (other users cannot read it).
        self.assertEqual(
            [
                [
                    "LogFolderRights",
                    "LOGFOLDER",
                    "CreateFolder",
                    "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)",
                    "",
                ]
            ],
            table(MSI, "MsiLockPermissionsEx"),
        )
        self.assertIn(["LOGFOLDER", "LogFolder"], table(MSI, "CreateFolder"))
        actions = {r[0]: r[1:] for r in table(MSI, "CustomAction")}
        self.assertEqual(["35", "LOGFOLDER", "[LOGDIR]", ""], actions["LogFolderAtLogDir"])
        self.assertEqual(["51", "LOGDIR", "[INSTALLDIR]logs", ""], actions["DefaultLogDir"])
        # Stop on install and uninstall, delete on uninstall, start on install
        # (its component only when STARTSERVICE is not 0), each waited for.
        controls = {r[0]: r[1:] for r in table(MSI, "ServiceControl")}
        self.assertEqual(
            ["Pasarelsvc", str(0x02 | 0x20 | 0x80), "", "1", "Quendar"],
            controls["PasarelsvcStopRemove"],
        )
        self.assertEqual(["Pasarelsvc", "1", "", "1", "ServiceStart"], controls["PasarelsvcStart"])
        components = {r[0]: r for r in table(MSI, "Component")}
        self.assertEqual('STARTSERVICE <> "0"', components["ServiceStart"][4])
        # The parameters and the log folder are permanent (16): an upgrade
        # leaves them; removal deletes the service and with it its key.
        for name in ["ParamLogDir", "ParamDebug", "LogFolder"] + [
            "ParamRoute%d" % n for n in range(40)
        ]:
            self.assertTrue(int(components[name][3]) & 16, name)
        self.assertEqual("ROUTE39", components["ParamRoute39"][4])
        self.assertEqual("LOGDIR OR NOT WIX_UPGRADE_DETECTED", components["ParamLogDir"][4])
        # Registry values after the service is created, before it starts; the
        # old version removed after the new one is in place.
        seq = {r[0]: int(r[2]) for r in table(MSI, "InstallExecuteSequence")}
        self.assertLess(seq["InstallServices"], seq["WriteRegistryValues"])
        self.assertLess(seq["WriteRegistryValues"], seq["StartServices"])
        self.assertGreater(seq["RemoveExistingProducts"], seq["InstallFinalize"])
        # Every public property passes to the install's privileged part.
        props = dict((r[0], r[1]) for r in table(MSI, "Property"))
        secure = props["SecureCustomProperties"].split(";")
        for name in ["STARTSERVICE", "LOGDIR", "DEBUG"] + ["ROUTE%d" % n for n in range(40)]:
            self.assertIn(name, secure)
        self.assertEqual("{%s}" % UPGRADE_CODE, props["UpgradeCode"])
        self.assertEqual("{%s}" % product_code(VERSION), props["ProductCode"])
        # One upgrade code for every version: lower ones are replaced, higher
        # ones refused.
        conditions = dict((r[0], r[1]) for r in table(MSI, "LaunchCondition"))
        self.assertIn("NOT WIX_DOWNGRADE_DETECTED", conditions)
        self.assertIn("Installed OR WIX_UPGRADE_DETECTED OR NOT OTHERSERVICE", conditions)
        upgrade = table(MSI, "Upgrade")
        self.assertEqual(
            {
                ("{%s}" % UPGRADE_CODE, "", VERSION, "WIX_UPGRADE_DETECTED"),
                ("{%s}" % UPGRADE_CODE, VERSION, "", "WIX_DOWNGRADE_DETECTED"),
            },
            set((r[0], r[1], r[2], r[6]) for r in upgrade),
        )


if __name__ == "__main__":
    unittest.main()
