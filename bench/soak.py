#!/usr/bin/env python3
"""Soak and fault suite: Quendar as the running service "Pasarelsvc" under Wine.

    python3 bench/soak.py            # full form, about 4 minutes
    python3 bench/soak.py --short    # scaled down, under 2 minutes (part of scripts/test.sh)

The relay is started the way users start it, with scripts/run-relay.sh (PASAREL_HOME in a
temporary folder, PASAREL_NO_CONSOLE=1, routes as arguments, --debug for the trace scenario) and
with the soft open-file limit of a login (1,024): whatever the service needs beyond that must
come from run-relay.sh itself. Everything runs on loopback inside a private network namespace.

Scenarios (full form; the short form scales the counts down):
  1 sequential  10,000 connections, each echoes a random payload compared by hash
  2 refused     3,000 connections to a route whose destination has no listener
  3 resets      3,000 resets (SO_LINGER {1,0}): after the relay accepted, after an echo,
                in the middle of a send
  4 flood       1,000 connections reset before the relay accepts them, then one echo:
                its time (target: within 1 s)
  5 non-readers 30 peers send 1 MiB into an echo route and never read: CPU of Quendar plus
                the wineserver (target under 0.1 core) and another route's 1-byte round
                trip, median and p99 (target within 1.5x of idle)
  6 at-once     700 at once: 600 held, the rest closed at once; once the 600 are closed
                and the reaper has passed, the others are served
  7 debug       --debug, 600 connections open at once: one trace file each, and every
                connection-log line
  8 stop        run-relay.sh stop with 600 open: its time; the service ends stopped
  9 cycles      20 net start / echo / net stop cycles

For each: bytes lost, failures, and Quendar's Windows threads and handles (bench/procstat.cpp
under the same Wine), the wineserver's descriptors and Quendar's resident memory, before, at
peak and after the next reaper pass. Ends with 1 when anything failed.
"""
import argparse
import collections
import fcntl
import glob
import hashlib
import os
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import pasarel_wine  # noqa: E402
from bench import start_backend  # noqa: E402
from pasarel_wine import (  # noqa: E402
    RUNNING,
    STOPPED,
    command_line,
    cpu_seconds,
    fd_count,
    find_processes,
    state_name,
    status_kib,
    task_count,
)

SVC = "Pasarelsvc"
BACKEND_PORT = 17200  # echo backend (bench/loadgen.cpp: first byte 'E', then echo)
ECHO_PORT = 17201  # route to the backend
REFUSED_PORT = 17202  # route to a port nobody listens on
LAT_PORT = 17203  # a second route to the backend, for latency under load
DEAD_PORT = 17299
ROUTES = [
    "%d 127.0.0.1 %d" % (ECHO_PORT, BACKEND_PORT),
    "%d 127.0.0.1 %d" % (REFUSED_PORT, DEAD_PORT),
    "%d 127.0.0.1 %d" % (LAT_PORT, BACKEND_PORT),
]
LOGIN_NOFILE = 1024  # the soft open-file limit a login shell has
REAPER_S = 5.2

# The short form runs in the test command, on a machine that may be busy with
# other work, where timings move a lot from run to run (round trips of a tenth
# of a millisecond by half their length). So it checks what must always hold
# (bytes, failures, states, resources back to baseline) and reports the timing
# targets (the echo after the flood, the CPU and round trips with peers that
# do not read, how fast turned-away peers are closed) without failing on them;
# the full form holds them (Result.missed_target).

# How far "after" may lie above "before" once the reaper has passed. A fresh
# service holds five ready relay threads that its first connections use up and
# that are not replaced, so "after" is often below "before"; only growth counts.
#  - threads: none. Every relay thread is ended at the reaper pass.
#  - handles: 4, a little more than one connection's worth (thread, two sockets,
#    an event). Winsock keeps a few internal handles that come and go.
#  - wineserver descriptors: 8: each Wine process alive at that moment (procstat
#    itself, a "sc query") holds a few in the server for a moment.
#  - resident memory: 8 MiB, plus 32 KiB for each thread the scenario's peak
#    had above "before". Freed stacks go back at once, but the heap keeps what
#    the busiest moment took (measured: 15 MiB after a first peak of 500
#    threads, about 30 KiB each) and uses it again: a later peak of the same
#    size adds nothing. Growth per connection shows beyond that.
TOLERANCE = dict(threads=0, handles=4, fds=8, rss=8 * 1024, tasks=0)
RSS_PER_PEAK_THREAD = 32


def allowed(k, before, peak):
    """How far `after` may lie above `before` for figure k."""
    extra = 0
    if k == "rss" and peak.get("threads") is not None and before.get("threads") is not None:
        extra = RSS_PER_PEAK_THREAD * max(0, peak["threads"] - before["threads"])
    return TOLERANCE[k] + extra


METRICS = ("threads", "handles", "fds", "rss")


def log(msg):
    print(msg, flush=True)


def login_limit():
    """preexec_fn: the child gets a login's soft open-file limit."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(LOGIN_NOFILE, hard), hard))


def queued(s):
    """(bytes received and not read, bytes not yet taken by the peer) of a socket."""
    out = []
    for req in (termios.FIONREAD, termios.TIOCOUTQ):
        try:
            out.append(struct.unpack("i", fcntl.ioctl(s, req, b"\0\0\0\0"))[0])
        except OSError:
            out.append(-1)
    return tuple(out)


def reset_close(s):
    """Closes with SO_LINGER {1,0}: the peer gets a reset, not a FIN."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def recv_exact(s, n):
    data = bytearray()
    while len(data) < n:
        chunk = s.recv(min(n - len(data), 1 << 16))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def echo(port, payload=b"0123456789abcdef", timeout=10.0):
    """One connection, one echo; returns the bytes that came back (b"" on any failure)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"E" + payload)
            return recv_exact(s, len(payload))
    except OSError:
        return b""


def wait_echo(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if echo(port, timeout=5.0) == b"0123456789abcdef":
            return True
        time.sleep(0.1)
    return False


def round_trips(port, n, timeout=10.0):
    """n 1-byte round trips on one connection: (median, p99) in ms, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"E")
            times = []
            for _ in range(n):
                t0 = time.perf_counter()
                s.sendall(b"x")
                if s.recv(1) != b"x":
                    return None
                times.append((time.perf_counter() - t0) * 1000)
    except OSError:
        return None
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, len(times) * 99 // 100)]


class Relay:
    """The service as users run it: scripts/run-relay.sh in PASAREL_HOME."""

    def __init__(self, tmp, build):
        self.home = os.path.join(tmp, "home")
        self.prefix = os.path.join(self.home, "wineprefix")
        self.logdir = os.path.join(self.home, "logs")
        self.procstat = os.path.join(build, "bin", "procstat.exe")
        self.runlog = os.path.join(tmp, "run-relay.log")
        self.env = pasarel_wine.session_env(self.prefix)
        self.env.update(PASAREL_HOME=self.home, PASAREL_NO_CONSOLE="1")
        self.env.pop("PASAREL_WINEPREFIX", None)
        self.quendar = None
        self.server = None
        # A copy of a ready prefix saves the 15 s of a first Wine boot; the
        # template is the one scripts/wine-tests.sh keeps, made here if missing.
        os.makedirs(self.home)
        if not pasarel_wine.make_prefix(self.env, build, preexec_fn=login_limit):
            raise RuntimeError("no Wine prefix at %s" % self.prefix)

    def script(self, *args, timeout=300):
        """Runs run-relay.sh with a login's open-file limit; returns (status, seconds)."""
        t0 = time.monotonic()
        with open(self.runlog, "ab") as out:
            out.write(("\n$ run-relay.sh %s\n" % " ".join(args)).encode())
            out.flush()
            # A group of its own, so that a script that overstays is ended
            # with every command it started, not only its shell.
            p = subprocess.Popen(
                ["bash", os.path.join(ROOT, "scripts", "run-relay.sh")] + list(args),
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                preexec_fn=login_limit,
                start_new_session=True,
            )
            try:
                status = p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                status = "timeout"
        return status, time.monotonic() - t0

    def wine(self, *args, timeout=60):
        """Runs `wine ARGS...` with a login's open-file limit; (status, output),
        (-1, "") when it overstays."""
        try:
            return pasarel_wine.wine(
                *args, input=b"", env=self.env, preexec_fn=login_limit, timeout=timeout
            )
        except subprocess.TimeoutExpired:
            return -1, ""

    def start(self, debug=False):
        """Starts the relay with run-relay.sh, as users do; returns (seconds it
        took, None), or (None, why not) when it does not run and echo."""
        status, seconds = self.script(*((["--debug"] if debug else []) + ROUTES))
        if status != 0:
            return None, "run-relay.sh ended with %s; see the tail of its output:\n%s" % (
                status,
                self.tail(),
            )
        if not self.find():
            return None, "no Quendar.exe or wineserver process for %s" % self.prefix
        if not wait_echo(ECHO_PORT):
            return None, "the relay does not echo on port %d" % ECHO_PORT
        return seconds, None

    def tail(self, lines=25):
        try:
            return "".join(open(self.runlog, errors="replace").readlines()[-lines:])
        except OSError:
            return ""

    def find(self, timeout=10.0):
        """Finds the running Quendar.exe and the session's wineserver; returns
        whether both run."""

        def found():
            q = find_processes(r"Quendar\.exe", self.prefix)
            s = pasarel_wine.wineserver_pid(self.prefix)
            return (max(q), s) if q and s else None

        pids = pasarel_wine.poll(found, timeout, interval=0.1)
        if pids:
            self.quendar, self.server = pids
        return bool(pids)

    def server_alive(self):
        return self.server is not None and os.path.exists("/proc/%d" % self.server)

    def server_messages(self, lines=10):
        """The last lines the wineserver wrote (scripts/wine-env.sh keeps its stderr)."""
        try:
            with open(os.path.join(self.home, "events.log.wineserver"), errors="replace") as f:
                return "".join(f.readlines()[-lines:]).strip()
        except OSError:
            return ""

    def processes(self):
        """Pids of the processes that run for this prefix: Wine's and its programs."""
        return [p for p in find_processes(r".", self.prefix) if p != os.getpid()]

    def end_session(self, timeout=10.0):
        """Once `run-relay.sh remove` has ended the session: waits (bounded) until
        nothing runs for this prefix any more, then kills what still does, by pid.
        Returns the command lines of what had to be killed."""
        deadline = time.monotonic() + timeout
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.1)
        killed = []
        for pid in self.processes():
            cmd = command_line(pid)
            try:
                os.kill(pid, signal.SIGKILL)
                killed.append("%d %s" % (pid, cmd))
            except OSError:
                pass
        return killed

    def state(self):
        code, out = self.wine("sc", "query", SVC)
        status = pasarel_wine.sc_status(out) if code == 0 else None
        return status[0] if status else None

    def wait_state(self, state, timeout=15.0):
        return pasarel_wine.poll(lambda: self.state() == state, timeout, interval=0.1)

    def windows_counts(self):
        """(threads, handles) of Quendar.exe from procstat, or (None, None)."""
        # Bounded: a wineserver out of descriptors leaves a new Wine process hanging.
        code, out = self.wine(self.procstat, "Quendar.exe", timeout=5)
        m = re.search(r"threads=(\d+) handles=(\d+)", out)
        return (int(m.group(1)), int(m.group(2))) if m else (None, None)

    def unix_counts(self):
        return dict(
            fds=fd_count(self.server) if self.server else None,
            rss=status_kib(self.quendar) if self.quendar else None,
            tasks=task_count(self.quendar) if self.quendar else None,
        )

    def wait_reaped(self, before, timeout=2 * REAPER_S + 2):
        """Waits (cheaply: /proc only) until Quendar has no more threads than in
        `before`; returns whether it got there. Two reaper passes at most: on a
        busy machine the relay threads of hundreds of connections closed at once
        take a second or two to see their close, and a pass that comes in
        between frees only the ones that had ended (measured: 1 of 600 at the
        pass 1.9 s after the close, the others at the next, 7.1 s after)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            tasks = task_count(self.quendar)
            if tasks is None or before.get("tasks") is None or tasks <= before["tasks"]:
                return True
            time.sleep(0.1)
        return False

    def snapshot(self):
        threads, handles = self.windows_counts()
        snap = dict(threads=threads, handles=handles)
        snap.update(self.unix_counts())
        return snap

    def cpu(self):
        """(Quendar's, the wineserver's) processor seconds so far."""
        return cpu_seconds(self.quendar), cpu_seconds(self.server)

    def log_size(self):
        """Size of today's connection log (the newest)."""
        names = sorted(glob.glob(os.path.join(self.logdir, "CO*.LOG")))
        return os.path.getsize(names[-1]) if names else 0

    def logged(self, port, after):
        """Whether today's connection log has, past offset `after`, the line of a peer on `port`."""
        names = sorted(glob.glob(os.path.join(self.logdir, "CO*.LOG")))
        if not names:
            return False
        with open(names[-1], "rb") as f:
            f.seek(after)
            return (b"from 127.0.0.1:%d to" % port) in f.read()

    def log_lines(self):
        n = 0
        for p in glob.glob(os.path.join(self.logdir, "CO*.LOG")):
            with open(p, "rb") as f:
                n += f.read().count(b"\n")
        return n

    def trace_files(self):
        return set(glob.glob(os.path.join(self.logdir, "RL*.log")))


class Sampler:
    """Peaks of every figure while a scenario runs: the wineserver's descriptors and
    Quendar's memory every 0.1 s, threads and handles (a Wine process each time) about
    once a second unless paused (they would disturb a CPU or timing window)."""

    def __init__(self, relay):
        self.relay = relay
        self.peak = {}
        self.windows = threading.Event()
        self.windows.set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def add(self, snap):
        for k, v in snap.items():
            if v is not None:
                self.peak[k] = max(self.peak.get(k, v), v)

    def run(self):
        last = 0.0
        while not self.done.is_set():
            self.add(self.relay.unix_counts())
            if self.windows.is_set() and time.monotonic() - last > 1.0:
                t, h = self.relay.windows_counts()
                self.add(dict(threads=t, handles=h))
                last = time.monotonic()
            self.done.wait(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *a):
        self.done.set()
        self.thread.join()


class Result:
    """What one scenario found. `gate`: whether a missed timing target fails it."""

    def __init__(self, number, name, gate):
        self.number, self.name, self.gate = number, name, gate
        self.lost = 0
        self.failures = 0
        self.before, self.peak, self.after = {}, {}, {}
        self.figure = ""
        self.problems = []
        self.notes = []

    def fail(self, text):
        self.problems.append(text)

    def missed_target(self, text):
        """A timing target that was not met: a failure in the full form, a
        note in the figure of the short form."""
        if self.gate:
            self.fail(text)
        else:
            self.notes.append("target missed, reported only: " + text)

    @property
    def ok(self):
        return not self.problems and self.lost == 0 and self.failures == 0


def settle(relay, before, peak, result, timeout=2 * REAPER_S + 2):
    """Waits for the reaper (two passes at most) until every figure is back within its
    tolerance of `before`; records the figures then as `after`."""
    deadline = time.monotonic() + timeout

    def near(snap, keys):
        return all(
            snap[k] is None
            or before.get(k) is None
            or snap[k] <= before[k] + allowed(k, before, peak)
            for k in keys
        )

    while True:
        if near(relay.unix_counts(), ("fds", "rss", "tasks")) or time.monotonic() > deadline:
            snap = relay.snapshot()
            if near(snap, METRICS) or time.monotonic() > deadline:
                break
        time.sleep(0.1)
    result.after = snap
    for k in METRICS:
        if not near(snap, (k,)):
            result.fail(
                "%s after %d > before %d + %d" % (k, snap[k], before[k], allowed(k, before, peak))
            )


def measured(relay, result, body, reap=True):
    """Runs body() between a before snapshot, peak sampling and (reap) an after snapshot."""
    result.before = relay.snapshot()
    with Sampler(relay) as sampler:
        sampler.add(result.before)
        body(sampler)
        sampler.add(relay.snapshot())
    result.peak = sampler.peak
    if reap:
        settle(relay, result.before, result.peak, result)


# ----------------------------------------------------------------- scenarios


def s_sequential(relay, r, n):
    rng = random.Random(20240501)
    corrupt = [0]

    def body(sampler):
        deadline = time.monotonic() + 20 + n * 0.05
        t0 = time.monotonic()
        done = 0
        for i in range(n):
            if time.monotonic() > deadline:
                r.fail("ran out of time after %d connections" % i)
                r.failures += n - i
                break
            size = rng.randint(1, 4096)
            payload = rng.randbytes(size)
            back = echo(ECHO_PORT, payload, timeout=20.0)
            if hashlib.sha256(back).digest() != hashlib.sha256(payload).digest():
                r.failures += 1
                r.lost += size - min(size, len(back))
                corrupt[0] += sum(a != b for a, b in zip(back, payload))
            done += 1
        secs = time.monotonic() - t0
        r.figure = "%d echoes in %.1f s (%.0f/s), %d bytes corrupted" % (
            done,
            secs,
            done / secs,
            corrupt[0],
        )
        if corrupt[0]:
            r.fail("%d bytes came back changed" % corrupt[0])

    measured(relay, r, body)


def open_many(port, n, tag_base, deadline, window=None, on_open=None, conn_timeout=15.0):
    """Connects n clients at once (at most `window` in flight when given); each sends
    'E' and a 9-byte tag and waits for its echo. Returns (held sockets, closes, failures,
    lost bytes): a connection closed before its echo is a close (with its time); one
    with neither within conn_timeout is a failure."""
    sel = selectors.DefaultSelector()
    held, closes = [], []
    failures = lost = 0
    started = 0
    pending = {}

    def launch():
        nonlocal started, failures
        s = socket.socket()
        s.setblocking(False)
        tag = b"%09d" % (tag_base + started)
        started += 1
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, 115):  # EINPROGRESS
            failures += 1
            s.close()
            return
        pending[s] = [tag, b"", time.monotonic(), False]
        sel.register(s, selectors.EVENT_WRITE)

    while (started < n or pending) and time.monotonic() < deadline:
        while started < n and (window is None or len(pending) < window):
            launch()
        now = time.monotonic()
        for s in [s for s, st in pending.items() if now - st[2] > conn_timeout]:
            sel.unregister(s)
            del pending[s]
            failures += 1
            s.close()
        for key, ev in sel.select(timeout=0.2):
            s = key.fileobj
            st = pending[s]
            if not st[3]:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    failures += 1
                    sel.unregister(s)
                    del pending[s]
                    s.close()
                    continue
                try:
                    s.send(b"E" + st[0])
                except OSError:
                    pass
                st[3] = True
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                chunk = s.recv(64)
            except OSError:
                chunk = b""
            if chunk:
                st[1] += chunk
                if len(st[1]) < len(st[0]):
                    continue
                sel.unregister(s)
                del pending[s]
                if st[1] != st[0]:
                    failures += 1
                    lost += len(st[0])
                    s.close()
                else:
                    held.append(s)
                    if on_open:
                        on_open(s)
            else:
                sel.unregister(s)
                del pending[s]
                if st[1]:  # part of an echo, then closed
                    failures += 1
                    lost += len(st[0]) - len(st[1])
                closes.append(time.monotonic() - st[2])
                s.close()
    failures += len(pending) + (n - started)
    for s in pending:
        s.close()
    sel.close()
    return held, closes, failures, lost


def wait_closed(socks, give_up):
    """Waits until every socket sees its peer's close or give_up() is true; returns the
    seconds taken for each (None for those still open) and closes them."""
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    times = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    left = len(socks)
    while left and not give_up():
        for key, ev in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                times[s] = time.monotonic() - t0
                sel.unregister(s)
                left -= 1
    sel.close()
    out = [times.get(s) for s in socks]
    for s in socks:
        s.close()
    return out


def s_refused(relay, r, n, window):
    def body(sampler):
        t0 = time.monotonic()
        held, closes, failures, lost = open_many(
            REFUSED_PORT, n, 0, time.monotonic() + 30 + n * 0.02, window=window
        )
        r.failures += failures + len(held)
        if held:
            r.fail("%d connections to the refused destination were echoed" % len(held))
            for s in held:
                s.close()
        secs = time.monotonic() - t0
        if closes:
            r.figure = "%d closed by the relay in %.1f s; each after median %.2f s, max %.2f s" % (
                len(closes),
                secs,
                statistics.median(closes),
                max(closes),
            )
        if not wait_echo(ECHO_PORT, timeout=10):
            r.failures += 1
            r.fail("no echo after the refused connections")

    measured(relay, r, body)


def s_resets(relay, r, n):
    kinds = {"accepted": 0, "echoed": 0, "sending": 0}

    def one(i):
        kind = ("accepted", "echoed", "sending")[i % 3]
        size = relay.log_size() if kind == "accepted" else 0
        try:
            s = socket.create_connection(("127.0.0.1", ECHO_PORT), timeout=10)
        except OSError:
            r.failures += 1
            return
        try:
            if kind == "accepted":
                # Reset once the relay has taken the connection: its log line is there.
                s.sendall(b"E")
                port = s.getsockname()[1]
                limit = time.monotonic() + 5
                while not relay.logged(port, size):
                    if time.monotonic() > limit:
                        r.failures += 1
                        r.fail("no connection-log line within 5 s")
                        break
                    time.sleep(0.001)
            elif kind == "echoed":
                payload = os.urandom(512)
                s.sendall(b"E" + payload)
                back = recv_exact(s, len(payload))
                if back != payload:
                    r.failures += 1
                    r.lost += len(payload) - len(back)
            else:
                s.sendall(b"E" + b"s" * 65536)
        except OSError:
            r.failures += 1
        kinds[kind] += 1
        reset_close(s)

    def body(sampler):
        deadline = time.monotonic() + 60 + n * 0.1
        t0 = time.monotonic()
        for i in range(n):
            if time.monotonic() > deadline:
                r.failures += n - i
                r.fail("ran out of time after %d resets" % i)
                break
            one(i)
        secs = time.monotonic() - t0
        ok = wait_echo(ECHO_PORT, timeout=10)
        if not ok:
            r.failures += 1
            r.fail("no echo after the resets")
        r.figure = (
            "%d after accept, %d after an echo, %d while sending, in %.1f s; echo after: %s"
            % (kinds["accepted"], kinds["echoed"], kinds["sending"], secs, "yes" if ok else "NO")
        )

    measured(relay, r, body)


def s_flood(relay, r, n):
    def body(sampler):
        sampler.windows.clear()
        sel = selectors.DefaultSelector()
        sent = 0
        inflight = 0
        deadline = time.monotonic() + 30
        t0 = time.monotonic()
        while (sent < n or inflight) and time.monotonic() < deadline:
            while sent < n and inflight < 256:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", ECHO_PORT))
                sel.register(s, selectors.EVENT_WRITE)
                sent += 1
                inflight += 1
            for key, ev in sel.select(timeout=0.1):
                sel.unregister(key.fileobj)
                inflight -= 1
                reset_close(key.fileobj)
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
        flood_s = time.monotonic() - t0
        t1 = time.monotonic()
        back = echo(ECHO_PORT, timeout=30)
        wait = time.monotonic() - t1
        sampler.windows.set()
        if back != b"0123456789abcdef":
            r.failures += 1
            r.fail("no echo within 30 s after the flood")
            r.figure = "%d resets in %.2f s; echo: none within 30 s" % (sent, flood_s)
        else:
            r.figure = "%d resets in %.2f s; then echo after %.2f s (target <= 1 s)" % (
                sent,
                flood_s,
                wait,
            )
            if wait > 1.0:
                r.missed_target("echo after %.2f s, target 1 s" % wait)

    measured(relay, r, body)


def s_nonreaders(relay, r, n, size, window, rtts):
    def body(sampler):
        sampler.windows.clear()
        time.sleep(0.5)
        c0 = sum(relay.cpu())
        time.sleep(window)
        idle_cpu = (sum(relay.cpu()) - c0) / window
        idle = round_trips(LAT_PORT, rtts)
        if idle is None:
            r.failures += 1
            r.fail("no idle round trips")
            return
        socks, pushed = [], []
        for i in range(n):
            try:
                s = socket.create_connection(("127.0.0.1", ECHO_PORT), timeout=10)
            except OSError:
                r.failures += 1
                continue
            s.setblocking(False)
            socks.append(s)
            pushed.append(0)
        # Push `size` each, never reading. The peers' own buffers take it at once;
        # the relay then moves what it can until a side is full. The CPU counts
        # only once nothing moves any more at the peers' end (queued bytes both
        # ways unchanged for 1.5 s): what the relay costs while it waits.
        data = b"E" + b"n" * size
        quiet, seen = time.monotonic(), None
        t0 = time.monotonic()
        while time.monotonic() - quiet < 1.5 and time.monotonic() - t0 < 30:
            for i, s in enumerate(socks):
                if pushed[i] < len(data):
                    try:
                        pushed[i] += s.send(data[pushed[i] : pushed[i] + 65536])
                    except BlockingIOError:
                        pass
                    except OSError:
                        r.failures += 1
                        pushed[i] = len(data)
            queues = [queued(s) for s in socks]
            if (pushed, queues) != seen:
                seen, quiet = (list(pushed), queues), time.monotonic()
            time.sleep(0.05)
        settled = time.monotonic() - t0
        unread = sum(q[0] for q in seen[1]) if seen else 0
        q0, w0 = relay.cpu()
        time.sleep(window)
        q1, w1 = relay.cpu()
        cores = (q1 - q0 + w1 - w0) / window
        busy = round_trips(LAT_PORT, rtts)
        sampler.windows.set()
        sampler.add(relay.snapshot())
        for s in socks:
            s.close()
        if busy is None:
            r.failures += 1
            r.fail("no round trips while the peers do not read")
            return
        r.figure = (
            "%d peers pushed %.1f MiB (%.1f MiB back unread, still after %.1f s); CPU %.3f cores (Quendar %.3f, wineserver %.3f; idle %.3f; "
            "target < 0.1); RTT p50 %.2f ms vs idle %.2f (x%.1f), p99 %.2f vs %.2f (x%.1f) "
            "(target x1.5)"
            % (
                len(socks),
                sum(pushed) / 2**20,
                unread / 2**20,
                settled,
                cores,
                (q1 - q0) / window,
                (w1 - w0) / window,
                idle_cpu,
                busy[0],
                idle[0],
                busy[0] / idle[0],
                busy[1],
                idle[1],
                busy[1] / idle[1],
            )
        )
        if cores >= 0.1:
            r.missed_target("CPU %.3f cores with peers that do not read" % cores)
        if busy[0] > 1.5 * idle[0] or busy[1] > 1.5 * idle[1]:
            r.missed_target("round trips slower than 1.5x idle")

    measured(relay, r, body)


def s_at_once(relay, r, n):
    slots = 600

    def body(sampler):
        held, closes, failures, lost = open_many(ECHO_PORT, n, 0, time.monotonic() + 90)
        r.failures += failures
        r.lost += lost
        sampler.add(relay.snapshot())
        refused = len(closes)
        quick = sum(1 for c in closes if c < 2.0)
        if len(held) != slots or refused != n - slots:
            r.fail(
                "%d held and %d closed, expected %d and %d" % (len(held), refused, slots, n - slots)
            )
        if quick != refused:
            r.missed_target("%d of the closed ones took 2 s or more" % (refused - quick))
        for s in held:
            s.close()
        # The closed slots are free once the reaper has passed.
        if not relay.wait_reaped(r.before):
            r.fail("relay threads still there two reaper passes after the close")
        later, lclose, lfail, llost = open_many(
            ECHO_PORT, n - slots, 10**6, time.monotonic() + 60
        )
        r.lost += llost
        if len(later) != n - slots:
            r.failures += (n - slots) - len(later)
            r.fail("only %d of %d served after the reaper pass" % (len(later), n - slots))
        for s in later:
            s.close()
        r.figure = "%d held, %d closed at once (max %.2f s), then %d of %d served" % (
            len(held),
            refused,
            max(closes) if closes else 0,
            len(later),
            n - slots,
        )

    measured(relay, r, body)


def s_debug(relay, r, n):
    def body(sampler):
        files0 = relay.trace_files()
        lines0 = relay.log_lines()
        ports = set()
        held, closes, failures, lost = open_many(
            ECHO_PORT, n, 0, time.monotonic() + 90, on_open=lambda s: ports.add(s.getsockname()[1])
        )
        r.failures += failures + len(closes)
        r.lost += lost
        sampler.add(relay.snapshot())
        open_files = len(relay.trace_files() - files0)
        for s in held:
            s.close()
        lines = relay.log_lines() - lines0
        # Trace files are written through a buffer and complete once the reaper
        # has closed them. The thread count "before" of a service just started
        # includes its five ready relay threads, which the first connections
        # take: it is reached while the last few connections still wait for
        # the reaper. So the files are read again until every connection shows
        # (one more pass at most).
        if not relay.wait_reaped(r.before):
            r.fail("relay threads still there two reaper passes after the close")
        deadline = time.monotonic() + REAPER_S + 2
        while True:
            new = sorted(relay.trace_files() - files0)
            traced = set()
            shared = 0
            for path in new:
                found = set(
                    int(p)
                    for p in re.findall(
                        rb"Packet from 127\.0\.0\.1:(\d+) to 127\.0\.0\.1:%d\r\n" % BACKEND_PORT,
                        open(path, "rb").read(),
                    )
                )
                if len(found) > 1:
                    shared += 1
                traced |= found
            missing = len(ports - traced)
            if not missing or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        r.figure = (
            "%d open: %d trace files (%d while open), %d traced connections, %d log lines"
            % (len(held), len(new), open_files, len(traced & ports), lines)
        )
        if len(held) != n:
            r.fail("%d of %d connections held" % (len(held), n))
        if len(new) != n or missing or shared:
            r.fail(
                "%d trace files for %d connections, %d untraced, %d shared"
                % (len(new), n, missing, shared)
            )
        if lines != n:
            r.fail("%d connection-log lines for %d connections" % (lines, n))

    measured(relay, r, body)


def s_stop(relay, r, n):
    def body(sampler):
        held, closes, failures, lost = open_many(ECHO_PORT, n, 0, time.monotonic() + 60)
        r.failures += failures + len(closes)
        r.lost += lost
        sampler.add(relay.snapshot())
        sampler.windows.clear()
        pid = relay.quendar
        out = {}

        def stop():
            out["status"], out["secs"] = relay.script("stop", timeout=60)
            out["end"] = time.monotonic()

        def watch_exit():
            t0 = time.monotonic()
            while time.monotonic() - t0 < 30:
                if not os.path.exists("/proc/%d" % pid):
                    out["exit"] = time.monotonic() - t0
                    return
                time.sleep(0.01)

        stopper = threading.Thread(target=stop)
        exiter = threading.Thread(target=watch_exit)
        stopper.start()
        exiter.start()
        # The relay closes every connection while it stops; give it 5 s past the
        # script's end, 30 s in all.
        t0 = time.monotonic()
        times = wait_closed(
            held,
            lambda: time.monotonic() - t0 > 30
            or ("end" in out and time.monotonic() - out["end"] > 5),
        )
        stopper.join()
        exiter.join()
        open_left = sum(1 for t in times if t is None)
        closed = [t for t in times if t is not None]
        state = relay.state()
        r.figure = (
            "run-relay.sh stop %.2f s; %d of %d connections closed within %.2f s; "
            "Quendar gone after %s; state %s"
            % (
                out["secs"],
                len(closed),
                len(times),
                max(closed) if closed else 0,
                ("%.2f s" % out["exit"]) if "exit" in out else "NEVER",
                state_name(state),
            )
        )
        if out["status"] != 0:
            r.fail("run-relay.sh stop ended with %s" % out["status"])
        if open_left:
            r.failures += open_left
            r.fail("%d connections still open after the stop" % open_left)
        if state != STOPPED:
            r.fail("the service is in state %s, not STOPPED" % state)
        if "exit" not in out:
            r.fail("Quendar.exe still runs")

    measured(relay, r, body, reap=False)
    # Stopped: only the wineserver's descriptors can be compared.
    time.sleep(1.0)
    r.after = dict(threads=None, handles=None, fds=fd_count(relay.server), rss=None)
    if (
        r.after["fds"] is not None
        and r.before.get("fds") is not None
        and r.after["fds"] > r.before["fds"] + TOLERANCE["fds"]
    ):
        r.fail("wineserver descriptors %d after, %d before" % (r.after["fds"], r.before["fds"]))


def s_cycles(relay, r, n):
    """Runs with the service stopped; `before`/`after` of threads, handles and memory are
    the first and the last cycle's running service, descriptors are counted stopped."""
    if relay.state() != STOPPED:
        # An earlier failure left it running: the cycles start from a stopped service.
        relay.script("stop", timeout=60)
        if not relay.wait_state(STOPPED):
            r.fail("the service cannot be stopped before the cycles")
            return
    fds0 = fd_count(relay.server)
    runs, times = [], []
    fds_stopped = fds0
    peak_fds = fds0 or 0
    deadline = time.monotonic() + 60 + 20 * n
    for i in range(n):
        if time.monotonic() > deadline:
            r.failures += n - i
            r.fail("ran out of time after %d cycles" % i)
            break
        t0 = time.monotonic()
        relay.wine("net", "start", SVC, timeout=30)
        if not relay.wait_state(RUNNING):
            r.failures += 1
            r.fail("cycle %d: not running" % (i + 1))
            relay.wine("net", "stop", SVC, timeout=30)
            relay.wait_state(STOPPED)
            continue
        relay.find()
        if not wait_echo(ECHO_PORT, timeout=10):
            r.failures += 1
            r.fail("cycle %d: no echo" % (i + 1))
        snap = relay.snapshot()
        runs.append(snap)
        peak_fds = max(peak_fds, snap["fds"] or 0)
        relay.wine("net", "stop", SVC, timeout=30)
        if not relay.wait_state(STOPPED):
            r.failures += 1
            r.fail("cycle %d: not stopped" % (i + 1))
        times.append(time.monotonic() - t0)
        fds_stopped = fd_count(relay.server)
    if runs:
        r.before = dict(runs[0], fds=fds0)
        r.peak = {k: max((s[k] for s in runs if s[k] is not None), default=None) for k in METRICS}
        r.peak["fds"] = peak_fds
        r.after = dict(runs[-1], fds=fds_stopped)
        for k in METRICS:
            if None not in (r.after[k], r.before[k]) and r.after[k] > r.before[k] + TOLERANCE[k]:
                r.fail("%s %d in the last cycle, %d in the first" % (k, r.after[k], r.before[k]))
    r.figure = "%d cycles, %.2f s each (median)" % (
        len(times),
        statistics.median(times) if times else 0,
    )


# ----------------------------------------------------------------- the table

# One row per scenario: its number and name in the report, the function that
# runs it (with the relay and its Result), the sizes of the full and the short
# form (the function's keyword arguments), and whether it needs the service
# started with --debug. The scenarios run in the order of the rows, except that
# those that need the trace come last: the suite starts the relay again with
# --debug over the installed service once, before the first of them.
Scenario = collections.namedtuple("Scenario", "number name run full short trace")

# fmt: off
SCENARIOS = (
    #        number, name, run, full sizes, short sizes, trace
    Scenario(1, "sequential", s_sequential, dict(n=10000), dict(n=1000), False),
    Scenario(2, "refused", s_refused, dict(n=3000, window=500), dict(n=300, window=300), False),
    Scenario(3, "resets", s_resets, dict(n=3000), dict(n=300), False),
    Scenario(4, "reset flood", s_flood, dict(n=1000), dict(n=300), False),
    Scenario(5, "non-readers", s_nonreaders,
             dict(n=30, size=1 << 20, window=6.0, rtts=5000),
             dict(n=10, size=1 << 20, window=3.0, rtts=2000), False),
    Scenario(6, "at once", s_at_once, dict(n=700), dict(n=650), False),
    Scenario(7, "debug traces", s_debug, dict(n=600), dict(n=100), True),
    Scenario(8, "stop", s_stop, dict(n=600), dict(n=200), False),
    Scenario(9, "start/stop", s_cycles, dict(n=20), dict(n=3), False),
)
# fmt: on


# ----------------------------------------------------------------- report


def fmt(v, k):
    if v is None:
        return "-"
    return "%.0f" % (v / 1024) if k == "rss" else str(v)


def table(results):
    lines = []
    head = "%-3s %-13s %5s %5s  %-15s %-17s %-17s %-15s %-4s  %s" % (
        "#",
        "scenario",
        "lost",
        "fails",
        "threads b/p/a",
        "handles b/p/a",
        "ws fds b/p/a",
        "RSS MiB b/p/a",
        "ok",
        "figure",
    )
    lines.append(head)
    lines.append("-" * len(head))
    for r in sorted(results, key=lambda r: r.number):
        cols = []
        for k in METRICS:
            cols.append("/".join(fmt(d.get(k), k) for d in (r.before, r.peak, r.after)))
        lines.append(
            "%-3d %-13s %5d %5d  %-15s %-17s %-17s %-15s %-4s  %s"
            % (
                r.number,
                r.name,
                r.lost,
                r.failures,
                cols[0],
                cols[1],
                cols[2],
                cols[3],
                "ok" if r.ok else "FAIL",
                r.figure,
            )
        )
    noted = [r for r in results if r.notes]
    if noted:
        lines.append("")
        lines.append(
            "timing targets missed (the short form reports them; the full form fails on them):"
        )
        for r in sorted(noted, key=lambda r: r.number):
            lines.append("  %d %s: %s" % (r.number, r.name, "; ".join(r.notes)))
    failed = [r for r in results if not r.ok]
    if failed:
        lines.append("")
        lines.append("failed:")
        for r in sorted(failed, key=lambda r: r.number):
            why = r.problems or []
            if r.lost:
                why = ["%d bytes lost" % r.lost] + why
            if r.failures and not why:
                why = ["%d failures" % r.failures]
            lines.append("  %d %s: %s" % (r.number, r.name, "; ".join(why)))
    return "\n".join(lines)


def main():
    opts = parse_args()
    enter_namespace()
    stop_on_signals()
    build = os.path.abspath(opts.build)
    build_procstat(build)
    rows = [row for row in SCENARIOS if not opts.only or row.number in opts.only]
    code, crash = run_suite(opts.short, rows, build)
    if crash:
        # Wine 8's wineserver itself sometimes ends on a segmentation fault
        # under this load (about 1 short run in 8 on a busy 2-core machine,
        # in the burst of scenario 6); its own handler prints the line below
        # and every Windows process of the session is left stuck. No program
        # can do that to the server, so it is not the relay's fault: the
        # suite runs once more from a fresh prefix, and a second crash fails.
        log("")
        log('soak: Wine\'s own server crashed ("%s"); running the whole suite once more' % crash)
        code, crash = run_suite(opts.short, rows, build)
    return code


def parse_args():
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--short", action="store_true", help="the scaled-down form (under 2 minutes)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--only", default="", help="comma-separated scenario numbers (all by default)")
    opts = ap.parse_args()
    opts.only = set(int(x) for x in opts.only.split(",") if x)
    return opts


def enter_namespace():
    """Loopback only: the whole suite runs in a private network namespace."""
    if os.environ.get("PASAREL_SOAK_NS") != "1":
        os.execvpe(
            "unshare",
            ["unshare", "-n", sys.executable] + sys.argv,
            dict(os.environ, PASAREL_SOAK_NS="1"),
        )
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # our clients only


def stop_on_signals():
    # Every step is bounded; this ends a run that still overstays by far.
    def overdue(*a):
        raise RuntimeError("the suite ran over its time limit")

    signal.signal(signal.SIGALRM, overdue)

    # A run that is stopped from outside still cleans up after itself.
    def stopped(signum, frame):
        raise SystemExit("soak: stopped by signal %d" % signum)

    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGHUP, stopped)


def build_procstat(build):
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(
            [
                "cmake",
                "-S",
                ROOT,
                "-B",
                build,
                "-DCMAKE_TOOLCHAIN_FILE=%s/cmake/mingw-i686.cmake" % ROOT,
                "-DCMAKE_BUILD_TYPE=Release",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    subprocess.run(
        ["cmake", "--build", build, "-j2", "--target", "procstat"],
        check=True,
        stdout=subprocess.DEVNULL,
    )


WINESERVER_CRASH = "wineserver crashed"


def fail_lost_server(relay, r):
    """Fails scenario r with the end of the wineserver that served it; returns
    the server's crash message when it crashed, else None."""
    messages = relay.server_messages()
    r.fail(
        "the wineserver (pid %d) ended during this scenario%s"
        % (
            relay.server,
            ": " + messages.replace("\n", " | ") if messages else " (it wrote nothing)",
        )
    )
    crashes = [line.strip() for line in messages.split("\n") if WINESERVER_CRASH in line]
    return crashes[0] if crashes else None


def run_suite(short, rows, build):
    """One run of the scenarios `rows` from a fresh prefix: (status, the
    wineserver's crash message when the run was lost to one, else None)."""
    form = "short" if short else "full"
    started = time.monotonic()
    signal.alarm(300 if short else 2400)
    tmp = tempfile.mkdtemp(prefix="pasarel-soak.")
    _, backend = start_backend(tmp, BACKEND_PORT)
    relay = None
    results = []
    code = 1
    crash = None
    try:
        log("== soak (%s) in %s" % (form, tmp))
        relay = Relay(tmp, build)
        code, crash = run_scenarios(relay, rows, short, results)
    except Exception as e:  # a broken run is a failure with its reason, not a trace-back
        log("soak: %s" % e)
        code = 1
    finally:
        signal.alarm(0)
        if relay:
            relay.script("remove", timeout=60)
            # Nothing of this run may outlive it, whatever happened to its
            # session; and the prefix goes only once nothing uses it.
            left = relay.end_session()
            if left:
                log("soak: still running after run-relay.sh remove, killed: %s" % "; ".join(left))
                code = 1
            # run-relay.sh's own output, for a look after a failure.
            shutil.copy(relay.runlog, os.path.join(build, "soak-run-relay.log"))
        backend.kill()
        backend.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    log("")
    log(table(results))
    log("")
    log(
        "soak (%s): %s in %.0f s"
        % (form, "passed" if code == 0 else "FAILED", time.monotonic() - started)
    )
    return code, crash


def run_scenarios(relay, rows, short, results):
    """Starts the relay and runs the scenarios, those that need the trace last,
    adding each one's Result to `results` as it ends; stops at a scenario that
    lost the session. Returns (status, the wineserver's crash message or None)."""
    secs, why = relay.start()
    if why:
        log("soak: %s" % why)
        return 1, None
    log(
        "run-relay.sh started the service in %.1f s (Quendar pid %d, wineserver pid %d)"
        % (secs, relay.quendar, relay.server)
    )
    traced = False
    for row in sorted(rows, key=lambda row: row.trace):
        t0 = time.monotonic()
        r = Result(row.number, row.name, gate=not short)
        ready = True
        if row.trace and not traced:
            traced = True
            ready = start_traced(relay, r)
        if ready:
            row.run(relay, r, **(row.short if short else row.full))
        results.append(r)
        crash = None
        lost_server = not relay.server_alive()
        if lost_server:
            # Every later figure would be about a session that is gone.
            crash = fail_lost_server(relay, r)
        log(
            "%d %-13s %s in %.1f s: %s"
            % (r.number, r.name, "ok" if r.ok else "FAIL", time.monotonic() - t0, r.figure)
        )
        if lost_server:
            return 1, crash
    return (0 if all(r.ok for r in results) else 1), None


def start_traced(relay, r):
    """Starts the relay again with --debug over the installed service, as a user
    switching Debug on would; returns whether it runs. A start that fails is
    counted against scenario r, and tried once more after a clean removal, so
    that the trace checks still run."""
    secs, why = relay.start(debug=True)
    if why:
        log(why)
        relay.script("remove", timeout=60)
        secs, again = relay.start(debug=True)
        if again:
            log(again)
            r.fail(again.split("\n")[0])
            return False
        r.fail("run-relay.sh --debug over the installed service: %s" % why.split(";")[0])
    log("run-relay.sh --debug started the service in %.1f s" % secs)
    return True


if __name__ == "__main__":
    sys.exit(main())
