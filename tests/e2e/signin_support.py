"""Helpers of the shared sign-in tests: the record in the keyring, the sign-in folder.

The names and formats here are the ones every desktop shell of the platform shares (the
item's attributes, the record's JSON, the folder's name, "device.lock" and "signed-out-at"),
written out independently of the shell's code so that the tests check the shell against
them rather than against itself.
"""

import contextlib
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from harness import Desktop, HarnessError

RECORD_KEYS = ("v", "user_id", "refresh_token", "updated_at")
USER_ID = re.compile(r"[A-Za-z0-9_-]{1,64}")
REFRESH_TOKEN = re.compile(r"[A-Za-z0-9+\-./=_~]{16,4096}")

# The watcher looks at the marker this often; a quiet period of a few of these shows that a
# check that could have acted did not.
WATCH_PERIOD = 1.5
QUIET_PERIOD = 3 * WATCH_PERIOD + 0.5

SIGNED_OUT_ELSEWHERE = ("[varlo-signin] signed out elsewhere: clearing this app's cookies and showing the "
                        "sign-in wall")


def vault_service(domain):
    """The secret-store service name: the domain's labels reversed, then ".desktop.signin"."""
    return ".".join(reversed(domain.split("."))) + ".desktop.signin"


def vault_attributes(domain):
    """The secret-tool attribute list by which every shell finds the shared record."""
    return ["service", vault_service(domain), "username", "shared", "target", "default"]


def record_json(user_id, refresh_token, updated_at=None):
    updated_at = int(time.time() * 1000) if updated_at is None else updated_at
    return json.dumps({"v": 1, "user_id": user_id, "refresh_token": refresh_token, "updated_at": updated_at},
                      separators=(",", ":"))


class Vault:
    """The shared record in a desktop's keyring, read and written with secret-tool."""

    def __init__(self, desktop, domain):
        self.desktop = desktop
        self.attributes = vault_attributes(domain)

    def seed(self, user_id, refresh_token):
        """Stores a record the way another program of the platform might (secret-tool adds its own
        xdg:schema attribute, which the shell's lookups must not depend on)."""
        self.desktop.secret_store("shared sign-in (e2e)", self.attributes, record_json(user_id, refresh_token))

    def raw(self):
        return self.desktop.secret_lookup(self.attributes)

    def record(self):
        """The stored record as a dict (checked against the record's rules), or None."""
        text = self.raw()
        if text is None:
            return None
        record = json.loads(text)
        if list(record) != list(RECORD_KEYS) or record["v"] != 1 or not USER_ID.fullmatch(record["user_id"]) \
                or not REFRESH_TOKEN.fullmatch(record["refresh_token"]) or not isinstance(record["updated_at"], int):
            raise AssertionError(f"the stored record breaks the record's rules: {text!r}")
        if text != json.dumps(record, separators=(",", ":")):
            raise AssertionError(f"the stored record is not compact JSON: {text!r}")
        return record

    def clear(self):
        self.desktop.secret_clear(self.attributes)

    def seed_bytes(self, secret):
        """Stores raw secret bytes, which need not be text."""
        subprocess.run(["secret-tool", "store", "--label=shared sign-in (e2e, bytes)", *self.attributes],
                       env=self.desktop.env(), input=secret, capture_output=True, timeout=15, check=True)

    def raw_bytes(self):
        result = subprocess.run(["secret-tool", "lookup", *self.attributes], env=self.desktop.env(),
                                capture_output=True, timeout=15)
        return result.stdout if result.returncode == 0 else None


def signin_dir(env):
    """The sign-in folder that a program started with `env` uses."""
    if env.get("VARLO_SIGNIN_DIR"):
        return Path(env["VARLO_SIGNIN_DIR"])
    base = env.get("XDG_RUNTIME_DIR") or env.get("TMPDIR", "/tmp")
    # The low 32 bits of 64-bit FNV-1a over HOME.
    h = 0x84222325
    for byte in env.get("HOME", "").encode():
        h = ((h ^ byte) * 0x1B3) & 0xFFFFFFFF
    return Path(base) / f"varlo-signin-{h:08x}"


def read_marker(folder):
    """The signed-out marker's value, or None when there is no marker file."""
    try:
        return int((Path(folder) / "signed-out-at").read_text().strip())
    except FileNotFoundError:
        return None


def write_marker(folder, value):
    folder = Path(folder)
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    (folder / "signed-out-at").write_text(f"{value}\n")


@contextlib.contextmanager
def hold_device_lock(folder):
    """Holds the device lock the way another program of the platform does: a fresh
    "device.lock" with our process id, removed afterwards."""
    folder = Path(folder)
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    path = folder / "device.lock"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, f"{os.getpid()}\n".encode())
    finally:
        os.close(fd)
    try:
        yield path
    finally:
        path.unlink(missing_ok=True)


def make_stale_lock(folder, age=60):
    """A "device.lock" left behind by a holder that died `age` seconds ago."""
    folder = Path(folder)
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    path = folder / "device.lock"
    path.write_text("999999\n")
    then = time.time() - age
    os.utime(path, (then, then))
    return path


_FLOCK_HOLDER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def hold_flock(path):
    """Another process holds an exclusive flock on `path` until the block ends."""
    proc = subprocess.Popen([sys.executable, "-c", _FLOCK_HOLDER, str(path)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        if proc.stdout.readline().strip() != b"held":
            raise HarnessError(f"could not lock {path}")
        yield
    finally:
        proc.kill()
        proc.wait(10)
        proc.stdin.close()
        proc.stdout.close()


class ConnectProxy:
    """A recording HTTP proxy on 127.0.0.1 that tunnels CONNECT requests. Notes the target
    and User-Agent of each; a target that cannot be reached gets a 502."""

    def __init__(self):
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        self._lock = threading.Lock()
        self._connects = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def connects(self):
        """(target, user agent) of every CONNECT so far."""
        with self._lock:
            return list(self._connects)

    def close(self):
        self._closed = True
        self._server.close()

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            client.settimeout(30)
            head = b""
            try:
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    chunk = client.recv(4096)
                    if not chunk:
                        return
                    head += chunk
            except OSError:
                return
            head, _, rest = head.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, _, target = lines[0].partition(" ")
            target = target.rpartition(" ")[0]
            agent = next((line.split(":", 1)[1].strip() for line in lines[1:]
                          if line.lower().startswith("user-agent:")), None)
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            with self._lock:
                self._connects.append((target, agent))
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            except (OSError, ValueError):
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            with upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
                self._relay(client, upstream)

    @staticmethod
    def _relay(a, b):
        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for sock in (src, dst):
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)

        other = threading.Thread(target=pump, args=(b, a), daemon=True)
        other.start()
        pump(a, b)
        other.join(30)


def desktop_proxy_env(config_home, proxy_port):
    """Environment of a GNOME desktop whose settings (and nothing else) name an https proxy
    on 127.0.0.1 for every host: GSettings' keyfile backend in a private config folder."""
    settings = Path(config_home) / "glib-2.0" / "settings"
    settings.mkdir(parents=True, exist_ok=True)
    (settings / "keyfile").write_text(
        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
        f"[system/proxy/https]\nhost='127.0.0.1'\nport={proxy_port}\n")
    return {"XDG_CONFIG_HOME": str(config_home), "GSETTINGS_BACKEND": "keyfile", "XDG_CURRENT_DESKTOP": "GNOME"}


def run_cli(procs, binary, args, env, timeout=30):
    """Runs the shell's command-line action: (exit code, stdout, stderr, seconds taken)."""
    started = time.monotonic()
    proc = procs.start([binary, *args], env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        procs.stop(proc)
        raise HarnessError(f"{args} did not finish within {timeout} s") from None
    return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), \
        time.monotonic() - started


class HeadlessDesktop(Desktop):
    """A private HOME and XDG folders and a D-Bus session, with an unlocked gnome-keyring or
    with nothing that answers for the Secret Service, and no display: enough for the
    command-line actions."""

    def __init__(self, procs, root, keyring=True):
        super().__init__(procs, root, keyring=keyring, display=False)

    def start(self):
        super().start()
        self._start_bus()
        if self.keyring:
            self._start_keyring()
