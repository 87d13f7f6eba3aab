"""The launcher guard of the page script: a window that lands on the platform's launcher
page of its own origin goes back to its start address, a few times at most."""

import unittest

from harness import ShellTestCase
from shell_support import script, wait_result

START_PATH = "/app/dutyforms/forms"
LAUNCHER = "/"
BOUNCE_WINDOW = 15.0

GO_TO = "location.href = NEXT;"

# Every launcher page reports once its load has settled: a page that the guard sent away
# never gets that far. The first page that stays after three returns waits until the
# return window has passed and then loads itself again (once in the test).
LAUNCHER_PAGE = r"""
await loaded();
await vl.sleep(SETTLE_MS);
const raw = sessionStorage.getItem("varlo.scope.bounce");
const record = raw ? JSON.parse(raw) : null;
await vl.report("settled", { href: location.href, record: record, guard: window.__VL_SCOPE_GUARD__ === true });
if (record && record.n >= 3 && !sessionStorage.getItem("e2e.reloaded")) {
  await vl.sleep(Math.max(0, record.t + WINDOW_MS + 500 - Date.now()));
  sessionStorage.setItem("e2e.reloaded", "1");
  location.reload();
}
"""

# Each page of the list reports once settled, then goes on to the next one.
WALK_PAGE = r"""
await loaded();
await vl.sleep(SETTLE_MS);
await vl.report("settled", { href: location.href, guard: window.__VL_SCOPE_GUARD__ === true });
const at = PAGES.indexOf(location.href);
if (at >= 0 && at + 1 < PAGES.length) location.href = PAGES[at + 1];
"""

SETTLE_MS = 1500


class LauncherGuardTest(ShellTestCase):

    def requests(self, route, since=None):
        return self.standin.requests(self.mark if since is None else since, route)

    def wait_requests(self, route, count, timeout=60):
        """The count-th request to route since the test's start."""
        seen = []
        return self.standin.wait(
            lambda e: e["type"] == "request" and e["route"] == route and (seen.append(e) or len(seen) == count),
            self.mark, timeout, f"request {count} to {route}")

    def test_launcher_page_goes_back_to_the_start_address(self):
        start = self.standin.url(START_PATH + "?id=7")
        self.scenario(script(GO_TO, NEXT=self.standin.url(LAUNCHER)), key=START_PATH, once=True)
        self.start_shell(start)
        launcher = self.wait_requests(LAUNCHER, 1)
        back = self.standin.wait_report("loaded", launcher["seq"], 60,
                                        lambda e: e["role"] == "panel", "the start page again")
        self.assertEqual(back["data"]["href"], start)
        self.assertEqual(len(self.requests(START_PATH)), 2)

    def test_at_most_three_returns_within_the_return_window(self):
        # The platform forwards the start address itself to the launcher: each return
        # lands on the launcher again.
        self.standin.set_endpoint("/app/dutyforms", redirect=LAUNCHER)
        self.scenario(script(LAUNCHER_PAGE, SETTLE_MS=SETTLE_MS, WINDOW_MS=int(BOUNCE_WINDOW * 1000)),
                      key=LAUNCHER)
        self.start_shell()

        # Three returns, each a request for the start address after the first one; then,
        # once the return window has passed, three more.
        for launchers, starts in [(4, 4), (8, 7)]:
            last = self.wait_requests(LAUNCHER, launchers, timeout=60 + BOUNCE_WINDOW)
            settled = wait_result(self, kind="settled", since=last["seq"], timeout=60)["data"]
            self.assertEqual(settled["href"], self.standin.url(LAUNCHER))
            self.assertEqual(settled["record"]["n"], 3)
            self.assertEqual((len(self.requests("/app/dutyforms")), len(self.requests(LAUNCHER))),
                             (starts, launchers), f"after {launchers} launcher loads")

    def test_launcher_page_with_a_sign_in_key_in_its_query_is_left_alone(self):
        pages = [self.standin.url(path) for path in (
            "/?next=%2Fapp%2Fdutyforms",
            "/index.html?ticket=",
            "/home?varlo_sso=1&x=2",
        )]
        self.scenario(script(GO_TO, NEXT=pages[0]), key="/app/dutyforms", once=True)
        for route in ("/", "/index.html", "/home"):
            self.scenario(script(WALK_PAGE, PAGES=pages, SETTLE_MS=SETTLE_MS), key=route)
        self.start_shell()

        # A return would show up as a second request for the panel before the page settles.
        since = self.wait_requests("/app/dutyforms", 1)["seq"]
        for page in pages:
            event = self.standin.wait(
                lambda e: (e["type"] == "report" and e["kind"] in ("settled", "scenario-error")) or
                          (e["type"] == "request" and e["route"] == "/app/dutyforms"),
                since, 60, f"{page} to settle")
            since = event["seq"]
            self.assertEqual((event["type"], event.get("data")), ("report", {"href": page, "guard": True}), page)


if __name__ == "__main__":
    unittest.main()
