"""Which page may call which command: the permission tables by window label and page
address, commands the tables name without a body, and the own-page gate behind them."""

import unittest

from harness import ShellTestCase
from shell_support import NOT_FOUND, answered, failed, refused, run_panel, script, wait_result, with_scn

# The calls every page below makes: the readiness and gate commands, a command that the
# tables name without a body, a framework operation that they leave out and a framework
# query that they grant.
PROBE = r"""
return {
  href: location.href,
  ready: await vl.invoke("varlo_app_ready", {}),
  gate: await vl.invoke("varlo_gate_show", {}),
  missing: await vl.invoke("tuvo_private_window", {}),
  close: await vl.invoke("plugin:window|close", {}),
  is_maximized: await vl.invoke("plugin:window|is_maximized", {})
};
"""

# A page that reports what it was answered, then goes on to the next address (if any).
PROBE_AND_GO_ON = r"""
const probe = await (async function () {""" + PROBE + r"""})();
await vl.report("result", probe);
if (NEXT) location.href = NEXT;
"""

GO_TO = "location.href = NEXT;"


class PermissionTablesTest(ShellTestCase):

    def test_panel_page_in_the_main_window_is_admitted(self):
        data = run_panel(self, PROBE)
        self.assertEqual(data["ready"], answered(None))
        self.assertEqual(data["gate"], answered(None))
        self.assertEqual(data["missing"], failed(NOT_FOUND.format("tuvo_private_window")))
        self.assertEqual(data["close"], refused("plugin:window|close"))
        self.assertTrue(data["is_maximized"]["ok"], data["is_maximized"])
        self.assertIsInstance(data["is_maximized"]["value"], bool)
        # The refused close did not run.
        self.assertTrue(self.session.shells[0].alive())
        self.desktop.wait_window("Duty Forms", pid=self.session.shells[0].pid)

    def test_same_calls_from_another_host_or_over_http_are_refused(self):
        # One main window walks through the pages; every call is checked against the page
        # shown at that moment, so the panel host is admitted again at the end.
        stops = [
            ("on-ip", self.standin.ip_url("/app/dutyforms")),
            ("on-http", self.standin.http_url("/app/dutyforms")),
            ("back", self.config.panel_url),
        ]
        addresses = [with_scn(address, key) for key, address in stops]
        for i, (key, _) in enumerate(stops):
            following = addresses[i + 1] if i + 1 < len(stops) else ""
            self.scenario(script(PROBE_AND_GO_ON, NEXT=following), key=key)
        self.scenario(script(GO_TO, NEXT=addresses[0]), key="/app/dutyforms", once=True)
        self.start_shell()

        results = {key: wait_result(self, scn=key)["data"] for key, _ in stops}
        for (key, _), address in zip(stops[:2], addresses):
            with self.subTest(page=address):
                data = results[key]
                self.assertEqual(data["href"], address)
                for call, name in (("ready", "varlo_app_ready"), ("gate", "varlo_gate_show"),
                                   ("missing", "tuvo_private_window"),
                                   ("close", "plugin:window|close"), ("is_maximized", "plugin:window|is_maximized")):
                    self.assertEqual(data[call], refused(name))
        back = results["back"]
        self.assertEqual(back["href"], addresses[2])
        self.assertEqual(back["ready"], answered(None))
        self.assertTrue(back["is_maximized"]["ok"], back["is_maximized"])


# A further window of each admitted label pattern, opened by the panel; each page tells
# which window it is by its title.
OPEN_FURTHER = r"""
const answers = {};
for (const w of WINDOWS) {
  answers[w.label] = await vl.invoke("varlo_open_window", { url: URL, label: w.label, title: w.title });
}
return answers;
"""

FURTHER_PAGE = r"""
return {
  title: await vl.invoke("plugin:window|title", {}),
  gate_show: await vl.invoke("varlo_gate_show", {}),
  gate_open: await vl.invoke("varlo_gate_open", {}),
  ready: await vl.invoke("varlo_app_ready", {})
};
"""


class OwnPageGateTest(ShellTestCase):

    def test_further_windows_are_admitted_by_the_tables_and_refused_by_the_gate(self):
        windows = [{"label": "varlo-battle-x", "title": "battle window"},
                   {"label": "private-x", "title": "private window"}]
        url = with_scn(self.config.panel_url, "further")
        self.scenario(script(FURTHER_PAGE), key="further")
        opened = run_panel(self, OPEN_FURTHER, WINDOWS=windows, URL=url)
        self.assertEqual(opened, {w["label"]: answered(None) for w in windows})

        seen = {}
        since = self.mark
        while len(seen) < len(windows):
            event = wait_result(self, scn="further", since=since)
            since = event["seq"]
            seen[event["data"]["title"]["value"]] = event["data"]
        for w in windows:
            with self.subTest(label=w["label"]):
                data = seen[w["title"]]
                self.assertEqual(data["gate_show"], failed("gate: not the application's own page"))
                self.assertEqual(data["gate_open"], failed("gate: not the application's own page"))
                self.assertEqual(data["ready"], failed("ready: not the application's own page"))


if __name__ == "__main__":
    unittest.main()
