"""Quendar end to end: the real Quendar.exe as the service "Pasarelsvc" under
Wine's own Service Control Manager, configured through the registry, relaying
real loopback clients, observed through its status and its event reports.

One service entry is installed for the whole run; every case clears the
"Parameters" key, writes its own values, starts the service and stops it
again, so the cases do not depend on each other.
"""
import glob
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from winetest import (
    HKLM_SERVICES,
    PAUSED,
    RUNNING,
    STOP_PENDING,
    STOPPED,
    TMP,
    EchoServer,
    EventLog,
    connect,
    drive_c,
    echo_through,
    exe,
    free_port,
    free_ports,
    recv_exact,
    reg_add,
    reg_delete_key,
    reg_key_exists,
    service_state,
    system32_files,
    wait_state,
    wait_until,
    wine,
    winpath,
)

SERVICE = "Pasarelsvc"
PARAMS = HKLM_SERVICES + "\\" + SERVICE + "\\Parameters"

STARTED = "The Pasarel Service was successfully started"
STOPPED_TEXT = "The Pasarel Service was successfully stopped"
NO_ROUTES = "There is no routes to relay. The Service is stopped"
CANNOT_PAUSE = "The Pasarel Service cannot be paused"


def ready(local, dest_port, dotted="127.0.0.1"):
    return (
        "information",
        101,
        "The Pasarel Service is ready to get data from local port %d "
        "and relay to %s:%d" % (local, dotted, dest_port),
    )


def cannot_read(number, text):
    return (
        "error",
        101,
        "The Pasarel Service couldn't read route %d (%s). "
        "This relay cannot be done." % (number, text),
    )


def svcctl(*args):
    """Runs our control helper; returns a dict of the status it printed,
    or {"ERROR": n} when the call failed."""
    code, out = wine(exe("svcctl.exe"), *args)
    lines = [l for l in out.split("\n") if l.strip()]
    result = []
    for line in lines:
        words = line.split()
        result.append({words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)})
    if args[0] == "watch":
        return result
    assert result, "svcctl %s printed nothing (exit %d)" % (args, code)
    return result[-1]


class Quendar(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.binpath = winpath(exe("Quendar.exe"))
        # A duplicate makes Wine's sc exit 1: start from a clean entry.
        if service_state(SERVICE) is not None:
            wine("sc", "stop", SERVICE)
            wine("sc", "delete", SERVICE)
            wait_until(lambda: service_state(SERVICE) is None, 10, what="old entry gone")
        code, out = wine("sc", "create", SERVICE, "binpath=", cls.binpath, "start=", "demand")
        assert code == 0, out

    @classmethod
    def tearDownClass(cls):
        if service_state(SERVICE) not in (None, STOPPED):
            wine("sc", "stop", SERVICE)
            wait_until(lambda: service_state(SERVICE) in (None, STOPPED), 15, what="stopped")
        reg_delete_key(PARAMS)
        wine("sc", "delete", SERVICE)
        wait_until(lambda: service_state(SERVICE) is None, 10, what="service entry deleted")
        assert not reg_key_exists(HKLM_SERVICES + "\\" + SERVICE), "service key left behind"

    def setUp(self):
        if service_state(SERVICE) not in (None, STOPPED):
            self.stop()
        reg_delete_key(PARAMS)
        self.tmp = tempfile.mkdtemp(prefix="quendar-", dir=TMP)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.log = EventLog()

    # --- helpers ---------------------------------------------------------------

    def configure(self, **values):
        """Writes the parameters: route names as given ("Route 0"), Debug, LogDir."""
        for name, data in values.items():
            reg_add(PARAMS, name.replace("_", " "), data)

    def start(self, expect=STARTED):
        """Starts the service and waits for its start-up to end with the
        given event ("started" or "no routes")."""
        # Wine starts the service again at once, even while the process of
        # the previous run may still be on its way out.
        code, out = wine("sc", "start", SERVICE)
        self.assertEqual(0, code, out)
        self.log.wait_for(expect, timeout=30)

    def stop(self, timeout=15):
        svcctl("stop", SERVICE)
        wait_state(SERVICE, STOPPED, timeout)

    def events(self, ident=None):
        return [e for e in self.log.events() if ident is None or e[1] == ident]

    def echo(self):
        server = EchoServer()
        self.addCleanup(server.close)
        return server

    # --- cases -----------------------------------------------------------------

    def test_route_relays_a_web_client_by_host_name(self):
        site = os.path.join(self.tmp, "site")
        os.mkdir(site)
        with open(os.path.join(site, "page.txt"), "w") as f:
            f.write("served through Pasarel\n")
        web_port, local = free_ports(2)
        web = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "http.server",
                "--bind",
                "127.0.0.1",
                str(web_port),
                "--directory",
                site,
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.addCleanup(web.wait)
        self.addCleanup(web.terminate)
        connect(web_port).close()

        self.configure(Route_0="%d localhost %d" % (local, web_port))
        self.start()
        self.assertEqual(RUNNING, service_state(SERVICE))
        p = subprocess.run(
            ["curl", "-s", "--max-time", "20", "http://127.0.0.1:%d/page.txt" % local],
            stdout=subprocess.PIPE,
            timeout=30,
        )
        self.assertEqual(b"served through Pasarel\n", p.stdout)
        self.stop()
        self.assertEqual(0, svcctl("query", SERVICE)["EXIT"])
        self.assertEqual(
            [
                ready(local, web_port),
                ("information", 100, STARTED),
                ("information", 100, STOPPED_TEXT),
            ],
            self.events(),
        )

    def test_pause_continue_and_interrogate(self):
        server = self.echo()
        local = free_port()
        self.configure(Route_0="%d 127.0.0.1 %d" % (local, server.port))
        self.start()
        # A pause is only reported: the routes keep relaying.
        self.assertEqual(PAUSED, svcctl("pause", SERVICE)["STATE"])
        self.log.wait_for(CANNOT_PAUSE)
        self.assertEqual(b"while paused", echo_through(local, b"while paused"))
        self.assertEqual(PAUSED, svcctl("interrogate", SERVICE)["STATE"])
        self.assertEqual(PAUSED, service_state(SERVICE))
        status = svcctl("continue", SERVICE)
        self.assertEqual((RUNNING, 0, 0), (status["STATE"], status["CHECKPOINT"], status["WAIT"]))
        status = svcctl("interrogate", SERVICE)
        self.assertEqual(RUNNING, status["STATE"])
        # Stop, pause and continue, and the system's shutdown (1 | 2 | 4). Only
        # the system sends a shutdown: from a controller it is refused (87),
        # as on Windows.
        self.assertEqual(7, status["ACCEPTS"])
        self.assertEqual({"ERROR": 87}, svcctl("control5", SERVICE))
        self.assertEqual(RUNNING, svcctl("control200", SERVICE)["STATE"])
        self.assertEqual(b"after continue", echo_through(local, b"after continue"))
        self.stop()
        self.assertEqual(
            [
                ("information", 100, STARTED),
                ("warning", 100, CANNOT_PAUSE),
                ("information", 100, STOPPED_TEXT),
            ],
            self.events(100),
        )

    def test_stop_with_open_connections(self):
        server = self.echo()
        local = free_port()
        self.configure(Route_0="%d 127.0.0.1 %d" % (local, server.port))
        self.start()
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for i in range(20):
            c = connect(local)
            c.sendall(b"client %02d" % i)
            self.assertEqual(b"client %02d" % i, recv_exact(c, 9))
            clients.append(c)

        watcher = subprocess.Popen(
            ["wine", exe("svcctl.exe"), "watch", SERVICE, "12000"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        self.addCleanup(watcher.kill)
        # The watcher prints the state it finds first: it is watching now.
        lines = [watcher.stdout.readline().decode("latin-1")]
        self.assertIn("STATE %d " % RUNNING, lines[0])
        first = svcctl("stop", SERVICE)
        self.assertEqual(
            (STOP_PENDING, 1, 3000), (first["STATE"], first["CHECKPOINT"], first["WAIT"])
        )
        began = time.monotonic()
        wait_state(SERVICE, STOPPED, timeout=15)
        # 20 polls of 250 ms at most, then the stopped report.
        self.assertLess(time.monotonic() - began, 10)
        lines += watcher.communicate(timeout=20)[0].decode("latin-1").split("\n")
        out = "".join(lines)
        seen = []
        for line in lines:
            words = line.split()
            if words and words[0] == "STATE":
                fields = {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}
                seen.append((fields["STATE"], fields["CHECKPOINT"]))
        pending = [cp for state, cp in seen if state == STOP_PENDING]
        self.assertTrue(pending, out)
        self.assertEqual(sorted(pending), pending, out)
        self.assertTrue(all(1 <= cp <= 21 for cp in pending), out)
        self.assertEqual(STOPPED, seen[-1][0], out)
        status = svcctl("query", SERVICE)
        self.assertEqual((0, 0), (status["EXIT"], status["SPECIFIC"]))
        # Every client sees its connection end.
        for c in clients:
            c.settimeout(10)
            try:
                self.assertEqual(b"", c.recv(16))
            except ConnectionResetError:
                pass
        self.assertEqual(("information", 100, STOPPED_TEXT), self.events()[-1])

    def test_a_burst_of_connections_is_relayed_whole(self):
        # 200 peers connect at the same moment: the listener hands them over
        # one by one, a few milliseconds each, so they must wait in the accept
        # queue rather than be dropped by it.
        server = self.echo()
        local = free_port()
        self.configure(Route_0="%d 127.0.0.1 %d" % (local, server.port))
        self.start()
        gate = threading.Event()
        failures = []

        def peer(i):
            gate.wait(10)
            try:
                message = b"burst %03d" % i
                self.assertEqual(message, echo_through(local, message, timeout=10))
            except Exception as e:  # noqa: BLE001 - every failure is counted
                failures.append((i, repr(e)))

        threads = [threading.Thread(target=peer, args=(i,)) for i in range(200)]
        for t in threads:
            t.start()
        gate.set()
        for t in threads:
            t.join(60)
        self.assertEqual([], failures)
        self.stop()

    def test_hostile_peers_reset_flood_and_vanished_peers(self):
        server = self.echo()
        local = free_port()
        self.configure(Route_0="%d 127.0.0.1 %d" % (local, server.port))
        self.start()
        # 1,000 peers that reset their connection before the listener takes
        # it: each of those accepts fails, and the next client must still be
        # served (the figure is the soak suite's; this checks it is served).
        for _ in range(1000):
            c = socket.socket()
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.connect(("127.0.0.1", local))
            c.close()
        began = time.monotonic()
        self.assertEqual(b"after the flood", echo_through(local, b"after the flood"))
        print("echo after 1,000 resets: %.3f s" % (time.monotonic() - began))

        # Keepalive on both sockets of a relayed connection, so that a peer
        # that vanishes without a close gives its slot back: an idle socket
        # with keepalive has its keepalive timer (2) running in /proc/net/tcp.
        c = connect(local)
        self.addCleanup(c.close)
        c.sendall(b"idle")
        self.assertEqual(b"idle", recv_exact(c, 4))
        peer_port = c.getsockname()[1]

        def timers():
            found = {}
            with open("/proc/net/tcp") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    lport = int(fields[1].split(":")[1], 16)
                    rport = int(fields[2].split(":")[1], 16)
                    timer = int(fields[5].split(":")[0], 16)
                    if (lport, rport) == (local, peer_port):
                        found["accepted"] = timer
                    elif rport == server.port and fields[3] == "01":
                        found.setdefault("to destination", []).append(timer)
            return found

        wait_until(lambda: "accepted" in timers(), 5, what="the relay's sockets")
        found = timers()
        self.assertEqual(2, found["accepted"], found)
        self.assertEqual([2], found["to destination"], found)
        self.stop()

    def test_no_listening_route_stops_as_a_failure(self):
        # A route out of range, and one whose port is taken: nothing listens.
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        taken = holder.getsockname()[1]
        self.configure(
            Route_40="%d 127.0.0.1 80" % free_port(), Route_0="%d 127.0.0.1 80" % taken, Debug="1"
        )
        self.start(expect=NO_ROUTES)
        wait_state(SERVICE, STOPPED, timeout=15)
        # ERROR_SERVICE_SPECIFIC_ERROR, and the service's own code 100.
        status = svcctl("query", SERVICE)
        self.assertEqual(
            (STOPPED, 1066, 100), (status["STATE"], status["EXIT"], status["SPECIFIC"])
        )
        code, out = wine("sc", "query", SERVICE)
        self.assertEqual(0, code, out)
        lines = [" ".join(l.split()) for l in out.splitlines()]
        self.assertIn("WIN32_EXIT_CODE : 1066 (0x42a)", lines, out)
        self.assertIn("SERVICE_EXIT_CODE : 100 (0x64)", lines, out)
        self.assertEqual(("error", 100, NO_ROUTES), self.events()[-1])

    def test_route_values_and_their_failures(self):
        server = self.echo()
        ports = free_ports(13)
        other = ports.pop()
        too_long = "%d 127.0.0.1 %d " % (ports[8], server.port) + "x" * 250
        self.configure(
            **{
                "Route_0": "%d no-such-host.pasarel.invalid 80" % ports[0],
                "Route_1": "%d 127.0.0.1" % ports[1],
                "Route_2": "%d 300.1.1.1 80" % ports[2],
                "Route_3": "70000 127.0.0.1 %d" % server.port,
                "Route_4": "%d 2130706433 %d" % (ports[4], server.port),
                "Route_5": "%d 127.0.0.1 %d" % (ports[5], server.port),
                # Both name forms: the one with the space wins.
                "Route_6": "%d 127.0.0.1 %d" % (ports[6], server.port),
                "Route6": "%d 127.0.0.1 %d" % (ports[7], server.port),
                # More than 259 bytes counts as absent; the other form is then read.
                "Route_8": too_long,
                "Route8": "%d 127.0.0.1 %d" % (ports[9], server.port),
                "Route39": "%d 127.0.0.1 %d" % (ports[10], server.port),
                "Route 40": "%d 127.0.0.1 %d" % (ports[11], server.port),
                # Two routes on one local port: the second cannot bind.
                "Route_9": "%d 127.0.0.1 %d" % (ports[5], other),
            }
        )
        self.start()
        route_events = self.events(101)
        self.assertEqual(
            [
                (
                    "error",
                    101,
                    "The Pasarel Service couldn't resolve no-such-host.pasarel.invalid "
                    "IP address. This relay cannot be done.",
                ),
                cannot_read(1, "%d 127.0.0.1" % ports[1]),
                cannot_read(2, "%d 300.1.1.1 80" % ports[2]),
                cannot_read(3, "70000 127.0.0.1 %d" % server.port),
                cannot_read(4, "%d 2130706433 %d" % (ports[4], server.port)),
                ready(ports[5], server.port),
                ready(ports[6], server.port),
                ready(ports[9], server.port),
                (
                    "error",
                    101,
                    "The Pasarel Service couldn't bound port %d to relay to 127.0.0.1:%d"
                    % (ports[5], other),
                ),
                ready(ports[10], server.port),
            ],
            route_events,
        )
        for port in (ports[5], ports[6], ports[9], ports[10]):
            self.assertEqual(b"ok %d" % port, echo_through(port, b"ok %d" % port))
        for port in (ports[7], ports[8], ports[11]):
            with self.assertRaises(OSError):
                connect(port, timeout=0.3).close()
        self.stop()

    def test_debug_switch_and_log_directory(self):
        server = self.echo()
        cases = [("  -3", True), ("7x", True), ("0", False), ("yes", False), ("", False)]
        for number, (debug, traced) in enumerate(cases):
            with self.subTest(debug=debug):
                logdir = os.path.join(self.tmp, "logs%d" % number)
                local = free_port()
                self.log = EventLog()
                # A trailing backslash: the directory is created and used.
                self.configure(
                    Route_0="%d 127.0.0.1 %d" % (local, server.port),
                    Debug=debug,
                    LogDir=winpath(logdir) + "\\",
                )
                self.start()
                self.assertEqual(b"traced?", echo_through(local, b"traced?"))
                self.stop()
                self.assertTrue(os.path.isdir(logdir))
                logs = glob.glob(os.path.join(logdir, "CO*.LOG"))
                self.assertEqual(1, len(logs), os.listdir(logdir))
                with open(logs[0]) as f:
                    self.assertIn("Connection from 127.0.0.1:", f.read())
                traces = glob.glob(os.path.join(logdir, "RL*.log"))
                self.assertEqual(traced, bool(traces), os.listdir(logdir))
                reg_delete_key(PARAMS)

    def test_default_log_directory_below_system_directory(self):
        server = self.echo()
        default = system32_files("Pasarellogs")
        shutil.rmtree(default, ignore_errors=True)
        local = free_port()
        # A LogDir of more than 259 bytes counts as absent: the default is used.
        self.configure(Route_0="%d 127.0.0.1 %d" % (local, server.port), LogDir="C:\\" + "d" * 300)
        self.start()
        self.assertEqual(b"default", echo_through(local, b"default"))
        self.stop()
        logs = glob.glob(os.path.join(default, "CO*.LOG"))
        self.assertEqual(1, len(logs), os.listdir(os.path.dirname(default)))

    def test_drive_root_log_directory_keeps_its_backslash(self):
        server = self.echo()
        local = free_port()

        def remove_logs():
            for old in glob.glob(drive_c("CO*.LOG")) + glob.glob(drive_c("RL*.log")):
                os.remove(old)

        remove_logs()
        self.addCleanup(remove_logs)
        # Traced too: a trace file's path puts its own backslash after "C:\".
        self.configure(Route_0="%d 127.0.0.1 %d" % (local, server.port), LogDir="C:\\", Debug="1")
        self.start()
        self.assertEqual(b"root", echo_through(local, b"root"))
        self.stop()
        self.assertEqual(1, len(glob.glob(drive_c("CO*.LOG"))))
        self.assertEqual(1, len(glob.glob(drive_c("RL*.log"))))

    def test_outside_the_service_manager_ends_at_once_with_1(self):
        # The dispatcher refuses a program that the Service Control Manager
        # did not start: no route is started and the exit status is 1.
        local = free_port()
        self.configure(Route_0="%d 127.0.0.1 %d" % (local, free_port()))
        code, _ = wine(exe("Quendar.exe"), timeout=30)
        self.assertEqual(1, code)
        with self.assertRaises(OSError):
            connect(local, timeout=0.3).close()
        self.assertEqual([], self.events())


if __name__ == "__main__":
    unittest.main()
