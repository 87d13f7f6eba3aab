"""The page API of the real shell: calls with the invoke key, and forged calls without it."""

import json
import unittest

from harness import ShellTestCase

CALLS = r"""
return {
  version: await vl.invoke("plugin:app|version", {}),
  version_without_args: await vl.invoke("plugin:app|version"),
  is_promise: window.__SHELLKIT__.invoke("plugin:app|version", {}) instanceof Promise,
  global_is_fixed: (function () {
    try { window.__SHELLKIT__ = null; } catch (e) {}
    return !!window.__SHELLKIT__;
  })()
};
"""

# Messages posted straight to the script message handler, with no key, with wrong keys and
# with the bundle's unreplaced key placeholder, each asking for an event that the page listens
# for; the page's own scripts should not even see the handler. A sentinel emitted afterwards
# through the real API marks when all of them were handled.
FORGED = r"""
const api = window.__SHELLKIT__;
const counts = { forged: 0, sentinel: 0 };
let sentinelSeen;
const sentinel = new Promise(function (resolve) { sentinelSeen = resolve; });
await api.event.listen("e2e-forged", function () { counts.forged++; });
await api.event.listen("e2e-sentinel", function () { counts.sentinel++; sentinelSeen(true); });

const args = JSON.stringify({ event: "e2e-forged", payload: 1 });
const forged = [
  { cmd: "plugin:event|emit", args: args },
  { key: "", cmd: "plugin:event|emit", args: args },
  { key: "00000000000000000000000000000000", cmd: "plugin:event|emit", args: args },
  { key: "__SHELLKIT_INVOKE_KEY__", cmd: "plugin:event|emit", args: args },
  { key: null, cmd: "plugin:app|version", args: "{}" }
];
const handlers = window.webkit && window.webkit.messageHandlers;
const channel = handlers && handlers.shellkit;
const outcomes = forged.map(function (message) {
  if (!channel) return Promise.resolve({ unreachable: true });
  try {
    return Promise.resolve(channel.postMessage(message)).then(
      function (value) { return { fulfilled: true, value: value === undefined ? null : String(value) }; },
      function (error) { return { fulfilled: false, error: String(error) }; });
  } catch (e) {
    return Promise.resolve({ threw: String(e) });
  }
});

const sent = await vl.invoke("plugin:event|emit", { event: "e2e-sentinel", payload: 2 });
const sentinelArrived = await vl.within(sentinel, 15000);
return {
  sent: sent,
  sentinel: sentinelArrived === true,
  channel_visible: !!channel,
  counts: counts,
  outcomes: await Promise.all(outcomes.map(function (p) { return vl.within(p, 3000); }))
};
"""

# A page that plants setters and getters on Object.prototype to catch the invoke key while
# the bundle builds its messages, then uses what it caught to forge a call.
SNOOP = r"""
const caught = [];
for (const name of ["key", "cmd", "args", "bytes"]) {
  Object.defineProperty(Object.prototype, name, {
    configurable: true,
    get: function () { if (this && typeof this.key === "string") caught.push(this.key); return undefined; },
    set: function (value) { if (this && typeof this.key === "string") caught.push(this.key); }
  });
}
const plain = await vl.invoke("plugin:app|version", {});
const bytes = await vl.invoke("plugin:app|version", new Uint8Array([1, 2]));
for (const name of ["key", "cmd", "args", "bytes"]) delete Object.prototype[name];
return { plain: plain, bytes: bytes, caught: caught };
"""


def answered(outcome):
    """True when a forged message got a real answer back."""
    if not outcome.get("fulfilled") or outcome.get("value") is None:
        return False
    try:
        value = json.loads(outcome["value"])
    except (TypeError, ValueError):
        return False
    return isinstance(value, dict) and value.get("ok") is True


class PageApiTest(ShellTestCase):

    def run_scenario(self, script):
        self.scenario(script, key="/app/dutyforms")
        self.start_shell()
        result = self.wait_report("result", lambda e: e["role"] == "panel", timeout=60)
        errors = self.standin.collect(self.mark, lambda e: e["type"] == "report" and e["kind"] == "scenario-error")
        self.assertEqual(errors, [])
        return result["data"]

    def test_page_calls_a_command_through_the_page_api(self):
        data = self.run_scenario(CALLS)
        self.assertEqual(data["version"], {"ok": True, "value": "1.1.0"})
        self.assertEqual(data["version_without_args"], {"ok": True, "value": "1.1.0"})
        self.assertTrue(data["is_promise"])
        self.assertTrue(data["global_is_fixed"])

    def test_calls_without_the_invoke_key_never_run(self):
        data = self.run_scenario(FORGED)
        self.assertEqual(data["sent"], {"ok": True, "value": None})
        self.assertTrue(data["sentinel"], "the real call's event arrives")
        self.assertEqual(data["counts"], {"forged": 0, "sentinel": 1})
        self.assertFalse(data["channel_visible"], "the message handler is out of the page's reach")
        self.assertEqual(len(data["outcomes"]), 5)
        for outcome in data["outcomes"]:
            with self.subTest(outcome=outcome):
                self.assertFalse(answered(outcome))

    def test_page_cannot_catch_the_key_while_calls_are_built(self):
        data = self.run_scenario(SNOOP)
        self.assertEqual(data["plain"], {"ok": True, "value": "1.1.0"})
        self.assertEqual(data["bytes"], {"ok": True, "value": "1.1.0"})
        self.assertEqual(data["caught"], [])


if __name__ == "__main__":
    unittest.main()
