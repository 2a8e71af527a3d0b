"""Small toolkit shared by the end-to-end tests of the Windows programs.

Every test runs under the Wine session that scripts/wine-tests.sh prepared:
WINEPREFIX points at a temporary prefix, a persistent wineserver runs and
services.exe was booted with its event-log output in PASAREL_SERVICES_LOG.
The prefix is 32-bit, or 64-bit with our programs under WOW64 when
PASAREL_WINEARCH is "win64"; a test whose outcome differs checks the one of
the prefix it runs in.
Everything here waits with a deadline; nothing sleeps and hopes.
"""
import os
import re
import socket
import subprocess
import threading
import time

BIN = os.environ.get("PASAREL_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
SERVICES_LOG = os.environ.get("PASAREL_SERVICES_LOG", "")
TMP = os.environ.get("PASAREL_TMP", "/tmp")

HKLM_SERVICES = r"HKLM\SYSTEM\CurrentControlSet\Services"

WINEARCH = os.environ.get("PASAREL_WINEARCH", "win32")


def drive_c(*parts):
    """Unix path of C:\\PARTS... in the prefix."""
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *parts)


def system32_files(*parts):
    """Unix path where the files that our 32-bit programs write below
    C:\\windows\\system32 land: on a 64-bit Windows (a win64 prefix) the
    file-system redirection puts them in C:\\windows\\syswow64."""
    return drive_c("windows", "syswow64" if WINEARCH == "win64" else "system32", *parts)


def exe(name):
    """Unix path of one of our programs in the build's bin folder."""
    return os.path.abspath(os.path.join(BIN, name))


def run(args, input=None, timeout=60, env=None):
    """Runs a command; returns (exit status, stdout with CR LF turned to LF)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    p = subprocess.run(args, input=input, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       timeout=timeout, env=full_env)
    return p.returncode, p.stdout.decode("latin-1").replace("\r\n", "\n")


def wine(*args, input=None, timeout=60):
    """Runs `wine ARGS...` (a program of ours or a Wine tool)."""
    return run(["wine"] + list(args), input=input, timeout=timeout)


def winpath(unix_path):
    """Windows form (Z:\\...) of a Unix path."""
    out = subprocess.run(["winepath", "-w", unix_path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout
    return out.decode("latin-1").strip()


def unixpath(win_path):
    out = subprocess.run(["winepath", "-u", win_path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout
    return out.decode("latin-1").strip()


# --- registry ---------------------------------------------------------------

_REG_LINE = re.compile(r"^    (.*?)    (REG_\w+)    ?(.*)$")


def reg_query(key):
    """Values of a key as {name: (type, data)}; None when the key is missing.

    The unnamed default value shows as "(Default)"; DWORDs come as ints.
    """
    code, out = wine("reg", "query", key)
    if code != 0:
        return None
    values = {}
    for line in out.split("\n"):
        value = _reg_value(line)
        if value:
            values[value[0]] = value[1]
    return values


def _reg_value(line):
    """(name, (type, data)) of one value line of `reg query`, else None."""
    m = _REG_LINE.match(line)
    if not m:
        return None
    name, kind, data = m.groups()
    return name, (kind, int(data, 16) if kind == "REG_DWORD" else data)


def reg_tree(key):
    """A key and every key below it, from one `reg query /s`: {key path
    relative to `key` ("" for itself): {value name: (type, data)}}, or None
    when the key is missing. `key` starts with "HKLM"."""
    code, out = wine("reg", "query", key, "/s")
    if code != 0:
        return None
    tree, current = {}, None
    for line in out.split("\n"):
        if line.upper().startswith("HKEY_LOCAL_MACHINE"):
            full = "HKLM" + line[len("HKEY_LOCAL_MACHINE"):]
            current = full[len(key):].lstrip("\\")
            tree[current] = {}
            continue
        value = _reg_value(line)
        if value and current is not None:
            tree[current][value[0]] = value[1]
    return tree


def reg_value(key, name):
    values = reg_query(key) or {}
    for k, v in values.items():
        if k.lower() == name.lower():
            return v
    return None


def reg_add(key, name, data, kind="REG_SZ"):
    """Writes one value (creating the key); /f so that reg never prompts."""
    args = ["reg", "add", key, "/t", kind, "/d", str(data), "/f"]
    args[3:3] = ["/v", name] if name is not None else ["/ve"]
    code, out = wine(*args)
    assert code == 0, out
    return code


def reg_add_key(key):
    code, out = wine("reg", "add", key, "/f")
    assert code == 0, out


def reg_delete_key(key):
    wine("reg", "delete", key, "/f")


def reg_delete_value(key, name):
    wine("reg", "delete", key, "/v", name, "/f")


def reg_key_exists(key):
    return reg_query(key) is not None


# --- the yes/no prompt of Instalvo and Bitacor ----------------------------------
# Both read one key, without Enter; only "y" or "Y" is a yes.

# Piped answers that are a no: another letter, Enter alone, the end of the
# input, and a blank before the "y" (only the first byte answers).
PROMPT_NO_INPUTS = [b"n", b"\r", b"", b" y"]
# Keys pressed on a console (tmux key names), each with True for a yes: F1
# has no character and answers no; Shift+Y ("Y") answers yes.
PROMPT_KEYS = [(["F1"], False), (["-l", "Y"], True)]


# --- services ---------------------------------------------------------------

STATE_NAMES = {1: "STOPPED", 2: "START_PENDING", 3: "STOP_PENDING", 4: "RUNNING",
               5: "CONTINUE_PENDING", 6: "PAUSE_PENDING", 7: "PAUSED"}


def sc_query(name):
    """(state number, fields dict) of a service, or None when it is unknown."""
    code, out = wine("sc", "query", name)
    if code != 0 or "STATE" not in out:
        return None
    fields = {}
    for line in out.split("\n"):
        m = re.match(r"^\s*(\w+)\s*:\s*(.*)$", line)
        if m:
            fields[m.group(1)] = m.group(2).strip()
    state = int(fields["STATE"].split()[0])
    return state, fields


def service_state(name):
    q = sc_query(name)
    return q[0] if q else None


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    """Polls predicate() until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def wait_state(name, state, timeout=20.0):
    return wait_until(lambda: service_state(name) == state, timeout,
                      what="service %s in state %s" % (name, STATE_NAMES.get(state, state)))


# --- event log (printed by Wine on the services' debug channels) ---------------

_EV_HEAD = re.compile(r"^(\w+):(\w+):fixme:advapi:ReportEventA \(\w+,0x(\w+),0x\w+,0x(\w+),\w+,0x(\w+),")
_EV_TEXT = re.compile(r'^(\w+):(\w+):(?:err|warn|trace):eventlog:ReportEventW L"(.*)"$')
EVENT_TYPES = {1: "error", 2: "warning", 4: "information", 0: "success"}


def _unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n in "\\\"":
                out.append(n); i += 2; continue
            if n in "trn":
                out.append({"t": "\t", "r": "\r", "n": "\n"}[n]); i += 2; continue
            if re.match(r"[0-9a-fA-F]{4}", text[i + 1:i + 5]):
                out.append(chr(int(text[i + 1:i + 5], 16))); i += 5; continue
        out.append(c); i += 1
    return "".join(out)


class EventLog:
    """Reads the events that services reported since this object was made."""

    def __init__(self, path=None):
        self.path = path or SERVICES_LOG
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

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


# --- sockets ----------------------------------------------------------------

def free_port():
    """A loopback TCP port that nobody listens on now."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def free_ports(n):
    """n distinct loopback ports that nobody listens on now."""
    ports = []
    while len(ports) < n:
        p = free_port()
        if p not in ports:
            ports.append(p)
    return ports


def connect(port, timeout=10.0):
    """Connects to 127.0.0.1:port, retrying until the listener is up."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            return s
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def recv_exact(sock, n, timeout=20.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def echo_through(port, payload=b"pasarel", timeout=10.0):
    """Sends payload through a relay port and returns what came back."""
    s = connect(port, timeout=timeout)
    try:
        s.sendall(payload)
        return recv_exact(s, len(payload), timeout=timeout)
    finally:
        s.close()


class EchoServer:
    """A loopback echo server on its own thread; each connection is echoed until EOF."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self._stop = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()
