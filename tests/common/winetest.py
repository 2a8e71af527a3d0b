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
import socket
import threading
import time

import pasarel_wine
from pasarel_wine import (  # noqa: F401  (the tests take the Wine session's facts from here too)
    HKLM_SERVICES,
    PAUSED,
    RUNNING,
    START_PENDING,
    STOP_PENDING,
    STOPPED,
    delete_service,
    drive_c,
    reg_add,
    reg_add_key,
    reg_delete_key,
    reg_delete_value,
    reg_key_exists,
    reg_query,
    reg_tree,
    reg_value,
    sc_query,
    service_state,
    system32_files,
    wait_state,
    wait_until,
    wine,
    winpath,
)

BIN = os.environ.get(
    "PASAREL_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")
)
SERVICES_LOG = os.environ.get("PASAREL_SERVICES_LOG", "")
TMP = os.environ.get("PASAREL_TMP", "/tmp")


def exe(name):
    """Unix path of one of our programs in the build's bin folder."""
    return os.path.abspath(os.path.join(BIN, name))


# --- the yes/no prompt of Instalvo and Bitacor ----------------------------------
# Both read one key, without Enter; only "y" or "Y" is a yes.

# Piped answers that are a no: another letter, Enter alone, the end of the
# input, and a blank before the "y" (only the first byte answers).
PROMPT_NO_INPUTS = [b"n", b"\r", b"", b" y"]
# Keys pressed on a console (tmux key names), each with True for a yes: F1
# has no character and answers no; Shift+Y ("Y") answers yes.
PROMPT_KEYS = [(["F1"], False), (["-l", "Y"], True)]


# --- event log ----------------------------------------------------------------


class EventLog(pasarel_wine.EventLog):
    """Reads the events that services reported since this object was made,
    from the session's event output (PASAREL_SERVICES_LOG) unless told another."""

    def __init__(self, path=None):
        super().__init__(path or SERVICES_LOG)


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
