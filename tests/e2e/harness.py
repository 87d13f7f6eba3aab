"""End-to-end harness: a private desktop, the platform's stand-in and the real shell.

A `Session` owns everything it starts: a private HOME and XDG folders, an Xvfb display, a
private D-Bus session bus with an unlocked gnome-keyring, the stand-in (tools/standin) and
any number of shell processes. Each process runs in its own process group and carries a
session marker in its environment; closing the session (or the death of the test process,
through a small watchdog) ends them all.

Settings come from the environment that ctest sets:
  VARLO_E2E_SHELL      the shell binary (tests that need it skip without it)
  VARLO_E2E_WEB_HOST   the build's web host, "localhost:8443" or "localhost" (port 443)
  VARLO_E2E_DOMAIN     the build's platform domain
  VARLO_E2E_CERT/_KEY  the development certificate the build trusts, and its key
  VARLO_E2E_ARTIFACTS  where screenshots and logs of failures go
  VARLO_E2E_KEEP=1     keep the session's temporary folder
Tests wait for events (page reports, log lines, windows), never for a fixed time.
"""

import json
import os
import pwd
import re
import secrets
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_ROOT = HERE.parent.parent
MARKER_VAR = "VARLO_E2E_SESSION"
PANEL_PATH = "/app/dutyforms"
PANEL_QUERY = "standalone=1&sv=1.1.0.11"
KEYRING_PASSWORD = "e2e-keyring"

# Generous bounds: the first WebKit start in a fresh session is slow, and CI machines vary.
LOAD_TIMEOUT = float(os.environ.get("VARLO_E2E_LOAD_TIMEOUT", "45"))
EVENT_TIMEOUT = float(os.environ.get("VARLO_E2E_EVENT_TIMEOUT", "20"))


class HarnessError(RuntimeError):
    pass


class Config:
    def __init__(self, environ=None):
        env = os.environ if environ is None else environ
        self.shell = env.get("VARLO_E2E_SHELL") or None
        self.web_host = env.get("VARLO_E2E_WEB_HOST") or "localhost:8443"
        self.domain = env.get("VARLO_E2E_DOMAIN") or "localhost"
        self.cert = env.get("VARLO_E2E_CERT") or None
        self.key = env.get("VARLO_E2E_KEY") or None
        self.standin = env.get("VARLO_E2E_STANDIN") or str(SOURCE_ROOT / "tools" / "standin" / "standin.py")
        self.gen_cert = str(SOURCE_ROOT / "scripts" / "gen-dev-cert")
        self.artifacts = Path(env.get("VARLO_E2E_ARTIFACTS") or Path(tempfile.gettempdir()) / "varlo-e2e-artifacts")
        self.keep = env.get("VARLO_E2E_KEEP") == "1"
        host, sep, port = self.web_host.rpartition(":")
        if sep and port.isdigit():
            self.host, self.port = host, int(port)
        else:
            self.host, self.port = self.web_host, 443

    @property
    def origin(self):
        return f"https://{self.web_host}"

    @property
    def panel_url(self):
        """The build's PANEL_URL."""
        return f"https://{self.web_host}{PANEL_PATH}?{PANEL_QUERY}"


# --- processes ----------------------------------------------------------------------

_WATCHDOG = r"""
import os, signal, sys
marker = sys.argv[1].encode()
if os.fork():
    os._exit(0)
os.setsid()
try:
    while sys.stdin.buffer.read(65536):
        pass
except Exception:
    pass
me = os.getpid()
for _ in range(3):
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == me:
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                entries = f.read().split(b"\0")
        except OSError:
            continue
        if b"VARLO_E2E_SESSION=" + marker in entries:
            try:
                os.kill(int(name), signal.SIGKILL)
            except OSError:
                pass
"""


def marked_pids(marker):
    """Processes whose environment carries this session's marker (all started by us)."""
    wanted = f"{MARKER_VAR}={marker}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            continue
    return found


class Processes:
    """Starts children in their own process groups and ends every one of them."""

    def __init__(self, marker):
        self.marker = marker
        self._procs = []
        self._lock = threading.Lock()
        # The watchdog outlives us by design: when this process dies without closing the
        # session (a ctest time-out kills it), the pipe closes and the watchdog ends the
        # processes that carry our marker.
        self._watchdog = subprocess.Popen([sys.executable, "-c", _WATCHDOG, marker], stdin=subprocess.PIPE,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True)
        self._watchdog.wait()
        self._watchdog_pipe = self._watchdog.stdin

    def start(self, argv, env, **kwargs):
        env = dict(env)
        env[MARKER_VAR] = self.marker
        proc = subprocess.Popen(argv, env=env, start_new_session=True, **kwargs)
        with self._lock:
            self._procs.append(proc)
        return proc

    @staticmethod
    def stop(proc, grace=3.0):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        # Whatever is left of the group (the process itself, or its children).
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            pass

    def stop_all(self):
        with self._lock:
            procs, self._procs = self._procs[::-1], []
        for proc in procs:
            self.stop(proc)
        for _ in range(3):
            left = marked_pids(self.marker)
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)
        try:
            self._watchdog_pipe.close()
        except OSError:
            pass


def read_line(stream, timeout, proc=None, what="a line"):
    """One line from a pipe within timeout, or HarnessError (also when proc ends first)."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise HarnessError(f"timed out waiting for {what}")
        ready, _, _ = select.select([fd], [], [], min(left, 0.5))
        if ready:
            chunk = os.read(fd, 1)
            if not chunk:
                raise HarnessError(f"stream closed while waiting for {what}")
            data += chunk
        elif proc is not None and proc.poll() is not None:
            raise HarnessError(f"process ended (status {proc.returncode}) while waiting for {what}")
    return data.decode("utf-8", "replace").strip()


def wait_until(condition, timeout, what, interval=0.1):
    """Polls condition() until it gives a true value; the value, or HarnessError."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


# --- the private desktop -------------------------------------------------------------

class Desktop:
    """A private HOME and XDG folders, an Xvfb display and a D-Bus session with a keyring."""

    def __init__(self, procs, root, keyring=True, display=True, screen="1920x1080x24"):
        self.procs = procs
        self.root = Path(root)
        self.keyring = keyring
        self.want_display = display
        self.screen = screen
        self.home = self.root / "home"
        self.runtime = self.root / "runtime"
        self.tmp = self.root / "tmp"
        self.logs = self.root / "logs"
        self.display = None
        self.bus_address = None

    def start(self):
        for folder in (self.home, self.runtime, self.tmp, self.logs, self.home / ".local" / "share",
                       self.home / ".config", self.home / ".cache"):
            folder.mkdir(parents=True, exist_ok=True)
        self.runtime.chmod(0o700)
        self.tmp.chmod(0o700)
        if self.want_display:
            self._start_xvfb()
            self._start_bus()
            if self.keyring:
                self._start_keyring()

    def env(self):
        """The base environment of everything started on this desktop."""
        user = pwd.getpwuid(os.getuid()).pw_name
        env = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": str(self.home),
            "USER": user,
            "LOGNAME": user,
            "SHELL": "/bin/sh",
            "TMPDIR": str(self.tmp),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "LANG": "C.UTF-8",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        }
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def _log(self, name):
        return open(self.logs / name, "ab")

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        try:
            with self._log("xvfb.log") as log:
                proc = self.procs.start(
                    ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen, "-nolisten", "tcp",
                     "-noreset"],
                    self.env(), pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            os.close(write_fd)
            write_fd = -1
            with os.fdopen(read_fd, "rb", buffering=0) as stream:
                read_fd = -1
                number = read_line(stream, 20, proc, "the Xvfb display number")
        finally:
            for fd in (read_fd, write_fd):
                if fd >= 0:
                    os.close(fd)
        self.display = ":" + number

    # The bus has no service files: nothing is started on demand, so a missing keyring fails
    # at once instead of activating a locked one with a prompt (as tests/support/with-keyring
    # does), and desktop services the shell may ask for (portal, accessibility) answer at once
    # that they are not there.
    _BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

    def _start_bus(self):
        config = self.root / "session.conf"
        config.write_text(self._BUS_CONFIG.format(socket=self.runtime / "bus"))
        with self._log("dbus.log") as log:
            proc = self.procs.start(
                ["dbus-daemon", "--config-file=" + str(config), "--nofork", "--nopidfile", "--nosyslog",
                 "--print-address=1"],
                self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        self.bus_address = read_line(proc.stdout, 20, proc, "the D-Bus address")
        proc.stdout.close()

    def bus_name_has_owner(self, name):
        result = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:" + name],
            env=self.env(), capture_output=True, text=True, timeout=10)
        return result.returncode == 0 and "boolean true" in result.stdout

    def _start_keyring(self):
        with self._log("keyring.log") as log:
            proc = self.procs.start(
                ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                self.env(), stdin=subprocess.PIPE, stdout=log, stderr=log)
        proc.stdin.write(KEYRING_PASSWORD.encode())
        proc.stdin.close()

        def owned():
            if proc.poll() is not None:
                raise HarnessError(f"gnome-keyring-daemon ended with status {proc.returncode}")
            return self.bus_name_has_owner("org.freedesktop.secrets")

        wait_until(owned, 20, "gnome-keyring to own org.freedesktop.secrets")
        # The login keyring must take a write without any prompt.
        attrs = ["varlo-e2e", "probe"]
        self.secret_store("e2e probe", attrs, "probe")
        if self.secret_lookup(attrs) != "probe":
            raise HarnessError("the test keyring does not keep secrets")
        self.secret_clear(attrs)

    def _secret_tool(self, args, stdin=None):
        return subprocess.run(["secret-tool", *args], env=self.env(), input=stdin, capture_output=True,
                              text=True, timeout=15)

    def secret_store(self, label, attributes, secret):
        result = self._secret_tool(["store", "--label=" + label, *attributes], secret)
        if result.returncode != 0:
            raise HarnessError("secret-tool store failed: " + result.stderr.strip())

    def secret_lookup(self, attributes):
        """The secret of the first matching item, or None."""
        result = self._secret_tool(["lookup", *attributes])
        return result.stdout if result.returncode == 0 else None

    def secret_clear(self, attributes):
        self._secret_tool(["clear", *attributes])

    # --- the display -------------------------------------------------------------

    _WINDOW_LINE = re.compile(
        r'^(?P<indent>\s*)(?P<id>0x[0-9a-f]+) (?:"(?P<name>.*)"|\(has no name\)): \((?P<cls>.*)\)\s+'
        r'(?P<w>\d+)x(?P<h>\d+)\+(?P<x>-?\d+)\+(?P<y>-?\d+)')

    def _x(self, argv, **kwargs):
        env = self.env()
        env["LC_ALL"] = "C.UTF-8"
        return subprocess.run(argv, env=env, capture_output=True, timeout=20, **kwargs)

    def windows(self):
        """Top-level windows: dicts with id, title (None without a name), class, size."""
        result = self._x(["xwininfo", "-root", "-tree"])
        if result.returncode != 0:
            raise HarnessError("xwininfo failed: " + result.stderr.decode(errors="replace"))
        found = []
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            m = self._WINDOW_LINE.match(line)
            if m:
                found.append((len(m.group("indent")), m))
        if not found:
            return []
        top = min(depth for depth, _ in found)
        return [{"id": m.group("id"), "title": m.group("name"), "class": m.group("cls"),
                 "width": int(m.group("w")), "height": int(m.group("h"))}
                for depth, m in found if depth == top]

    def window_property(self, window_id, name):
        result = self._x(["xprop", "-id", window_id, name])
        return result.stdout.decode("utf-8", "replace").strip() if result.returncode == 0 else ""

    def window_pid(self, window_id):
        m = re.search(r"= (\d+)", self.window_property(window_id, "_NET_WM_PID"))
        return int(m.group(1)) if m else None

    def is_viewable(self, window_id):
        result = self._x(["xwininfo", "-id", window_id])
        return b"Map State: IsViewable" in result.stdout

    def viewable_titles(self):
        return [w["title"] for w in self.windows() if w["title"] is not None and self.is_viewable(w["id"])]

    def wait_window(self, title, timeout=None, pid=None):
        """The viewable top-level window with this title (and of this process, if given)."""
        def find():
            for w in self.windows():
                if w["title"] != title or not self.is_viewable(w["id"]):
                    continue
                if pid is None or self.window_pid(w["id"]) == pid:
                    return w
            return None
        return wait_until(find, LOAD_TIMEOUT if timeout is None else timeout, f"a window titled {title!r}",
                          interval=0.2)

    def screenshot(self, path):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        result = self._x(["import", "-window", "root", str(path)])
        if result.returncode != 0:
            raise HarnessError("import failed: " + result.stderr.decode(errors="replace"))
        return path


# --- the stand-in --------------------------------------------------------------------

class Standin:
    """The stand-in platform process and a client for its control API and event log."""

    def __init__(self, procs, config, logs, port=None, http=True, alt=False):
        self.procs = procs
        self.config = config
        self.logs = Path(logs)
        self.port = config.port if port is None else port
        self.want_http = http
        self.want_alt = alt
        self.ports = {}
        self.proc = None
        self._context = ssl.create_default_context(cafile=config.cert)
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                   urllib.request.HTTPSHandler(context=self._context))

    def start(self, env):
        argv = [sys.executable, self.config.standin, "--cert", self.config.cert, "--key", self.config.key,
                "--port", str(self.port)]
        if self.want_http:
            argv += ["--http-port", "0"]
        if self.want_alt:
            argv += ["--alt-port", "0"]
        log_path = self.logs / "standin.log"
        with open(log_path, "ab") as log:
            self.proc = self.procs.start(argv, env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=log)
        try:
            ready = json.loads(read_line(self.proc.stdout, 20, self.proc, "the stand-in to listen"))
        except HarnessError as e:
            raise HarnessError(f"{e}; stand-in log: {log_path.read_text(errors='replace').strip()}") from None
        self.proc.stdout.close()
        self.ports = {k: v for k, v in ready.items() if k in ("https", "http", "alt_https")}
        self.port = self.ports["https"]

    # --- addresses -----------------------------------------------------------

    def url(self, path="/", host=None):
        """An https address of the stand-in; by default on the build's web host."""
        host = host or self.config.host
        default = self.port == 443
        return f"https://{host}{'' if default else ':' + str(self.port)}{path}"

    def ip_url(self, path="/"):
        """The same site under another host name: 127.0.0.1."""
        return self.url(path, host="127.0.0.1")

    def http_url(self, path="/"):
        return f"http://{self.config.host}:{self.ports['http']}{path}"

    def alt_url(self, path="/"):
        return f"https://{self.config.host}:{self.ports['alt_https']}{path}"

    # --- client --------------------------------------------------------------

    def call(self, method, path, body=None, timeout=40, headers=None):
        """(status, parsed JSON body or None) for a request to the stand-in."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"https://127.0.0.1:{self.port}{path}", data=data, method=method)
        # The certificate names localhost as well; the host header keeps the site's name.
        request.add_header("Host", f"{self.config.host}:{self.port}")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        for key, value in (headers or {}).items():
            request.add_header(key, value)
        try:
            with self._opener.open(request, timeout=timeout) as response:
                status, raw = response.status, response.read()
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
        try:
            return status, json.loads(raw) if raw else None
        except json.JSONDecodeError:
            return status, raw.decode("utf-8", "replace")

    def control(self, name, **body):
        status, answer = self.call("POST", "/control/" + name, body)
        if status != 200:
            raise HarnessError(f"control {name} answered {status}: {answer}")
        return answer

    def state(self):
        return self.call("GET", "/control/state")[1]

    def reset(self):
        """Forgets scenarios, behaviours and sessions; gives the next event number to wait from."""
        return self.control("reset")["next"]

    def next_seq(self):
        return self.state()["next"]

    def set_scenario(self, script, key="default", once=False):
        self.control("scenario", script=script, key=key, once=once)

    def set_endpoint(self, path, **behaviour):
        self.control("endpoint", path=path, **behaviour)

    def events(self, since, timeout=0.0):
        status, answer = self.call("GET", f"/events?since={since}&timeout={timeout}", timeout=timeout + 20)
        if status != 200:
            raise HarnessError(f"/events answered {status}")
        return answer["events"], answer["next"]

    def collect(self, since, predicate=lambda e: True):
        """Every event after `since` that satisfies predicate, without waiting."""
        events, _ = self.events(since)
        return [e for e in events if predicate(e)]

    def wait(self, predicate, since, timeout=None, what="an event"):
        """The first event after `since` that satisfies predicate."""
        timeout = EVENT_TIMEOUT if timeout is None else timeout
        deadline = time.monotonic() + timeout
        cursor = since
        seen = []
        while True:
            left = deadline - time.monotonic()
            events, cursor = self.events(cursor, max(0.0, min(left, 10.0)))
            for event in events:
                seen.append(event)
                if predicate(event):
                    return event
            if time.monotonic() >= deadline:
                tail = "\n".join(json.dumps(e, ensure_ascii=False) for e in seen[-15:])
                raise HarnessError(f"timed out after {timeout:.0f} s waiting for {what}; last events:\n{tail}")

    def wait_report(self, kind, since, timeout=None, where=lambda e: True, what=None):
        return self.wait(lambda e: e["type"] == "report" and e["kind"] == kind and where(e), since, timeout,
                         what or f"a {kind!r} report")

    def requests(self, since, route=None):
        return self.collect(since, lambda e: e["type"] == "request" and (route is None or e["route"] == route))


# --- the shell -----------------------------------------------------------------------

class Shell:
    """One shell process with its standard error and output captured line by line."""

    def __init__(self, procs, argv, env, log_path):
        self.argv = argv
        self.log_path = Path(log_path)
        self._lines = []
        self._cond = threading.Condition()
        self._log = open(self.log_path, "ab")
        self.proc = procs.start(argv, env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stderr, "err"), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stdout, "out"), daemon=True)]
        for reader in self._readers:
            reader.start()

    @property
    def pid(self):
        return self.proc.pid

    def _read(self, stream, name):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self._lines.append((name, line))
                # A helper process of the shell may keep the pipe open after stop().
                if not self._log.closed:
                    self._log.write(f"[{name}] {line}\n".encode())
                    self._log.flush()
                self._cond.notify_all()
        stream.close()

    def lines(self, stream="err"):
        with self._cond:
            return [line for name, line in self._lines if name == stream]

    def stderr_text(self):
        return "\n".join(self.lines("err"))

    def wait_line(self, pattern, timeout=None, stream="err", start=0):
        """The first line (from index `start` on) that matches the regular expression."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + (EVENT_TIMEOUT if timeout is None else timeout)
        with self._cond:
            while True:
                lines = [line for name, line in self._lines if name == stream]
                for line in lines[start:]:
                    if regex.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = "\n".join(lines[-20:])
                    raise HarnessError(f"timed out waiting for a line matching {pattern!r}; last lines:\n{tail}")
                self._cond.wait(min(left, 0.5))

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=None):
        try:
            return self.proc.wait(EVENT_TIMEOUT if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"the shell (pid {self.pid}) did not exit in time") from None

    def stop(self):
        Processes.stop(self.proc)
        for reader in self._readers:
            reader.join(5)
        with self._cond:
            self._log.close()


# --- recorded programs ---------------------------------------------------------------

_RECORDER = """#!{python}
import json, os, sys
argv = sys.argv[1:]
with open({log!r}, "a") as log:
    log.write(json.dumps({{"name": {name!r}, "argv": argv, "pid": os.getpid()}}) + "\\n")
{body}
sys.stdout.write({stdout!r})
sys.stdout.flush()
sys.exit({code})
"""

# A `which` that knows only the programs of its own folder.
WHICH_BODY = """
here = os.path.dirname(os.path.abspath(__file__))
found = [os.path.join(here, a) for a in argv if os.access(os.path.join(here, a), os.X_OK)]
print("\\n".join(found))
sys.exit(0 if found and len(found) == len([a for a in argv if not a.startswith("-")]) else 1)
"""


class Recorder:
    """Stand-ins for external programs, first on PATH, that note every call's arguments."""

    def __init__(self, folder):
        self.bin = Path(folder) / "bin"
        self.bin.mkdir(parents=True, exist_ok=True)
        self.log = Path(folder) / "calls.jsonl"
        self.log.touch()

    def add(self, name, code=0, stdout="", body=""):
        """A program `name` that records its arguments, runs `body` (Python), prints and exits."""
        path = self.bin / name
        path.write_text(_RECORDER.format(python=sys.executable, log=str(self.log), name=name, body=body,
                                         stdout=stdout, code=code))
        path.chmod(0o755)
        return path

    def add_which(self):
        return self.add("which", body=WHICH_BODY)

    def remove(self, name):
        (self.bin / name).unlink(missing_ok=True)

    def calls(self, name=None):
        entries = [json.loads(line) for line in self.log.read_text().splitlines() if line.strip()]
        return [e for e in entries if name is None or e["name"] == name]

    def path(self, base):
        return f"{self.bin}:{base}"


# --- the session ---------------------------------------------------------------------

class Session:
    """Everything one group of tests needs; use as a context manager."""

    def __init__(self, name, config=None, keyring=True, display=True, standin=True, standin_port=None, http=True,
                 alt=False):
        self.name = name
        self.config = config or Config()
        self.marker = secrets.token_hex(8)
        self.root = Path(tempfile.mkdtemp(prefix=f"varlo-e2e-{name}-"))
        self.procs = Processes(self.marker)
        self._cert_dir = None
        if not (self.config.cert and self.config.key):
            # Without the build's certificate (harness self-tests), make one for this session.
            self._cert_dir = self.root / "cert"
            subprocess.run([self.config.gen_cert, str(self._cert_dir)], check=True, timeout=60)
            self.config.cert = str(self._cert_dir / "cert.pem")
            self.config.key = str(self._cert_dir / "key.pem")
        self.desktop = Desktop(self.procs, self.root, keyring=keyring, display=display)
        self.standin = Standin(self.procs, self.config, self.desktop.logs, port=standin_port, http=http,
                               alt=alt) if standin else None
        self.shells = []
        self._shell_count = 0

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        self.desktop.start()
        if self.standin:
            self.standin.start(self.desktop.env())

    def env(self, extra=None, unset=()):
        """The desktop's environment without the `unset` names, then with `extra` set."""
        env = self.desktop.env()
        for name in unset:
            env.pop(name, None)
        env.update(extra or {})
        return env

    def shell(self, *args, env=None, unset=(), binary=None):
        """Starts the shell with these arguments and environment changes."""
        binary = binary or self.config.shell
        if not binary:
            raise HarnessError("no shell binary (VARLO_E2E_SHELL)")
        self._shell_count += 1
        shell = Shell(self.procs, [binary, *args], self.env(env, unset),
                      self.desktop.logs / f"shell-{self._shell_count}.log")
        self.shells.append(shell)
        return shell

    def recorder(self, name="recorded"):
        """A fresh Recorder; pass env={"PATH": recorder.path(session.env()["PATH"])} to the shell."""
        return Recorder(self.root / name)

    def artifact(self, name):
        folder = self.config.artifacts / self.name
        folder.mkdir(parents=True, exist_ok=True)
        return folder / name

    def save_failure(self, label):
        """Keeps a screenshot and the logs of this session for a failed test."""
        safe = re.sub(r"[^A-Za-z0-9_.-]+", "_", label)
        try:
            self.desktop.screenshot(self.artifact(f"{safe}.png"))
        except Exception as e:  # the display may be the thing that failed
            sys.stderr.write(f"harness: no screenshot: {e}\n")
        for log in self.desktop.logs.glob("*.log"):
            shutil.copy(log, self.artifact(f"{safe}-{log.name}"))

    def stop_shells(self):
        for shell in self.shells:
            shell.stop()
        self.shells = []

    def close(self):
        self.stop_shells()
        self.procs.stop_all()
        if not self.config.keep:
            shutil.rmtree(self.root, ignore_errors=True)


class ShellTestCase(unittest.TestCase):
    """Base of the shell's end-to-end tests: one session per class, a fresh stand-in per test."""

    keyring = True
    needs_shell = True

    @classmethod
    def setUpClass(cls):
        config = Config()
        if cls.needs_shell and not config.shell:
            raise unittest.SkipTest("no shell binary (VARLO_E2E_SHELL)")
        cls.session = Session(cls.__name__, config=config, keyring=cls.keyring, alt=True)
        cls.session.__enter__()
        cls.config = cls.session.config
        cls.standin = cls.session.standin
        cls.desktop = cls.session.desktop

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def setUp(self):
        self.mark = self.standin.reset()
        self.addCleanup(self.session.stop_shells)

    def run(self, result=None):
        # Keep a screenshot and the logs of every failing test, taken while its shells still run.
        result = result if result is not None else self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        original = self.doCleanups

        def cleanups():
            if len(result.failures) + len(result.errors) > before:
                self.session.save_failure(self.id())
            return original()

        self.doCleanups = cleanups
        return super().run(result)

    # --- helpers -----------------------------------------------------------------

    def start_shell(self, *args, env=None, unset=()):
        return self.session.shell(*args, env=env, unset=unset)

    def wait_report(self, kind, where=lambda e: True, timeout=None, what=None):
        return self.standin.wait_report(kind, self.mark, timeout=timeout, where=where, what=what)

    def wait_loaded(self, where=lambda e: True, timeout=None, what=None):
        """The first page-load report after the test's start that satisfies where()."""
        return self.wait_report("loaded", where, LOAD_TIMEOUT if timeout is None else timeout, what)

    def scenario(self, script, key="default", once=False):
        self.standin.set_scenario(script, key=key, once=once)
