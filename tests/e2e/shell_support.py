"""Helpers for the shell-core end-to-end tests: scenarios with constants, results by page,
signals from a test to a waiting page, and page-side snippets shared by several modules.

Pages pick their scenario by the `scn` value of their query (see tools/standin), so a test
that drives several pages gives each page address its own `scn` and waits for that page's
result here.
"""

import json
import os
import urllib.parse

from harness import LOAD_TIMEOUT

PANEL_KEY = "/app/dutyforms"

# The permission tables refuse with this text, the key called in place of {}.
NOT_ALLOWED = "Command {} not allowed by ACL"
NOT_FOUND = "Command {} not found"

# Page-side helpers that scenarios may use (prepended to every script made by `script`).
PAGE_HELPERS = r"""
// Resolves once cond() holds (checked now, on every `events` event and every 50 ms), or
// after ms with false.
function until(cond, ms, events) {
  return new Promise(function (resolve) {
    var done = false;
    function check() {
      if (done) return;
      var ok = false;
      try { ok = !!cond(); } catch (e) { ok = false; }
      if (ok) finish(true);
    }
    function finish(value) {
      done = true;
      clearInterval(timer);
      clearTimeout(limit);
      (events || []).forEach(function (name) { window.removeEventListener(name, check); });
      resolve(value);
    }
    var timer = setInterval(check, 50);
    var limit = setTimeout(function () { finish(false); }, ms);
    (events || []).forEach(function (name) { window.addEventListener(name, check); });
    check();
  });
}

// Waits for the test to raise the signal `name` (shell_support.raise_signal).
async function signal(name, ms) {
  var deadline = Date.now() + (ms || 60000);
  while (Date.now() < deadline) {
    try {
      var r = await fetch("/e2e-signal/" + encodeURIComponent(name), { cache: "no-store" });
      if ((await r.text()) === "go") return true;
    } catch (e) {}
    await vl.sleep(100);
  }
  throw new Error("signal " + name + " never came");
}

// The page's load event (at once when it has already fired).
function loaded() {
  if (document.readyState === "complete") return Promise.resolve();
  return new Promise(function (resolve) { window.addEventListener("load", function () { resolve(); }, { once: true }); });
}

function innerSize() { return { width: window.innerWidth, height: window.innerHeight }; }
"""


def script(body, **constants):
    """A scenario: constants (as JSON) and the page helpers, then `body`."""
    lines = [f"const {name} = {json.dumps(value, ensure_ascii=False)};" for name, value in constants.items()]
    return "\n".join(lines) + "\n" + PAGE_HELPERS + "\n" + body


def scn_of(address):
    """The `scn` query value of a page address, or None."""
    values = urllib.parse.parse_qs(urllib.parse.urlsplit(address or "").query).get("scn")
    return values[0] if values else None


def with_scn(address, key):
    """The address with `scn=key` added to its query."""
    parts = urllib.parse.urlsplit(address)
    query = (parts.query + "&" if parts.query else "") + "scn=" + urllib.parse.quote(key)
    return urllib.parse.urlunsplit(parts._replace(query=query))


ANY = object()


def page_matches(event, scn=ANY, role=None):
    """scn: a page's `scn` value, None for a page without one, ANY for any page."""
    return ((scn is ANY or scn_of(event.get("page")) == scn)
            and (role is None or event.get("role") == role))


def wait_result(test, scn=ANY, role=None, kind="result", since=None, timeout=None):
    """The data of the first `kind` report of the page with this scn (and role) since the
    test's start; a scenario error of that page fails the test at once."""
    def match(event):
        return (event["type"] == "report" and event["kind"] in (kind, "scenario-error")
                and page_matches(event, scn, role))

    page = "any page" if scn is ANY else "the page without scn" if scn is None else f"the page scn={scn}"
    event = test.standin.wait(match, test.mark if since is None else since,
                              LOAD_TIMEOUT if timeout is None else timeout,
                              f"a {kind!r} report from {page}" + (f" ({role})" if role else ""))
    if event["kind"] == "scenario-error":
        test.fail(f"the scenario of {event['page']} failed: {event['data']}")
    return event


def raise_signal(test, name):
    """Lets a page that waits in `signal(name)` go on."""
    test.standin.set_endpoint("/e2e-signal/" + name, body="go", content_type="text/plain")


def run_panel(test, body, *args, env=None, timeout=None, **constants):
    """Starts the shell with this scenario on its panel page; the panel's result data."""
    test.scenario(script(body, **constants), key=PANEL_KEY, once=True)
    test.start_shell(*args, env=env)
    return wait_result(test, scn=None, role="panel", timeout=timeout)["data"]


def refused(key):
    return {"ok": False, "error": NOT_ALLOWED.format(key)}


def failed(text):
    return {"ok": False, "error": text}


def answered(value):
    return {"ok": True, "value": value}


def children_of(pid, runs):
    """Process ids of pid's children for which runs(child_pid) holds; gone processes are skipped."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                parent = int(f.read().rpartition(")")[2].split()[1])
            if parent == pid and runs(int(name)):
                found.append(int(name))
        except (OSError, ValueError, IndexError):
            continue
    return found
