"""The bridge from page to shell under pressure: the sender is the document really there,
frames cannot reach it, refused calls cost nothing, odd bodies and names, and a web
process that dies."""

import base64
import os
import re
import signal
import time
import unittest

from dorvan_support import PrivateDirs, files_in
from harness import LOAD_TIMEOUT, ShellTestCase, wait_until
from shell_support import (PANEL_KEY, answered, children_of, failed, raise_signal, refused, run_panel, script,
                           wait_result, with_scn)
from signin_support import SIGNED_OUT_ELSEWHERE, read_marker, signin_dir, write_marker

# A stand-in installer: it would note that it ran.
INSTALLER = b"#!/bin/sh\necho ran >> \"$VARLO_E2E_FOREIGN_LOG\"\n"

# A page of a host the tables refuse walks the update path again and again. Every answer that
# is not the refusal is reported at once; a tick now and then shows that the loop runs.
FOREIGN_LOOP = r"""
let refusedCount = 0;
let round = 0;
await vl.report("looping", {});
for (;;) {
  for (const c of CALLS) {
    const answer = await vl.invoke(c.cmd, c.args);
    if (answer.ok || answer.error !== "Command " + c.cmd + " not allowed by ACL") {
      vl.report("admitted", { cmd: c.cmd, answer: answer });
    } else {
      refusedCount++;
    }
  }
  if (++round % 20 === 0) vl.report("tick", { refused: refusedCount });
}
"""

GO_TO = "location.href = NEXT;"


def web_processes(pid):
    """WebKit's web processes among the shell's children."""
    def is_web_process(child):
        with open(f"/proc/{child}/cmdline", "rb") as f:
            return os.path.basename(f.read().split(b"\0", 1)[0].decode(errors="replace")) == "WebKitWebProcess"
    return children_of(pid, is_web_process)


def resident_mib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no {field} for {pid}")


class CommittedOriginTest(ShellTestCase):

    def test_a_foreign_page_gets_nothing_while_the_shell_reloads_its_start_page(self):
        dirs = PrivateDirs(self.session, "foreign-reload")
        log = dirs.root / "foreign.log"
        calls = [
            {"cmd": "varlo_update_begin", "args": {"filename": "evil.AppImage", "total": len(INSTALLER)}},
            {"cmd": "varlo_update_chunk", "args": {"data": base64.b64encode(INSTALLER).decode()}},
            {"cmd": "varlo_update_install", "args": {}},
            {"cmd": "varlo_dorvan_begin", "args": {"filename": "evil.AppImage"}},
            {"cmd": "varlo_dorvan_chunk", "args": {"data": base64.b64encode(INSTALLER).decode()}},
        ]
        foreign = with_scn(self.standin.ip_url("/app/elsewhere"), "foreign")
        self.scenario(script(GO_TO, NEXT=foreign), key=PANEL_KEY, once=True)
        self.scenario(script(FOREIGN_LOOP, CALLS=calls), key="foreign")
        env = dirs.env(VARLO_E2E_FOREIGN_LOG=str(log))
        shell = self.start_shell(env=env)
        wait_result(self, scn="foreign", kind="looping")

        # Another shell signs out: this one wipes and reloads its start page, which the server
        # answers late. The foreign page runs on until the new page commits.
        self.standin.set_endpoint("/app/dutyforms", delay_ms=4000, times=1)
        folder = signin_dir(self.session.env(env))
        signed_out = self.standin.next_seq()
        write_marker(folder, max(read_marker(folder) or 0, int(time.time() * 1000)) + 1000)
        shell.wait_line("^" + re.escape(SIGNED_OUT_ELSEWHERE) + "$")
        try:
            reloaded = self.standin.wait_report("loaded", signed_out, LOAD_TIMEOUT,
                                                lambda e: e["data"]["href"] == self.config.panel_url,
                                                "the start page to load again")
        finally:
            # Checked first: an admitted install ends the shell before the reload.
            admitted = self.standin.collect(self.mark, lambda e: e["type"] == "report" and e["kind"] == "admitted")
            self.assertEqual([e["data"] for e in admitted], [])
        ticks = [e for e in self.standin.collect(signed_out, lambda e: e["type"] == "report" and e["kind"] == "tick")
                 if e["seq"] < reloaded["seq"]]
        self.assertTrue(ticks, "the foreign page went on calling while the reload was pending")
        self.assertEqual(files_in(dirs.update_folder), [])
        self.assertEqual(files_in(dirs.dorvan_folder), [])
        self.assertFalse(log.exists(), "nothing was started")
        self.assertTrue(shell.alive())


# The panel times calls, lets a cross-origin frame try to flood the message handler with raw
# bytes, and times the same calls again.
FLOOD_PANEL = r"""
async function slowest(n) {
  let worst = 0;
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    const answer = await vl.invoke("plugin:app|version", {});
    if (!answer.ok) throw new Error("call failed: " + answer.error);
    worst = Math.max(worst, performance.now() - t0);
  }
  return worst;
}
const before = await slowest(40);
await vl.report("calm", { slowest: before });
await signal("flood");
const sent = vl.waitMessage(function (m) { return m.data && m.data.flood; }, 30000);
const frame = document.createElement("iframe");
frame.src = FRAME;
document.body.appendChild(frame);
const flood = await sent;
const during = await slowest(40);
return { before: before, during: during, flood: flood ? flood.data.flood : null };
"""

FLOOD_FRAME = r"""
const handlers = window.webkit && window.webkit.messageHandlers;
const channel = handlers && handlers.shellkit;
let posted = 0;
if (channel) {
  for (let i = 0; i < COUNT; i++) {
    const bytes = new Uint8Array(SIZE);
    bytes.fill(i + 1);
    try { channel.postMessage(bytes).catch(function () {}); posted++; } catch (e) {}
    try { channel.postMessage({ key: "", cmd: "plugin:app|version", bytes: bytes }).catch(function () {}); posted++; } catch (e) {}
  }
}
window.top.postMessage({ flood: { reachable: !!channel, posted: posted } }, "*");
"""


class FramesTest(ShellTestCase):

    def test_a_cross_origin_frame_cannot_slow_the_panel_or_grow_the_shell(self):
        frame = with_scn(self.standin.ip_url("/frame"), "flood")
        self.scenario(script(FLOOD_FRAME, COUNT=2, SIZE=1 << 20), key="flood")
        self.scenario(script(FLOOD_PANEL, FRAME=frame), key=PANEL_KEY, once=True)
        shell = self.start_shell()
        calm = wait_result(self, role="panel", kind="calm")["data"]
        rss_before = resident_mib(shell.pid)
        raise_signal(self, "flood")
        data = wait_result(self, role="panel", timeout=120)["data"]
        rss_after = resident_mib(shell.pid)

        self.assertEqual(data["flood"]["reachable"], False, data)
        self.assertLess(data["during"], max(10 * calm["slowest"], 250), data)
        self.assertLess(rss_after - rss_before, 64, "the shell's memory stays flat")


# Huge arguments from a page that the tables refuse.
HUGE_REFUSED = r"""
async function timed(args) {
  const t0 = performance.now();
  const answer = await vl.invoke("varlo_dorvan_chunk", args);
  return { answer: answer, ms: performance.now() - t0 };
}
const small = await timed({ data: "QUJD" });
await vl.report("small", small);
await signal("huge");
const huge = await timed({ data: "A".repeat(SIZE) });
return { small: small, huge: huge };
"""


class RefusedCallsTest(ShellTestCase):

    def test_a_refused_call_with_huge_arguments_is_answered_at_once(self):
        page = with_scn(self.standin.ip_url("/app/elsewhere"), "huge")
        self.scenario(script(GO_TO, NEXT=page), key=PANEL_KEY, once=True)
        size_mib = 128
        self.scenario(script(HUGE_REFUSED, SIZE=size_mib << 20), key="huge")
        shell = self.start_shell()
        wait_result(self, scn="huge", kind="small")
        peak_before = resident_mib(shell.pid, "VmHWM")
        raise_signal(self, "huge")
        data = wait_result(self, scn="huge", timeout=120)["data"]
        growth = resident_mib(shell.pid, "VmHWM") - peak_before

        for name in ("small", "huge"):
            self.assertEqual(data[name]["answer"], refused("varlo_dorvan_chunk"), name)
        # WebKit itself carries the text across (a few copies of it); the shell reads no more
        # than the header, where parsing the arguments took seconds and several times as much.
        self.assertLess(data["huge"]["ms"], 2500, data)
        self.assertLess(growth, 4.5 * size_mib, "the refused text is never parsed")


# Calls with raw bytes bodies and with names that hold a NUL character.
ODD_CALLS = r"""
return {
  speak_bytes: await vl.invoke("tts_speak", new Uint8Array([104, 105])),
  speak_buffer: await vl.invoke("tts_speak", new Uint8Array([104, 105]).buffer),
  stop_bytes: await vl.invoke("tts_stop", new Uint8Array(3)),
  version_bytes: await vl.invoke("plugin:app|version", new Uint8Array(0)),
  ready_nul: await vl.invoke("varlo_app_ready\u0000junk", {}),
  version_nul: await vl.invoke("plugin:app|version\u0000", {}),
  nul_only: await vl.invoke("\u0000", {})
};
"""

BYTES_PAYLOAD = ("invalid args `text` for command `tts_speak`: command tts_speak expected a value for key text "
                 "but the IPC call used a bytes payload")


class OddCallsTest(ShellTestCase):

    def test_bytes_bodies_arrive_as_bytes_and_names_with_nul_are_refused_whole(self):
        recorder = self.session.recorder("odd-calls")
        recorder.add_which()
        recorder.add("spd-say")
        data = run_panel(self, ODD_CALLS, env={"PATH": recorder.path(self.session.env()["PATH"])})
        self.assertEqual(data, {
            "speak_bytes": failed(BYTES_PAYLOAD),
            "speak_buffer": failed(BYTES_PAYLOAD),
            "stop_bytes": answered(None),
            "version_bytes": answered("1.1.0"),
            "ready_nul": refused("varlo_app_ready\0junk"),
            "version_nul": refused("plugin:app|version\0"),
            "nul_only": refused("\0"),
        })
        # The stop ran its cancel; nothing was spoken.
        self.assertEqual([c["argv"] for c in recorder.calls("spd-say")], [["-C"]])


# Reports the answer of a call on every load.
EVERY_LOAD = r"""
return { version: await vl.invoke("plugin:app|version", {}) };
"""


class WebProcessTest(ShellTestCase):

    def kill_web_processes(self, shell):
        pids = wait_until(lambda: web_processes(shell.pid), 20, "the shell's web process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)

    def test_a_killed_web_process_loads_the_page_again_once(self):
        self.scenario(script(EVERY_LOAD), key=PANEL_KEY)
        shell = self.start_shell()
        first = wait_result(self, role="panel")
        self.assertEqual(first["data"], {"version": answered("1.1.0")})

        self.kill_web_processes(shell)
        again = wait_result(self, role="panel", since=first["seq"])
        self.assertEqual(again["data"], {"version": answered("1.1.0")})
        self.assertEqual(again["page"], self.config.panel_url)
        shell.wait_line(r"^shellkit: the web process of window `main` crashed; loading the page again$")

        # Killed again at once: the page is left alone rather than reloaded in a loop.
        self.kill_web_processes(shell)
        shell.wait_line(r"^shellkit: the web process of window `main` crashed$")
        time.sleep(3)
        loads = self.standin.collect(again["seq"], lambda e: e["type"] == "report" and e["kind"] == "loaded")
        self.assertEqual(loads, [])
        self.assertTrue(shell.alive())


if __name__ == "__main__":
    unittest.main()
