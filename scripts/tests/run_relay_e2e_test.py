"""scripts/run-relay.sh end to end, as a new user runs it: from a shell with a
login's soft limit of 1,024 open files, into a home of its own (its own Wine
prefix and session), with the build that this test run already made.

The steps run in order on one installation, as a user would go on: a good
install that relays 600 simultaneous connections, route texts the service
would refuse (nothing changes), a start with a route that cannot listen (the
script says so with that start's events), status, and removal.
"""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from pasarel_wine import fd_count, wineserver_pid
from winetest import BIN, TMP, EchoServer, connect, echo_through, free_ports, recv_exact, wait_until

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "run-relay.sh")
CONNECTIONS = 600


def ready(local, dest_port):
    return (
        "The Pasarel Service is ready to get data from local port %d and relay to "
        "127.0.0.1:%d" % (local, dest_port)
    )


class RunRelay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="run-relay-", dir=TMP)
        cls.prefix = os.path.join(cls.home, "wineprefix")
        cls.echo = EchoServer()
        cls.p1, cls.p2, cls.taken = free_ports(3)
        cls.routes = [
            "%d 127.0.0.1 %d" % (cls.p1, cls.echo.port),
            "%d localhost %d" % (cls.p2, cls.echo.port),
        ]

    @classmethod
    def tearDownClass(cls):
        if os.path.exists(cls.prefix):
            subprocess.run(
                ["wineserver", "-k"],
                env=dict(os.environ, WINEPREFIX=cls.prefix),
                stderr=subprocess.DEVNULL,
            )
        cls.echo.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def run_relay(cls, *args, timeout=120):
        """Runs the script as a login shell would start it; (status, all output)."""
        env = dict(
            os.environ,
            PASAREL_HOME=cls.home,
            PASAREL_NO_CONSOLE="1",
            PASAREL_BUILD_DIR=os.path.dirname(os.path.abspath(BIN)),
        )
        for name in ("WINEPREFIX", "PASAREL_WINEPREFIX"):
            env.pop(name, None)
        p = subprocess.run(
            ["bash", "-c", 'ulimit -Sn 1024 && exec bash "$0" "$@"', SCRIPT] + list(args),
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=timeout,
        )
        return p.returncode, p.stdout.decode("latin-1")

    def events_log(self):
        with open(os.path.join(self.home, "events.log"), "rb") as f:
            return f.read().decode("latin-1")

    def test_1_good_install_relays_600_simultaneous_connections(self):
        code, out = self.run_relay(*self.routes)
        self.assertEqual(0, code, out)
        self.assertIn("Pasarel is relaying:", out)
        self.assertIn(ready(self.p2, self.echo.port), out)
        self.assertEqual(b"by name", echo_through(self.p2, b"by name"))

        # Every connection is open at once before any byte moves; then each
        # gets its own bytes back.
        deadline = time.monotonic() + 120
        clients = []
        try:
            for _ in range(CONNECTIONS):
                self.assertLess(time.monotonic(), deadline, "%d connected" % len(clients))
                clients.append(connect(self.p1, timeout=10))
            for i, c in enumerate(clients):
                c.sendall(b"conn %03d" % i)
            failed = []
            for i, c in enumerate(clients):
                self.assertLess(time.monotonic(), deadline, "%d echoed" % i)
                try:
                    got = recv_exact(c, 8, timeout=10)
                except OSError as e:
                    got = repr(e)
                if got != b"conn %03d" % i:
                    failed.append((i, got))
            self.assertEqual([], failed, "%d of %d failed" % (len(failed), CONNECTIONS))
            # A figure for the open-file need (scripts/wine-env.sh), not a check.
            server = wineserver_pid(self.prefix)
            if server:
                print(
                    "wineserver open files with %d connections relayed: %d"
                    % (CONNECTIONS, fd_count(server)),
                    flush=True,
                )
        finally:
            for c in clients:
                c.close()

    def test_2_route_texts_the_service_would_refuse_change_nothing(self):
        good = self.routes[0]
        cases = [
            (["notaroute"], 0, "three fields"),
            (["%d 127.0.0.1" % self.taken], 0, "three fields"),
            (["%d 127.0.0.1 80 extra" % self.taken], 0, "three fields"),
            (["0 127.0.0.1 80"], 0, "local port"),
            (["x 127.0.0.1 80"], 0, "local port"),
            (["%d 127.0.0.1 70000" % self.taken], 0, "destination port"),
            (["%d 300.1.1.1 80" % self.taken], 0, "host"),
            (["%d 2130706433 80" % self.taken], 0, "host"),
            ([good, "notaroute"], 1, "three fields"),
            ([good, "%d localhost 80" % self.p1], 1, "route 0's too"),
        ]
        log_size = os.path.getsize(os.path.join(self.home, "events.log"))
        for routes, number, why in cases:
            with self.subTest(routes=routes):
                code, out = self.run_relay(*routes)
                self.assertEqual(2, code, out)
                self.assertIn('Route %d "%s"' % (number, routes[number]), out)
                self.assertIn(why, out)
                self.assertIn("Nothing was changed", out)
        # The service was not even asked anything: no event, and it relays.
        self.assertEqual(log_size, os.path.getsize(os.path.join(self.home, "events.log")))
        self.assertEqual(b"still here", echo_through(self.p1, b"still here"))

    def test_3_status_shows_state_routes_and_latest_events(self):
        code, out = self.run_relay("status")
        self.assertEqual(0, code, out)
        self.assertIn("Pasarelsvc: RUNNING", out)
        self.assertRegex(out, r"Route 0: +%s\n" % re.escape(self.routes[0]))
        self.assertRegex(out, r"Route 1: +%s\n" % re.escape(self.routes[1]))
        self.assertIn(ready(self.p1, self.echo.port), out)

    def test_4_a_route_that_cannot_listen_fails_with_that_starts_events(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", self.taken))
        holder.listen(8)
        self.addCleanup(holder.close)
        blocked = "%d 127.0.0.1 %d" % (self.taken, self.echo.port)
        bind_error = "The Pasarel Service couldn't bound port %d to relay to 127.0.0.1:%d" % (
            self.taken,
            self.echo.port,
        )

        # One good route and one whose port another program holds: the
        # service runs and the held port answers, but the start was not
        # what was asked.
        code, out = self.run_relay(self.routes[0], blocked)
        self.assertEqual(1, code, out)
        self.assertIn("did not start as asked", out)
        self.assertIn(bind_error, out)
        self.assertNotIn("Pasarel is relaying", out)
        # Only this start's events: the earlier installation started by
        # itself when the session booted and reported route 1 ready, in the
        # same log.
        self.assertIn(ready(self.p2, self.echo.port), self.events_log())
        self.assertNotIn(ready(self.p2, self.echo.port), out)

        # Its only route cannot listen: the service stops at once.
        code, out = self.run_relay(blocked)
        self.assertEqual(1, code, out)
        self.assertIn("the service is STOPPED, not RUNNING", out)
        self.assertIn(bind_error, out)
        self.assertIn("There is no routes to relay. The Service is stopped", out)

        code, out = self.run_relay("status")
        self.assertEqual(3, code, out)
        self.assertIn("Pasarelsvc: STOPPED", out)
        self.assertRegex(out, r"Route 0: +%s\n" % re.escape(blocked))
        self.assertNotIn("Route 1:", out)

    def test_5_remove_ends_the_service_and_the_session(self):
        code, out = self.run_relay("remove")
        self.assertEqual(0, code, out)
        wait_until(lambda: wineserver_pid(self.prefix) is None, 10, what="session ended")
        code, out = self.run_relay("status")
        self.assertEqual(3, code, out)
        self.assertIn("Pasarelsvc: not installed", out)
        self.assertIsNone(wineserver_pid(self.prefix))


if __name__ == "__main__":
    unittest.main()
