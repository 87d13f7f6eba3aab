"""The shared sign-in in the running shell: minting from the panel, the start-up hand-off,
signed-out-elsewhere detection, forgetting here, and the switch that turns it all off."""

import contextlib
import json
import os
import re
import shutil
import subprocess
import time
import unittest
import urllib.parse

from harness import LOAD_TIMEOUT, ShellTestCase, wait_until
from signin_support import (QUIET_PERIOD, SIGNED_OUT_ELSEWHERE, WATCH_PERIOD, ConnectProxy, Vault,
                            desktop_proxy_env, hold_flock, make_stale_lock, read_marker, run_cli, signin_dir,
                            write_marker)

TITLE = "Duty Forms"
SIGNIN_USER_AGENT = "VarloDesktop-Signin/0.1.0"
HANDOFF_LINE = "[varlo-signin] start: shared session \u2192 ticket hand-off"
FORGET_HERE_LINE = "[varlo-signin] forget: this app clears its cookies now"

# Signs in with the panel's own button and keeps the answer of the mint it makes.
SIGN_IN_WITH_BUTTON = r"""
const invoke = vl.invoke;
let minted = null;
vl.invoke = function (cmd, args) {
  return invoke(cmd, args).then(function (outcome) {
    if (cmd === "varlo_signin_mint") minted = outcome;
    return outcome;
  });
};
document.getElementById("sign-in").click();
for (let waited = 0; minted === null && waited < 30000; waited += 50) await vl.sleep(50);
return {
  mint: minted,
  state: await vl.invoke("varlo_signin_state", {}),
  session: await vl.session(),
  // Ends the page's own cookie session on the platform; the shared record stays.
  signed_out: (await vl.signOut()).status
};
"""

# The platform's own sign-in of the page: a cookie session, nothing shared.
OWN_SIGN_IN = r"""
const answer = await vl.signIn("amina", "amina-pw");
return { status: answer.status, session: await vl.session() };
"""

# Shares amina's session, then signs the page's cookie in as babak: ending amina's session
# everywhere leaves babak's cookie session alive on the platform, so only the shell's wipe can
# sign this page out.
MINT_THEN_FORGET_HERE = r"""
const amina = await vl.signIn("amina", "amina-pw");
const mint = await vl.invoke("varlo_signin_mint", { access: amina.body.token });
await vl.signIn("babak", "babak-pw");
await vl.report("before-forget", { mint: mint, session: await vl.session() });
// The command reloads this window, so its answer may never reach this page.
vl.invoke("varlo_signin_forget_here", {});
"""

OPEN_FURTHER_WINDOW = r"""
return await vl.invoke("varlo_open_window", { url: location.origin + "/app/dutyforms?scn=further",
                                              label: "varlo-battle-e2e" });
"""

MINT_FROM_FURTHER_WINDOW = r"""
const answer = await vl.signIn("amina", "amina-pw");
return { mint: await vl.invoke("varlo_signin_mint", { access: answer.body.token }) };
"""


def on_panel(event):
    return event["role"] == "panel"


class SigninTest(ShellTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vault = Vault(cls.desktop, cls.config.domain)
        cls.folder = signin_dir(cls.session.env())

    def setUp(self):
        super().setUp()
        self.vault.clear()

    # --- helpers -----------------------------------------------------------------

    def start_shell(self, *args, env=None, unset=()):
        shell = super().start_shell(*args, env=env, unset=unset)
        # Runs before the shells are stopped. A misused GLib or libsecret call only logs a
        # critical and goes on with a wrong answer, so one is a failure here.
        self.addCleanup(self.assert_no_criticals, shell)
        return shell

    def assert_no_criticals(self, shell):
        criticals = [line for line in shell.lines() if "-CRITICAL **" in line]
        self.assertEqual(criticals, [], f"shell {shell.pid} logged criticals")

    def refresh_token(self, login):
        """A fresh refresh token of a stand-in user, as the platform issues it."""
        return self.standin.control("login", login=login)["refreshToken"]

    def loaded_at(self, href, since=None, timeout=None):
        since = self.mark if since is None else since
        return self.standin.wait_report("loaded", since, LOAD_TIMEOUT if timeout is None else timeout,
                                        lambda e: on_panel(e) and e["data"]["href"] == href,
                                        f"the panel page {href} to load")

    def result(self, where=on_panel, timeout=60):
        result = self.wait_report("result", where, timeout=timeout)
        errors = self.standin.collect(self.mark, lambda e: e["type"] == "report" and e["kind"] == "scenario-error")
        self.assertEqual(errors, [])
        return result["data"]

    def handoffs(self):
        return self.standin.collect(self.mark, lambda e: e["type"] == "handoff")

    def line_count(self, shell, line):
        return shell.lines().count(line)

    # --- tests -------------------------------------------------------------------

    def test_a_session_shared_on_the_panel_opens_the_next_start_signed_in(self):
        # First start: no record yet; the panel's sign-in button shares the session.
        self.scenario(SIGN_IN_WITH_BUTTON, key="/app/dutyforms", once=True)
        shell = self.start_shell()
        data = self.result()
        self.assertEqual(data["mint"], {"ok": True, "value": True})
        self.assertEqual(data["state"], {"ok": True, "value": {"signed_in": True}})
        self.assertEqual(data["signed_out"], 200)
        shell.wait_line(r"^\[varlo-signin\] start: own sign-in \(no-record\)$")
        shell.wait_line(r"^\[varlo-signin\] mint: shared record written$")
        tickets = self.standin.requests(self.mark, "/api/sso/ticket")
        self.assertEqual([t["user_agent"] for t in tickets], ["VarloDesktop-Signin/0.1.0"])
        record = self.vault.record()
        self.assertIsNotNone(record, "the shared record is in the keyring")
        self.assertEqual(record["user_id"], "u-1001")
        stored_refresh = record["refresh_token"]
        self.session.stop_shells()

        # Second start, on a page of its own: the stored session is renewed and handed to the
        # web view, which then shows that page signed in. The page's cookie session of the first
        # start was ended on the platform, so only the hand-off can sign it in.
        mark = self.standin.next_seq()
        start_url = self.standin.url("/app/dutyforms/forms?id=7")
        shell = self.start_shell(start_url)
        loaded = self.loaded_at(start_url, since=mark)
        self.assertEqual(loaded["data"]["panel_url"], start_url)
        self.assertTrue(loaded["data"]["session"]["signed_in"], loaded["data"]["session"])
        self.assertEqual(loaded["data"]["session"]["user"]["id"], "u-1001")
        shell.wait_line("^" + re.escape(HANDOFF_LINE) + "$")

        refreshes = self.standin.requests(mark, "/api/auth/refresh")
        self.assertEqual([json.loads(r["body"]) for r in refreshes], [{"refreshToken": stored_refresh}])
        handoffs = self.standin.collect(mark, lambda e: e["type"] == "handoff")
        self.assertEqual([(h["ok"], h["user"], h["next"]) for h in handoffs],
                         [(True, "u-1001", "/app/dutyforms/forms?id=7")])
        # The renewed record replaced the old one, whose refresh token no longer works.
        record = self.vault.record()
        self.assertEqual(record["user_id"], "u-1001")
        self.assertNotEqual(record["refresh_token"], stored_refresh)
        self.assertEqual(self.standin.call("POST", "/api/auth/refresh", {"refreshToken": stored_refresh})[0], 401)
        self.assertEqual(self.standin.call("POST", "/api/auth/refresh",
                                           {"refreshToken": record["refresh_token"]})[0], 200)

    def test_a_refused_refresh_deletes_the_record_and_opens_the_start_url(self):
        refresh = self.refresh_token("amina")
        self.vault.seed("u-1001", refresh)
        self.standin.set_endpoint("/api/auth/refresh", status=401)
        shell = self.start_shell()
        loaded = self.loaded_at(self.config.panel_url)
        self.assertFalse(loaded["data"]["session"]["signed_in"])
        shell.wait_line(r"^\[varlo-signin\] start: own sign-in \(refused\)$")
        self.assertIsNone(self.vault.raw(), "the refused record is deleted")
        self.assertEqual(self.standin.requests(self.mark, "/api/sso/ticket"), [])
        self.assertEqual(self.handoffs(), [])

    def test_a_sign_out_from_the_command_line_wipes_and_reloads_a_running_shell(self):
        # A start URL other than the panel URL: the wipe reloads the start URL.
        start_url = self.standin.url("/app/dutyforms/forms?id=9")
        self.scenario(OWN_SIGN_IN, key="/app/dutyforms/forms", once=True)
        shell = self.start_shell(start_url)
        data = self.result()
        self.assertTrue(data["session"]["signed_in"], data)
        self.assertEqual(self.line_count(shell, SIGNED_OUT_ELSEWHERE), 0)

        before = self.standin.next_seq()
        code, out, err, _ = run_cli(self.session.procs, self.config.shell, ["--varlo-signout"], self.session.env())
        signed_out_at = time.monotonic()
        self.assertEqual((code, out, err), (0, "shared sign-in: signed out (no record)\n", ""))

        shell.wait_line("^" + re.escape(SIGNED_OUT_ELSEWHERE) + "$")
        # The watcher looks every 1.5 seconds.
        self.assertLess(time.monotonic() - signed_out_at, 1.5 + 3.0)
        reloaded = self.loaded_at(start_url, since=before)
        self.assertFalse(reloaded["data"]["session"]["signed_in"], "the page's cookie is gone")
        page_requests = self.standin.requests(before, "/app/dutyforms/forms")
        self.assertEqual([r["user"] for r in page_requests], [None], "the reload carries no cookie")
        # The platform never ended that cookie session: only the shell's wipe signed the page out.
        self.assertIn("u-1001", self.standin.state()["platform"]["signed_in_users"])

        time.sleep(QUIET_PERIOD)  # later checks see the same marker and must do nothing
        self.assertEqual(self.line_count(shell, SIGNED_OUT_ELSEWHERE), 1)
        loads = self.standin.collect(before, lambda e: e["type"] == "report" and e["kind"] == "loaded")
        self.assertEqual(len(loads), 1, loads)

    def test_forget_here_wipes_and_loads_the_panel_url_once(self):
        start_url = self.standin.url("/app/dutyforms/forms?id=11")
        marker_before = read_marker(self.folder) or 0
        self.scenario(MINT_THEN_FORGET_HERE, key="/app/dutyforms/forms", once=True)
        shell = self.start_shell(start_url)
        before = self.wait_report("before-forget")["data"]
        self.assertEqual(before["mint"], {"ok": True, "value": True})
        self.assertEqual(before["session"]["user"]["id"], "u-1002")

        reloaded = self.loaded_at(self.config.panel_url)
        self.assertFalse(reloaded["data"]["session"]["signed_in"], "the page's cookie is gone")
        self.assertEqual(reloaded["data"]["panel_url"], start_url)
        shell.wait_line(r"^\[varlo-signin\] forget: record removed$")
        shell.wait_line("^" + re.escape(FORGET_HERE_LINE) + "$")
        self.assertIsNone(self.vault.raw())
        self.assertGreater(read_marker(self.folder) or 0, marker_before, "the sign-out raised the marker")
        # babak's cookie session still exists on the platform: the wipe did the signing out.
        self.assertIn("u-1002", self.standin.state()["platform"]["signed_in_users"])

        time.sleep(QUIET_PERIOD)  # the watcher must not act on the marker this window wrote itself
        self.assertEqual(self.line_count(shell, SIGNED_OUT_ELSEWHERE), 0, shell.stderr_text())
        self.assertEqual(self.line_count(shell, FORGET_HERE_LINE), 1)
        loads = self.standin.collect(self.mark, lambda e: e["type"] == "report" and e["kind"] == "loaded")
        self.assertEqual([e["data"]["href"] for e in loads], [start_url, self.config.panel_url])

    def test_mint_from_a_further_window_answers_no(self):
        self.scenario(OPEN_FURTHER_WINDOW, key="/app/dutyforms", once=True)
        self.scenario(MINT_FROM_FURTHER_WINDOW, key="further", once=True)
        self.start_shell()
        opened = self.result(lambda e: on_panel(e) and "scn=further" not in e["page"])
        self.assertEqual(opened, {"ok": True, "value": None})
        data = self.result(lambda e: on_panel(e) and "scn=further" in e["page"])
        self.assertEqual(data["mint"], {"ok": False, "error": "no"})
        self.assertEqual(self.standin.requests(self.mark, "/api/sso/ticket"), [])
        self.assertIsNone(self.vault.raw())

    def test_switched_off_the_shell_neither_hands_off_nor_watches(self):
        refresh = self.refresh_token("amina")
        self.vault.seed("u-1001", refresh)
        stored = self.vault.raw()
        shell = self.start_shell(env={"VARLO_SHARED_SIGNIN": "0"})
        loaded = self.loaded_at(self.config.panel_url)
        self.assertFalse(loaded["data"]["session"]["signed_in"])
        shell.wait_line(r"^\[varlo-signin\] start: off$")
        self.assertEqual(self.standin.requests(self.mark, "/api/auth/refresh"), [])
        self.assertEqual(self.vault.raw(), stored, "the record is not touched")

        # A sign-out elsewhere: a marker newer than anything this process could have seen.
        write_marker(self.folder, max(read_marker(self.folder) or 0, int(time.time() * 1000)) + 1000)
        time.sleep(QUIET_PERIOD)
        self.assertEqual(self.line_count(shell, SIGNED_OUT_ELSEWHERE), 0)
        loads = self.standin.collect(self.mark, lambda e: e["type"] == "report" and e["kind"] == "loaded")
        self.assertEqual(len(loads), 1, loads)
        self.assertTrue(shell.alive())

    def fresh_folder(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder.mkdir(mode=0o700, parents=True)
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_a_fifo_or_a_stuck_side_lock_in_the_folder_never_holds_up_the_panel(self):
        def fifo_marker():
            os.mkfifo(self.folder / "signed-out-at")
            return contextlib.nullcontext()

        def stuck_side_lock():
            # A stale lock that cannot be taken over: another program keeps the side lock.
            make_stale_lock(self.folder)
            return hold_flock(self.folder / "device.lock.takeover")

        cases = [("a FIFO as the marker", fifo_marker, "no-record", 0.0),
                 ("a stuck side lock", stuck_side_lock, "busy", 3.0)]
        for name, arrange, outcome, waited in cases:
            with self.subTest(name):
                self.session.stop_shells()
                mark = self.standin.next_seq()
                self.fresh_folder()
                with arrange():
                    started = time.monotonic()
                    shell = self.start_shell()
                    shell.wait_line(rf"^\[varlo-signin\] start: own sign-in \({outcome}\)$")
                    # The lock's own 3 seconds at most, and the program's start.
                    self.assertLess(time.monotonic() - started, waited + 5.0)
                    self.loaded_at(self.config.panel_url, since=mark)
                    self.assertTrue(shell.alive())

    def test_a_secret_that_is_not_text_is_a_store_error_and_stays(self):
        secret = b'{"v":1,"user_id":"u-1001","refresh_token":"' + self.refresh_token("amina").encode() + b'\xc3"}'
        self.vault.seed_bytes(secret)
        shell = self.start_shell()
        shell.wait_line(r"^\[varlo-signin\] start: own sign-in \(no-vault\)$")
        self.loaded_at(self.config.panel_url)
        self.assertEqual(self.standin.requests(self.mark, "/api/auth/refresh"), [])
        self.assertEqual(self.vault.raw_bytes(), secret, "the item stays exactly as it was")

    def test_a_hostile_start_path_hands_off_to_a_path_of_the_platform(self):
        # Each of these paths reads as "//evil.example/x" to a URL parser: another host.
        cases = [("/\\evil.example/x", "/%5Cevil.example/x"),
                 ("/\t/evil.example/x", "/evil.example/x"),
                 ("/\n\\evil.example/x", "/%5Cevil.example/x")]
        for path, expected in cases:
            with self.subTest(path=path):
                self.session.stop_shells()
                mark = self.standin.next_seq()
                self.vault.seed("u-1001", self.refresh_token("amina"))
                shell = self.start_shell(self.standin.url(path))
                shell.wait_line("^" + re.escape(HANDOFF_LINE) + "$")
                session = self.standin.wait(lambda e: e["type"] == "request" and e["route"] == "/api/sso/session",
                                            mark, LOAD_TIMEOUT, "the hand-off page's request")
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(session["path"]).query)
                self.assertEqual(query["next"], [expected])
                # The web view goes on to that path on the platform's own host.
                self.standin.wait(lambda e: e["type"] == "request" and e["path"] == expected, mark,
                                  LOAD_TIMEOUT, f"the web view to request {expected}")
                handoffs = self.standin.collect(mark, lambda e: e["type"] == "handoff")
                self.assertEqual([(h["ok"], h["next"]) for h in handoffs], [(True, expected)])
                self.assertEqual(len(self.standin.requests(mark, "/api/sso/session")), 1)

    def test_the_handoff_goes_through_the_desktops_proxy(self):
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        env = desktop_proxy_env(self.session.root / "proxy-config", proxy.port)
        self.vault.seed("u-1001", self.refresh_token("amina"))
        start_url = self.standin.url("/app/dutyforms/forms?id=5")
        shell = self.start_shell(start_url, env=env)
        shell.wait_line("^" + re.escape(HANDOFF_LINE) + "$")
        loaded = self.loaded_at(start_url)
        self.assertTrue(loaded["data"]["session"]["signed_in"], loaded["data"]["session"])
        authority = f"{self.config.host}:{self.config.port}"
        ours = [c for c in proxy.connects() if c[1] == SIGNIN_USER_AGENT]
        # The refresh and the ticket call.
        self.assertEqual(ours, [(authority, SIGNIN_USER_AGENT)] * 2)

    def test_focus_gained_after_a_sign_out_elsewhere_wipes_and_reloads_once(self):
        start_url = self.standin.url("/app/dutyforms/forms?id=13")
        shell = self.start_shell(start_url)
        self.loaded_at(start_url)
        window = self.desktop.wait_window(TITLE, pid=shell.pid)
        other = self.session.procs.start(["xmessage", "-title", "elsewhere", "another program"], self.session.env(),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        self.addCleanup(self.session.procs.stop, other)
        elsewhere = self.desktop.wait_window("elsewhere")

        def sign_out_elsewhere():
            write_marker(self.folder, max(read_marker(self.folder) or 0, int(time.time() * 1000)) + 1000)

        # A first sign-out elsewhere, noticed by the watcher: its line shows when the watcher looks.
        before = self.standin.next_seq()
        sign_out_elsewhere()
        shell.wait_line("^" + re.escape(SIGNED_OUT_ELSEWHERE) + "$")
        watcher_looked = time.monotonic()
        self.loaded_at(start_url, since=before)

        # The next one just after a look of the watcher, with the focus moved away and back at
        # once: only the focus handler can act before the watcher looks again.
        periods = int((time.monotonic() - watcher_looked) / WATCH_PERIOD) + 1
        time.sleep(max(0.0, watcher_looked + periods * WATCH_PERIOD + 0.4 - time.monotonic()))
        next_look = watcher_looked + (periods + 1) * WATCH_PERIOD
        before = self.standin.next_seq()
        sign_out_elsewhere()
        for target in (elsewhere["id"], window["id"]):
            result = self.desktop._x(["xdotool", "windowfocus", target])
            self.assertEqual(result.returncode, 0, result.stderr)
        wait_until(lambda: self.line_count(shell, SIGNED_OUT_ELSEWHERE) == 2,
                   max(0.1, next_look - 0.15 - time.monotonic()), "the focus gain to act", interval=0.02)
        reloaded = self.loaded_at(start_url, since=before)
        self.assertFalse(reloaded["data"]["session"]["signed_in"])

        time.sleep(QUIET_PERIOD)  # neither the watcher nor a later focus gain acts again
        for target in (elsewhere["id"], window["id"]):
            self.desktop._x(["xdotool", "windowfocus", target])
        time.sleep(0.5)
        self.assertEqual(self.line_count(shell, SIGNED_OUT_ELSEWHERE), 2)
        loads = self.standin.collect(before, lambda e: e["type"] == "report" and e["kind"] == "loaded")
        self.assertEqual(len(loads), 1, loads)


if __name__ == "__main__":
    unittest.main()
