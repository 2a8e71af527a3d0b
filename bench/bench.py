#!/usr/bin/env python3
"""Relay benchmark: Quendar (a running service under Wine) against socat.

Both relay the same route to the same backend (bench/loadgen.cpp), on loopback,
inside a private network namespace. Measurements are interleaved (Quendar,
socat, socat, Quendar, ...) so that both see the same machine, and the median of
the repetitions is printed with the ratio Quendar/socat.

    python3 bench/bench.py [--bulk-mib 256] [--rtt 20000] [--conns 2000]
                           [--concurrent 500] [--rounds 10] [--debug-mib 32] [--reps 3]
                           [--exchanges 200] [--hold 600] [--only exchanges|hold]

The request/response case runs first: one connection, a request and a reply of
the same size (768, 1,000 and 4,000 bytes), the backend answering each whole
request in one send, straight to the backend, through socat and through
Quendar; it prints each p50 and how many exchanges took over 30 ms (a delayed
acknowledgement behind a held segment).

The held case opens --hold connections through Quendar, one after another, and
holds them: Quendar's address space in use and committed (as Windows counts
them, bench/procstat.cpp), its threads' stack reservations, its virtual size and resident memory (as Linux
counts them), idle and with every connection held.

It also runs the relay's per-block loop alone (bench/designloop.cpp) under the
same Wine, to tell the design's own cost from anything Quendar adds.

Needs the Windows build (build/bin/Quendar.exe) and root (for unshare -n).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import pasarel_wine  # noqa: E402
from pasarel_wine import RUNNING, STOPPED, cpu_seconds, find_processes  # noqa: E402

SVC = "Pasarelsvc"
PARAMS = r"HKLM\SYSTEM\CurrentControlSet\Services\Pasarelsvc\Parameters"
BACKEND_PORT, QUENDAR_PORT, SOCAT_PORT, LOOP_PORT = 17101, 17102, 17103, 17104


def sh(args, check=True, **kw):
    return subprocess.run(
        args,
        check=check,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        stdin=subprocess.DEVNULL,
        **kw,
    ).stdout.decode("latin-1")


def rss_kib(pid, field="VmRSS"):
    return pasarel_wine.status_kib(pid, field) or 0


class Wine:
    """A session of its own in `tmp`: a prefix copied from the build's template
    and its persistent wineserver, with services.exe booted."""

    def __init__(self, tmp, build):
        self.prefix = os.path.join(tmp, "prefix")
        self.env = pasarel_wine.session_env(self.prefix)
        if not pasarel_wine.make_prefix(self.env, build):
            raise SystemExit("no Wine prefix at %s" % self.prefix)
        if not pasarel_wine.boot_services(self.env, os.path.join(tmp, "services.log")):
            raise SystemExit("no persistent wineserver for %s" % self.prefix)

    def run(self, *args):
        return pasarel_wine.wine(*args, input=b"", env=self.env)[1]

    def wait_state(self, state, timeout=30):
        if pasarel_wine.poll(
            lambda: pasarel_wine.service_state(SVC, env=self.env) == state, timeout, interval=0.1
        ):
            return
        raise SystemExit("service did not reach state %s" % pasarel_wine.state_name(state))

    def server(self):
        return pasarel_wine.wineserver_pid(self.prefix)

    def kill(self):
        pasarel_wine.end_server(self.env)


class Quendar:
    name = "Quendar"

    def __init__(self, wine, exe, logdir):
        self.wine, self.exe, self.logdir = wine, exe, logdir
        binpath = pasarel_wine.winpath(exe, env=wine.env)
        wine.run("sc", "create", SVC, "binpath=", binpath, "start=", "demand")
        pasarel_wine.reg_add(
            PARAMS, "Route 0", "%d 127.0.0.1 %d" % (QUENDAR_PORT, BACKEND_PORT), env=wine.env
        )
        pasarel_wine.reg_add(
            PARAMS, "LogDir", pasarel_wine.winpath(logdir, env=wine.env), env=wine.env
        )
        self.port = QUENDAR_PORT
        self.start(debug=False)

    def start(self, debug):
        pasarel_wine.reg_add(PARAMS, "Debug", "1" if debug else "0", env=self.wine.env)
        self.wine.run("net", "start", SVC)
        self.wine.wait_state(RUNNING)
        self.pid = max(find_processes(r"Quendar\.exe", self.wine.prefix))
        self.server = self.wine.server()

    def stop(self):
        self.wine.run("net", "stop", SVC)
        self.wine.wait_state(STOPPED)

    def cpu(self):
        return cpu_seconds(self.pid) + cpu_seconds(self.server)

    def rss(self):
        return rss_kib(self.pid)

    def peak(self):
        return rss_kib(self.pid, "VmHWM")


class DesignLoop:
    """The relay's per-block loop alone (bench/designloop.cpp) under the same
    Wine session: what the design itself costs there."""

    name = "loop"

    def __init__(self, wine, tmp):
        exe = os.path.join(tmp, "designloop.exe")
        subprocess.run(
            [
                "i686-w64-mingw32-g++-posix",
                "-O2",
                "-static",
                os.path.join(ROOT, "bench", "designloop.cpp"),
                "-o",
                exe,
                "-lws2_32",
            ],
            check=True,
        )
        self.proc = subprocess.Popen(
            ["wine", exe, str(LOOP_PORT), str(BACKEND_PORT)],
            env=wine.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        self.proc.stdout.readline()
        self.port = LOOP_PORT
        self.wine = wine

    def cpu(self):
        pids = find_processes(r"designloop\.exe", self.wine.prefix) + [self.wine.server()]
        return sum(cpu_seconds(p) for p in pids)

    def rss(self):
        return 0

    def close(self):
        self.proc.kill()


class Direct:
    """No relay: the client talks to the backend itself."""

    name = "direct"
    port = BACKEND_PORT


class Socat:
    name = "socat"

    def __init__(self):
        self.proc = subprocess.Popen(
            [
                "socat",
                "TCP-LISTEN:%d,fork,reuseaddr,backlog=1024" % SOCAT_PORT,
                "TCP:127.0.0.1:%d" % BACKEND_PORT,
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.port = SOCAT_PORT
        self.peak_kib = 0

    def cpu(self):
        return cpu_seconds(self.proc.pid, children=True)

    def rss(self):
        total = rss_kib(self.proc.pid)
        for p in sh(["pgrep", "-P", str(self.proc.pid)], check=False).split():
            total += rss_kib(int(p))
        return total

    def peak(self):
        return max(self.peak_kib, rss_kib(self.proc.pid, "VmHWM"))

    def close(self):
        self.proc.kill()


def start_backend(tmp, port):
    """Builds the load generator (bench/loadgen.cpp) in `tmp` and starts its
    backend on `port`; returns (the load generator's path, the backend's
    process) once the backend listens."""
    loadgen = os.path.join(tmp, "loadgen")
    subprocess.run(
        ["g++", "-O2", "-pthread", os.path.join(ROOT, "bench", "loadgen.cpp"), "-o", loadgen],
        check=True,
    )
    backend = subprocess.Popen([loadgen, "backend", str(port)], stdout=subprocess.PIPE)
    backend.stdout.readline()
    return loadgen, backend


def wait_port(loadgen, port):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if "p50" in sh([loadgen, "latency", str(port), "1"], check=False):
            return
        time.sleep(0.1)
    raise SystemExit("relay on port %d does not answer" % port)


def measure(loadgen, relay, args):
    """Runs one client command against a relay; returns (fields, cpu seconds, peak RSS KiB)."""
    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            samples.append(relay.rss())
            time.sleep(0.05)

    t = threading.Thread(target=sample)
    c0 = relay.cpu()
    t.start()
    out = sh([loadgen] + args[:1] + [str(relay.port)] + [str(a) for a in args[1:]], check=False)
    done.set()
    t.join()
    cpu = relay.cpu() - c0
    fields = dict(kv.split("=") for kv in out.split())
    if "error" in fields:
        raise SystemExit("%s %s failed: %s" % (relay.name, args[0], out.strip()))
    return {k: float(v) for k, v in fields.items()}, cpu, max(samples or [0])


EXCHANGE_SIZES = (768, 1000, 4000)


def exchanges(loadgen, relays, count):
    """The request/response case; returns {(size, relay name): fields}."""
    found = {}
    for size in EXCHANGE_SIZES:
        for relay in relays:
            out = sh(
                [loadgen, "exchange", str(relay.port), str(count), str(size)],
                check=False,
                timeout=180,
            )
            fields = dict(kv.split("=") for kv in out.split())
            if "error" in fields:
                raise SystemExit("%s exchange %d failed: %s" % (relay.name, size, out.strip()))
            found[(size, relay.name)] = {k: float(v) for k, v in fields.items()}
            print("  %-8s exchange %5d B: %s" % (relay.name, size, out.strip()), flush=True)
    return found


def print_exchanges(found, relays, count):
    print()
    print("request and reply of the same size, one connection, %d exchanges" % count)
    head = "%-10s" % "size" + "".join("%16s" % ("%s p50 ms" % r.name) for r in relays)
    print(head + "%16s  %s" % ("Quendar max ms", "Quendar over 30 ms"))
    for size in EXCHANGE_SIZES:
        row = "%-10s" % ("{:,}".format(size))
        row += "".join("%16.2f" % (found[(size, r.name)]["p50"] / 1000) for r in relays)
        q = found[(size, "Quendar")]
        print(row + "%16.2f  %d of %d" % (q["max"] / 1000, q["over30ms"], q["count"]))


def address_space(wine, build, quendar):
    """Quendar's memory figures in KiB: Windows' view and Linux's."""
    out = wine.run(os.path.join(build, "bin", "procstat.exe"), "Quendar.exe", "--memory")
    found = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", out)}
    return dict(
        threads=found.get("threads", 0),
        reserved=found.get("reserved_kib", 0),
        committed=found.get("committed_kib", 0),
        stacks=found.get("stacks_kib", 0),
        vsize=rss_kib(quendar.pid, "VmSize"),
        rss=quendar.rss(),
    )


def held(loadgen, wine, build, quendar, count):
    """Quendar's memory figures idle and with `count` connections held."""
    idle = address_space(wine, build, quendar)
    hold = subprocess.Popen(
        [loadgen, "hold", str(quendar.port), str(count), "120"],
        stdout=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
    )
    try:
        line = hold.stdout.readline().decode("latin-1").strip()
        print("  Quendar  hold %d: %s" % (count, line), flush=True)
        time.sleep(1)
        peak = address_space(wine, build, quendar)
    finally:
        hold.kill()
        hold.wait()
    return idle, peak, line


def print_held(idle, peak, line, count):
    print()
    print("Quendar with %d connections held (%s), KiB" % (count, line))
    print("%-44s %12s %12s %14s" % ("", "idle", "held", "per connection"))
    for key, label in (
        ("stacks", "thread stacks reserved (Windows' view)"),
        ("reserved", "address space in use (with Wine's own)"),
        ("committed", "  of it committed"),
        ("vsize", "virtual size (Linux VmSize)"),
        ("rss", "resident (Linux VmRSS)"),
        ("threads", "threads"),
    ):
        print(
            "%-44s %12d %12d %14.1f"
            % (label, idle[key], peak[key], (peak[key] - idle[key]) / count)
        )


def main():
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--bulk-mib", type=int, default=256)
    ap.add_argument("--rtt", type=int, default=20000)
    ap.add_argument("--conns", type=int, default=2000)
    ap.add_argument("--concurrent", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--debug-mib", type=int, default=32)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--exchanges", type=int, default=200)
    ap.add_argument("--hold", type=int, default=600)
    ap.add_argument(
        "--only",
        choices=("exchanges", "hold"),
        action="append",
        help="run only these cases (repeatable)",
    )
    ap.add_argument(
        "--no-design-loop",
        action="store_true",
        help="skip the bare relay loop (bench/designloop.cpp) under the same Wine",
    )
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    opts = ap.parse_args()

    if os.environ.get("PASAREL_BENCH_NS") != "1":
        # Loopback only: run the whole benchmark in a private network namespace,
        # with the open-file limit that the relays' concurrent connections need
        # (the wineserver, socat and the load generator inherit it).
        os.execvpe(
            "unshare",
            [
                "unshare",
                "-n",
                "bash",
                "-c",
                '. "$0"; pasarel_raise_open_files; exec "$@"',
                os.path.join(ROOT, "scripts", "wine-env.sh"),
                sys.executable,
            ]
            + sys.argv,
            dict(os.environ, PASAREL_BENCH_NS="1"),
        )
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    exe = os.path.join(opts.build, "bin", "Quendar.exe")
    if not os.path.exists(exe):
        raise SystemExit("build the Windows programs first: %s is missing" % exe)
    tmp = tempfile.mkdtemp(prefix="pasarel-bench.")
    loadgen, backend = start_backend(tmp, BACKEND_PORT)

    wine = Wine(tmp, opts.build)
    logdir = os.path.join(tmp, "logs")
    os.makedirs(logdir)
    socat = Socat()
    try:
        quendar = Quendar(wine, exe, logdir)
        for r in (quendar, socat):
            wait_port(loadgen, r.port)
        time.sleep(1)
        exchange_relays = (Direct(), socat, quendar)
        only = opts.only or []
        exchanged = held_figures = None
        if not only or "exchanges" in only:
            exchanged = exchanges(loadgen, exchange_relays, opts.exchanges)
        if opts.hold and (not only or "hold" in only):
            held_figures = held(loadgen, wine, opts.build, quendar, opts.hold)
            time.sleep(6)  # one reaper pass frees the held connections' slots
        if only:
            if exchanged:
                print_exchanges(exchanged, exchange_relays, opts.exchanges)
            if held_figures:
                print_held(*held_figures, opts.hold)
            return
        idle0 = quendar.cpu()
        time.sleep(5)
        idle_cpu = quendar.cpu() - idle0
        idle_rss = quendar.rss()

        phases = [
            ("bulk MB/s (%d MiB one way)" % opts.bulk_mib, ["bulk", opts.bulk_mib << 20], "mbps"),
            ("1-byte RTT p50 us (%d)" % opts.rtt, ["latency", opts.rtt], "p50"),
            ("1-byte RTT p99 us", None, "p99"),
            ("connections/s (%d sequential)" % opts.conns, ["connrate", opts.conns], "rate"),
            ("  failures", None, "failures"),
            (
                "%d concurrent x %d RTT: seconds" % (opts.concurrent, opts.rounds),
                ["concurrent", opts.concurrent, opts.rounds],
                "seconds",
            ),
            ("  failures", None, "failures"),
        ]
        results = {}  # (phase index, relay name) -> list of (value, cpu, rss)
        peak_q = quendar.peak()
        last_args = None
        for i, (label, args, key) in enumerate(phases):
            if args is None:
                src = results[(last_args, "Quendar")], results[(last_args, "socat")]
                results[(i, "Quendar")] = [(f[key], c, m, f) for _, c, m, f in src[0]]
                results[(i, "socat")] = [(f[key], c, m, f) for _, c, m, f in src[1]]
                continue
            last_args = i
            for rep in range(opts.reps):
                order = (quendar, socat) if rep % 2 == 0 else (socat, quendar)
                for relay in order:
                    fields, cpu, peak = measure(loadgen, relay, args)
                    results.setdefault((i, relay.name), []).append((fields[key], cpu, peak, fields))
                    print(
                        "  %-8s %-10s rep %d: %s  cpu %.2f s"
                        % (
                            relay.name,
                            args[0],
                            rep + 1,
                            " ".join("%s=%g" % kv for kv in fields.items()),
                            cpu,
                        ),
                        flush=True,
                    )
                    if relay is quendar and args[0] in ("connrate", "concurrent"):
                        # Quendar frees finished connections in batches, one
                        # reaper pass every 5.2 s: give it one before the next
                        # run opens new connections.
                        time.sleep(6)
                        peak_q = max(peak_q, quendar.peak())

        # Bulk with the packet trace on (a smaller transfer: the trace is ~5x the data).
        quendar.stop()
        quendar.start(debug=True)
        wait_port(loadgen, quendar.port)
        dbg = []
        nodbg = []
        for rep in range(opts.reps):
            f, c, m = measure(loadgen, quendar, ["bulk", opts.debug_mib << 20])
            dbg.append(f["mbps"])
            print(
                "  Quendar  bulk+Debug rep %d: %.2f MB/s cpu %.2f s" % (rep + 1, f["mbps"], c),
                flush=True,
            )
        quendar.stop()
        quendar.start(debug=False)
        wait_port(loadgen, quendar.port)
        for rep in range(opts.reps):
            f, c, m = measure(loadgen, quendar, ["bulk", opts.debug_mib << 20])
            nodbg.append(f["mbps"])
        loop_bulk, loop_p50 = [], []
        if not opts.no_design_loop:
            loop = DesignLoop(wine, tmp)
            try:
                wait_port(loadgen, loop.port)
                for rep in range(opts.reps):
                    f, c, _ = measure(loadgen, loop, ["bulk", opts.debug_mib << 20])
                    loop_bulk.append(f["mbps"])
                    f2, c2, _ = measure(loadgen, loop, ["latency", opts.rtt])
                    loop_p50.append(f2["p50"])
                    print(
                        "  loop     bulk %.2f MB/s cpu %.2f s, latency p50 %.1f us"
                        % (f["mbps"], c, f2["p50"]),
                        flush=True,
                    )
            finally:
                loop.close()
        trace_bytes = sum(
            os.path.getsize(os.path.join(logdir, n))
            for n in os.listdir(logdir)
            if n.startswith("RL")
        )

        print()
        print(
            "%-40s %14s %14s %10s"
            % ("figure (median of %d)" % opts.reps, "Quendar", "socat", "Q/socat")
        )
        for i, (label, args, key) in enumerate(phases):
            q = statistics.median(v for v, *_ in results[(i, "Quendar")])
            s = statistics.median(v for v, *_ in results[(i, "socat")])
            ratio = ("%.3f" % (q / s)) if s else "-"
            print("%-40s %14.2f %14.2f %10s" % (label, q, s, ratio))
            if args is not None:
                qc = statistics.median(c for _, c, *_ in results[(i, "Quendar")])
                scpu = statistics.median(c for _, c, *_ in results[(i, "socat")])
                print(
                    "%-40s %14.2f %14.2f %10s"
                    % (
                        "  CPU seconds (Quendar + wineserver)",
                        qc,
                        scpu,
                        ("%.1f" % (qc / scpu)) if scpu else "-",
                    )
                )
        ci = [i for i, p in enumerate(phases) if p[1] and p[1][0] == "concurrent"][0]
        cq = statistics.median(m for _, _, m, _ in results[(ci, "Quendar")])
        cs = statistics.median(m for _, _, m, _ in results[(ci, "socat")])
        print(
            "%-40s %14.0f %14.0f %10.2f"
            % ("peak RSS KiB during concurrent phase", cq, cs, cq / cs if cs else 0)
        )
        print(
            "%-40s %14.0f %14s"
            % ("  per connection above idle, KiB", (cq - idle_rss) / opts.concurrent, "-")
        )
        print("%-40s %14.0f" % ("Quendar peak RSS KiB (VmHWM, first run)", peak_q))
        print("%-40s %14.3f" % ("Quendar idle CPU seconds in 5 s", idle_cpu))
        md, mn = statistics.median(dbg), statistics.median(nodbg)
        print(
            "%-40s %14.2f %14.2f %10.3f"
            % ("bulk %d MiB MB/s: Debug on / off" % opts.debug_mib, md, mn, md / mn)
        )
        if loop_bulk:
            print(
                "%-40s %14s %14s %10s"
                % ("the design's loop alone under Wine", "Quendar", "loop", "Q/loop")
            )
            lb = statistics.median(loop_bulk)
            q50 = statistics.median(v for v, *_ in results[(1, "Quendar")])
            l50 = statistics.median(loop_p50)
            print(
                "%-40s %14.2f %14.2f %10.3f"
                % ("  bulk %d MiB MB/s" % opts.debug_mib, mn, lb, mn / lb)
            )
            print("%-40s %14.2f %14.2f %10.3f" % ("  1-byte RTT p50 us", q50, l50, q50 / l50))
        print(
            "%-40s %14.1f"
            % ("  trace bytes per relayed byte", trace_bytes / (opts.reps * (opts.debug_mib << 20)))
        )
        print_exchanges(exchanged, exchange_relays, opts.exchanges)
        if held_figures:
            print_held(*held_figures, opts.hold)
    finally:
        socat.close()
        wine.run("net", "stop", SVC)
        wine.kill()
        backend.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
