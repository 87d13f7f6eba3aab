"""Helpers of the catalogue and self-update end-to-end tests (and scripts/bench).

A test gets its own HOME and TMPDIR (so "Applications" and the download folders start empty)
and recording programs first on PATH. Page scenarios start with PRELUDE, which talks to the
install bridge the way the catalogue page does: requests posted to the page's own window,
replies read from the messages the page has received.
"""

import importlib.util
import json
import os
import stat
from pathlib import Path

from harness import EVENT_TIMEOUT, ShellTestCase, wait_until

CATALOGUE_PATH = "/app/dorvan-desktop"
PIECE_SIZE = 2 << 20

# Scenario helpers; `SINCE` (the event number to wait for signals from) is set by `scenario()`.
PRELUDE = r"""
const TERMINAL = ["installed", "failed", "cancelled"];
function isReply(entry) {
  return entry.fromSelf && entry.data && entry.data.varloDorvanReply === 1;
}
function replies(test) {
  return vl.messages.filter(function (e) { return isReply(e) && test(e.data); })
                    .map(function (e) { return e.data; });
}
async function nextReply(test, ms) {
  const entry = await vl.waitMessage(function (e) { return isReply(e) && test(e.data); }, ms || 30000);
  return entry ? entry.data : null;
}
function ask(message) {
  window.postMessage(Object.assign({ varloDorvan: 1 }, message), location.origin);
}
// The terminal state of one install request and every reply of its key, in order.
async function finished(key, ms) {
  const end = await nextReply(function (m) {
    return m.op === "state" && m.key === key && TERMINAL.indexOf(m.state) >= 0;
  }, ms || 60000);
  return { end: end, replies: replies(function (m) { return m.key === key; }) };
}
async function install(fields, ms) {
  ask(Object.assign({ op: "install" }, fields));
  return finished(fields.key, ms);
}
// Waits for the test to post a report of this kind (see `send_signal`); its data, or null
// when none came in time.
async function waitSignal(kind, ms) {
  const deadline = Date.now() + (ms || 30000);
  let since = SINCE;
  while (Date.now() < deadline) {
    const wait = Math.max(0, Math.min(10, (deadline - Date.now()) / 1000));
    const answer = await (await fetch("/events?since=" + since + "&timeout=" + wait, { cache: "no-store" })).json();
    for (const e of answer.events) if (e.type === "report" && e.kind === kind) return { data: e.data };
    since = answer.next;
  }
  return null;
}
"""


def scenario(body, since, **values):
    """PRELUDE, `SINCE`, one `const NAME = <JSON>;` per value, then the scenario's body."""
    lines = [PRELUDE, f"const SINCE = {int(since)};"]
    lines += [f"const {name} = {json.dumps(value)};" for name, value in values.items()]
    lines.append(body)
    return "\n".join(lines)


def send_signal(standin, kind, data=None):
    """A report that a waiting scenario (`waitSignal`) acts on."""
    status, _ = standin.call("POST", "/report", {"kind": kind, "role": "test", "data": data})
    if status != 200:
        raise AssertionError(f"signal {kind!r} answered {status}")


def standin_site(config):
    """The stand-in's own module, for the bytes of its package files."""
    spec = importlib.util.spec_from_file_location("varlo_standin_site", config.standin)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def generated(site, size, seed=0, version=1):
    """The bytes the stand-in sends for `?size=N&seed=S` (in the given version of the package)."""
    return b"".join(site.generated_bytes(seed + o, min(65536, size - o), version) for o in range(0, size, 65536))


# A program that notes which descriptors it was started with, before it opens any.
FD_PROBE = """
fds = []
for fd in range(4096):
    try:
        fds.append([fd, os.readlink(f"/proc/self/fd/{{fd}}")])
    except OSError:
        pass
with open({out!r}, "a") as probe:
    probe.write(json.dumps({{"argv": sys.argv, "fds": fds}}) + "\\n")
"""


def fd_probe(out):
    """Python lines that append {"argv", "fds": [[fd, target], ...]} to `out`."""
    return FD_PROBE.format(out=str(out))


def files_in(folder):
    folder = Path(folder)
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class PrivateDirs:
    """A HOME, a TMPDIR and recorded programs of one test."""

    def __init__(self, session, name):
        self.root = session.root / "cases" / name
        self.home = self.root / "home"
        self.tmp = self.root / "tmp"
        for folder in (self.home, self.tmp):
            folder.mkdir(parents=True, exist_ok=True)
        self.tmp.chmod(0o700)
        self.recorder = session.recorder(f"cases/{name}/recorded")
        self.base_path = session.env()["PATH"]

    @property
    def applications(self):
        return self.home / "Applications"

    @property
    def dorvan_folder(self):
        return self.tmp / "varlo-dorvan"

    @property
    def update_folder(self):
        return self.tmp / "varlo-update"

    def env(self, **extra):
        env = {"HOME": str(self.home), "TMPDIR": str(self.tmp), "PATH": self.recorder.path(self.base_path)}
        env.update(extra)
        return env


class DorvanTestCase(ShellTestCase):
    """Runs one page scenario per shell, with a private HOME, TMPDIR and PATH."""

    def private_dirs(self):
        return PrivateDirs(self.session, self.id().rsplit(".", 1)[-1] + f"-{self.standin.next_seq()}")

    def start_on(self, path, dirs, body, env=None, prefix=(), **values):
        """Starts a shell on this stand-in page, which runs the scenario `body` with `values`.

        `prefix` is a command line that runs the shell (limits, namespaces): the shell's
        path and its arguments are appended to it."""
        self.since = self.standin.next_seq()
        self.scenario(scenario(body, self.since, **values), key=path.split("?")[0])
        if prefix:
            return self.session.shell(*prefix[1:], self.config.shell, self.standin.url(path),
                                      env=dirs.env(**(env or {})), binary=prefix[0])
        return self.start_shell(self.standin.url(path), env=dirs.env(**(env or {})))

    def result(self, role, timeout=60):
        """The result of the scenario of the last `start_on`; fails on a scenario or page error."""
        def trouble(e):
            return e["type"] == "report" and e["kind"] in ("scenario-error", "page-error")
        try:
            report = self.standin.wait_report("result", self.since, timeout=timeout, where=lambda e: e["role"] == role)
        finally:
            problems = self.standin.collect(self.since, trouble)
            self.assertEqual(problems, [], "the page reported errors")
        return report["data"]

    def wait_file(self, path, min_size, timeout=None):
        """Waits until the file exists with at least min_size bytes."""
        def grown():
            try:
                return os.stat(path).st_size >= min_size
            except FileNotFoundError:
                return False
        wait_until(grown, EVENT_TIMEOUT if timeout is None else timeout, f"{path} to reach {min_size} bytes")

    def wait_gone(self, path, timeout=None):
        wait_until(lambda: not os.path.lexists(path), EVENT_TIMEOUT if timeout is None else timeout,
                   f"{path} to be deleted")
