"""What we know about a Wine session, for every Python file that drives one:
the tests, the bench, the soak and the launcher's helpers.

A session is a prefix (WINEPREFIX) and the wineserver that serves it; our
programs run in it with the environment of `session_env` (the shell's twin is
scripts/wine-env.sh, which also makes prefixes and boots services.exe: the
functions here that do either call it). The readers here take the environment
of the session they read (`env`, a whole environment; the process's own by
default, as in the tests, where scripts/wine-tests.sh prepared it), and every
wait has a deadline.
"""

import os
import re
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_ENV_SH = os.path.join(ROOT, "scripts", "wine-env.sh")

HKLM_SERVICES = r"HKLM\SYSTEM\CurrentControlSet\Services"

# --- the session's environment ----------------------------------------------


def session_env(prefix, arch="win32", base=None):
    """The environment of every run of our programs in the prefix at `prefix`
    (of architecture "win32" or "win64"), on top of `base` (this process's
    environment by default): no Wine debug output, and no Mono or Gecko
    installer, which none of our programs needs."""
    env = dict(os.environ if base is None else base)
    env.update(
        WINEPREFIX=prefix,
        PASAREL_WINEARCH=arch,
        WINEARCH=arch,
        WINEDEBUG="-all",
        WINEDLLOVERRIDES="mscoree,mshtml=",
    )
    return env


def _wine_env_sh(env, script, *args, preexec_fn=None):
    """Runs `script` in bash after sourcing scripts/wine-env.sh; returns its status."""
    return subprocess.run(
        ["bash", "-c", '. "$0"; ' + script, WINE_ENV_SH] + list(args),
        env=env,
        preexec_fn=preexec_fn,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    ).returncode


def make_prefix(env, build, preexec_fn=None):
    """Makes the prefix of `env`, a copy of the ready template that the build
    folder `build` keeps (made there first when missing); True when it worked."""
    script = 'pasarel_make_prefix "$(pasarel_template "$1")"'
    return _wine_env_sh(env, script, build, preexec_fn=preexec_fn) == 0


def boot_services(env, services_log):
    """Starts the prefix's persistent wineserver and boots services.exe, with
    every event the services report written to `services_log`; False when no
    persistent server could be started."""
    return _wine_env_sh(env, 'pasarel_boot_services "$1"', services_log) == 0


def end_server(env=None):
    """Ends the wineserver of the session (and with it every process of it)."""
    subprocess.run(
        ["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )


# --- running commands -------------------------------------------------------


def run(args, input=None, timeout=60, env=None, preexec_fn=None):
    """Runs a command; returns (exit status, stdout with CR LF turned to LF).
    A command that overstays `timeout` raises subprocess.TimeoutExpired."""
    p = subprocess.run(
        args,
        input=input,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        timeout=timeout,
        env=env,
        preexec_fn=preexec_fn,
    )
    return p.returncode, p.stdout.decode("latin-1").replace("\r\n", "\n")


def wine(*args, input=None, timeout=60, env=None, preexec_fn=None):
    """Runs `wine ARGS...` (a program of ours or a Wine tool)."""
    return run(["wine"] + list(args), input=input, timeout=timeout, env=env, preexec_fn=preexec_fn)


def winpath(unix_path, env=None):
    """Windows form (Z:\\...) of a Unix path."""
    out = subprocess.run(
        ["winepath", "-w", unix_path],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        env=env,
        check=True,
    ).stdout
    return out.decode("latin-1").strip()


def drive_c(*parts, env=None):
    """Unix path of C:\\PARTS... in the prefix."""
    return os.path.join((env or os.environ)["WINEPREFIX"], "drive_c", *parts)


def system32_files(*parts, env=None):
    """Unix path where the files that our 32-bit programs write below
    C:\\windows\\system32 land: on a 64-bit Windows (a win64 prefix) the
    file-system redirection puts them in C:\\windows\\syswow64."""
    win64 = (env or os.environ).get("PASAREL_WINEARCH", "win32") == "win64"
    return drive_c("windows", "syswow64" if win64 else "system32", *parts, env=env)


# --- waiting ----------------------------------------------------------------


def poll(predicate, timeout, interval=0.05):
    """Calls predicate() until it returns a true value or `timeout` seconds
    have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    """Polls predicate() until it returns a true value; returns that value.
    Raises AssertionError, naming `what`, when the time runs out."""
    value = poll(predicate, timeout, interval)
    if not value:
        raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
    return value


# --- registry ---------------------------------------------------------------

_REG_LINE = re.compile(r"^    (.*?)    (REG_\w+)    ?(.*)$")


def reg_query(key, env=None):
    """Values of a key as {name: (type, data)}; None when the key is missing.

    The unnamed default value shows as "(Default)"; DWORDs come as ints.
    """
    code, out = wine("reg", "query", key, env=env)
    if code != 0:
        return None
    values = {}
    for line in out.split("\n"):
        value = _reg_value(line)
        if value:
            values[value[0]] = value[1]
    return values


def reg_lines(out):
    """(name, type, data as printed) of each value line of `reg query`'s
    output, in order."""
    lines = out.replace("\r", "").split("\n")
    return [m.groups() for m in map(_REG_LINE.match, lines) if m]


def _reg_value(line):
    """(name, (type, data)) of one value line of `reg query`, else None."""
    found = reg_lines(line)
    if not found:
        return None
    name, kind, data = found[0]
    return name, (kind, int(data, 16) if kind == "REG_DWORD" else data)


def reg_tree(key, env=None):
    """A key and every key below it, from one `reg query /s`: {key path
    relative to `key` ("" for itself): {value name: (type, data)}}, or None
    when the key is missing. `key` starts with "HKLM"."""
    code, out = wine("reg", "query", key, "/s", env=env)
    if code != 0:
        return None
    tree, current = {}, None
    for line in out.split("\n"):
        if line.upper().startswith("HKEY_LOCAL_MACHINE"):
            full = "HKLM" + line[len("HKEY_LOCAL_MACHINE") :]
            current = full[len(key) :].lstrip("\\")
            tree[current] = {}
            continue
        value = _reg_value(line)
        if value and current is not None:
            tree[current][value[0]] = value[1]
    return tree


def reg_value(key, name, env=None):
    values = reg_query(key, env=env) or {}
    for k, v in values.items():
        if k.lower() == name.lower():
            return v
    return None


def reg_add(key, name, data, kind="REG_SZ", env=None):
    """Writes one value (creating the key); /f so that reg never prompts."""
    args = ["reg", "add", key, "/t", kind, "/d", str(data), "/f"]
    args[3:3] = ["/v", name] if name is not None else ["/ve"]
    code, out = wine(*args, env=env)
    assert code == 0, out
    return code


def reg_add_key(key, env=None):
    code, out = wine("reg", "add", key, "/f", env=env)
    assert code == 0, out


def reg_delete_key(key, env=None):
    wine("reg", "delete", key, "/f", env=env)


def reg_delete_value(key, name, env=None):
    wine("reg", "delete", key, "/v", name, "/f", env=env)


def reg_key_exists(key, env=None):
    return reg_query(key, env=env) is not None


# --- services ---------------------------------------------------------------

STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4
CONTINUE_PENDING, PAUSE_PENDING, PAUSED = 5, 6, 7
STATE_NAMES = {
    STOPPED: "STOPPED",
    START_PENDING: "START_PENDING",
    STOP_PENDING: "STOP_PENDING",
    RUNNING: "RUNNING",
    CONTINUE_PENDING: "CONTINUE_PENDING",
    PAUSE_PENDING: "PAUSE_PENDING",
    PAUSED: "PAUSED",
}


def state_name(state):
    """The name of a service state, or the value itself when it has none (None, an odd number)."""
    return STATE_NAMES.get(state, state)


def sc_query(name, env=None):
    """(state number, fields dict) of a service, or None when it is unknown."""
    code, out = wine("sc", "query", name, env=env)
    return sc_status(out) if code == 0 else None


def sc_status(out):
    """(state number, fields dict) from the output of `sc query`, or None when
    it names no state."""
    if "STATE" not in out:
        return None
    fields = {}
    for line in out.split("\n"):
        m = re.match(r"^\s*(\w+)\s*:\s*(.*)$", line)
        if m:
            fields[m.group(1)] = m.group(2).strip()
    state = int(fields["STATE"].split()[0])
    return state, fields


def service_state(name, env=None):
    q = sc_query(name, env=env)
    return q[0] if q else None


def delete_service(name, env=None):
    """Stops a service that runs and deletes it, waiting for each; a service
    that is not there is left alone."""
    if service_state(name, env=env) not in (None, STOPPED):
        wine("sc", "stop", name, env=env)
        wait_until(lambda: service_state(name, env=env) in (None, STOPPED), 15, what="stopped")
    if service_state(name, env=env) is not None:
        wine("sc", "delete", name, env=env)
        wait_until(lambda: service_state(name, env=env) is None, 10, what="service deleted")


def wait_state(name, state, timeout=20.0, env=None):
    what = "service %s in state %s" % (name, state_name(state))
    return wait_until(lambda: service_state(name, env=env) == state, timeout, what=what)


# --- event log (printed by Wine on the services' debug channels) ---------------

_EV_HEAD = re.compile(
    r"^(\w+):(\w+):fixme:advapi:ReportEventA \(\w+,0x(\w+),0x\w+,0x(\w+),\w+,0x(\w+),"
)
_EV_TEXT = re.compile(r'^(\w+):(\w+):(?:err|warn|trace):eventlog:ReportEventW L"(.*)"$')
EVENT_TYPES = {1: "error", 2: "warning", 4: "information", 0: "success"}


def _unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n in '\\"':
                out.append(n)
                i += 2
                continue
            if n in "trn":
                out.append({"t": "\t", "r": "\r", "n": "\n"}[n])
                i += 2
                continue
            if re.match(r"[0-9a-fA-F]{4}", text[i + 1 : i + 5]):
                out.append(chr(int(text[i + 1 : i + 5], 16)))
                i += 5
                continue
        out.append(c)
        i += 1
    return "".join(out)


class EventLog:
    """Reads the events that services reported into a session's event output
    (the file that boot_services named) past byte `offset`: by default, since
    this object was made."""

    def __init__(self, path, offset=None):
        self.path = path
        if offset is None:
            offset = os.path.getsize(path) if os.path.exists(path) else 0
        self.offset = offset

    def events(self):
        """List of (type name, event id, text) in the order they were reported."""
        if not os.path.exists(self.path):
            return []
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read().decode("latin-1")
        pending, result = {}, []
        for line in data.split("\n"):
            line = line.rstrip("\r")
            m = _EV_HEAD.match(line)
            if m:
                ev = [EVENT_TYPES.get(int(m.group(3), 16), m.group(3)), int(m.group(4), 16), None]
                pending[(m.group(1), m.group(2))] = ev
                result.append(ev)
                continue
            m = _EV_TEXT.match(line)
            if m and (m.group(1), m.group(2)) in pending:
                ev = pending.pop((m.group(1), m.group(2)))
                ev[2] = _unescape(m.group(3))
        return [tuple(e) for e in result]

    def wait_for(self, text, timeout=20.0):
        """Waits until an event with exactly this text was reported; returns it."""

        def find():
            for e in self.events():
                if e[2] == text:
                    return e
            return None

        return wait_until(find, timeout, what="event %r" % text)


# --- processes, as Linux counts them (/proc) ----------------------------------
# Each reader returns None (0.0 for processor time) once the process is gone.

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _read(pid, name, mode="r"):
    try:
        with open("/proc/%d/%s" % (pid, name), mode) as f:
            return f.read()
    except OSError:
        return None


def cpu_seconds(pid, children=False):
    """Processor seconds (user and system) of a process, with those of its
    waited-for children when asked."""
    stat = _read(pid, "stat")
    if stat is None:
        return 0.0
    f = stat.rsplit(")", 1)[1].split()
    ticks = int(f[11]) + int(f[12])
    if children:
        ticks += int(f[13]) + int(f[14])
    return ticks / CLOCK_TICKS


def status_kib(pid, field="VmRSS"):
    """A KiB figure of /proc/PID/status: VmRSS, VmHWM, VmSize..."""
    for line in (_read(pid, "status") or "").split("\n"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return None


def _count(pid, folder):
    try:
        return len(os.listdir("/proc/%d/%s" % (pid, folder)))
    except OSError:
        return None


def fd_count(pid):
    """Open descriptors of a process."""
    return _count(pid, "fd")


def task_count(pid):
    """Threads of a process, as Linux counts them."""
    return _count(pid, "task")


def command_line(pid):
    """The command line of a process, its arguments joined by spaces; Wine
    names each Windows process by its Windows path there."""
    raw = _read(pid, "cmdline", "rb")
    return None if raw is None else raw.replace(b"\0", b" ").decode("latin-1").strip()


def _pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def find_processes(pattern, prefix=None):
    """Pids whose command line matches `pattern` (a regular expression, text or
    compiled) and, when `prefix` is given, whose environment names that prefix:
    the processes of one session."""
    found = []
    for pid in _pids():
        cmd = command_line(pid)
        if cmd is None or not re.search(pattern, cmd):
            continue
        if prefix is not None:
            environ = _read(pid, "environ", "rb")
            if environ is None or b"\0WINEPREFIX=%s\0" % os.fsencode(prefix) not in b"\0" + environ:
                continue
        found.append(pid)
    return found


def wineserver_pid(prefix):
    """Pid of the wineserver that serves this prefix, or None. The server
    works in a folder named after the prefix's device and inode."""
    try:
        st = os.stat(prefix)
    except OSError:
        return None
    want = "server-%x-%x" % (st.st_dev, st.st_ino)
    for pid in _pids():
        try:
            if (
                "wineserver" in (_read(pid, "comm") or "")
                and os.path.basename(os.readlink("/proc/%d/cwd" % pid)) == want
            ):
                return pid
        except OSError:
            continue
    return None
