"""Self-update in the real shell: progress events to the page, installer start and the update exit."""

import base64
import os
import time
import unittest

from dorvan_support import DorvanTestCase, mode_of
from harness import PANEL_PATH

# The panel streams pieces into the update slot and keeps every progress event it hears.
PROGRESS = r"""
const heard = [];
let wake = null;
await window.__SHELLKIT__.event.listen("varlo://update-progress", function (event) {
  heard.push(event.payload);
  if (wake) wake();
});
async function heardAtLeast(count) {
  const deadline = Date.now() + 15000;
  while (heard.length < count && Date.now() < deadline) {
    await vl.within(new Promise(function (resolve) { wake = resolve; }), deadline - Date.now());
  }
}
function piece(size) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 131 + 7) % 251;
  let text = "";
  for (let i = 0; i < size; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}
const out = [];
for (const c of CASES) {
  const begun = await vl.invoke("varlo_update_begin", { filename: c.name, total: c.total });
  const answers = [];
  const heardByAnswer = [];
  const from = heard.length;
  for (const size of c.pieces) {
    answers.push(await vl.invoke("varlo_update_chunk", { data: piece(size) }));
    heardByAnswer.push(heard.length - from);
  }
  await heardAtLeast(from + c.pieces.length);
  out.push({ begun: begun, answers: answers, heardByAnswer: heardByAnswer, events: heard.slice(from),
             keys: heard.length > from ? Object.keys(heard[from]) : [] });
}
return out;
"""

# Streams the "installer" into the update slot and starts it.
INSTALL = r"""
const begun = await vl.invoke("varlo_update_begin", { filename: NAME, total: TOTAL });
const chunk = await vl.invoke("varlo_update_chunk", { data: DATA });
const installed = await vl.invoke("varlo_update_install", {});
await vl.report("update-installed", { begun: begun, chunk: chunk, installed: installed });
"""

# A stand-in installer: notes its pid, the time it started and its arguments, then stays.
INSTALLER = b"""#!/bin/sh
printf '%s %s %s\\n' "$$" "$(date +%s.%N)" "$#" >> "$VARLO_E2E_UPDATE_LOG"
exec sleep 120
"""


def progress(received, total, percent):
    return {"received": received, "total": total, "percent": percent}


class UpdateTest(DorvanTestCase):

    def test_progress_events_carry_the_share_received(self):
        cases = [
            # file name, announced total, piece sizes, expected (received, percent) per event
            ("Varlo-Setup-2.0.AppImage", 2 << 20, [1 << 19] * 4, [(1 << 19, 25), (2 << 19, 50), (3 << 19, 75),
                                                                (4 << 19, 100)]),
            # Rounded to the nearest whole percent, halves away from zero.
            ("thirds.deb", 3, [1, 1, 1], [(1, 33), (2, 67), (3, 100)]),
            ("eighths.deb", 8, [1, 2], [(1, 13), (3, 38)]),
            # More than announced stays at 100.
            ("over.deb", 2, [3], [(3, 100)]),
            # No size announced: -1 throughout, an empty piece included.
            ("unsized.exe", None, [1000, 0], [(1000, -1), (1000, -1)]),
        ]
        dirs = self.private_dirs()
        self.start_on(PANEL_PATH, dirs, PROGRESS,
                      CASES=[{"name": n, "total": t, "pieces": p} for n, t, p, _ in cases])
        data = self.result("panel")
        self.assertEqual(len(data), len(cases))
        for (name, total, pieces, expected), outcome in zip(cases, data):
            with self.subTest(name=name):
                self.assertEqual(outcome["begun"], {"ok": True, "value": str(dirs.update_folder / name)})
                self.assertEqual(outcome["answers"], [{"ok": True, "value": r} for r, _ in expected])
                self.assertEqual(outcome["events"], [progress(r, total or 0, p) for r, p in expected])
                self.assertEqual(outcome["keys"], ["received", "total", "percent"])
                # Each piece's event reaches the page before that piece's answer.
                self.assertEqual(outcome["heardByAnswer"], list(range(1, len(pieces) + 1)))
                self.assertEqual(os.path.getsize(dirs.update_folder / name), expected[-1][0])

    def test_install_of_an_appimage_update_starts_it_and_the_shell_exits_with_0(self):
        dirs = self.private_dirs()
        log = dirs.root / "installer.log"
        name = "Varlo-Desk-2.1.0.AppImage"
        self.start_on(PANEL_PATH, dirs, INSTALL, NAME=name, TOTAL=len(INSTALLER),
                      DATA=base64.b64encode(INSTALLER).decode(), env={"VARLO_E2E_UPDATE_LOG": str(log)})
        shell = self.session.shells[-1]
        self.wait_file(log, 1, timeout=60)
        code = shell.wait_exit(timeout=30)
        exited = time.time()

        self.assertEqual(code, 0, shell.stderr_text())
        pid, started, argc = log.read_text().split()
        # The quit thread sleeps 0.9 s after the start; leaving takes a little longer.
        elapsed = exited - float(started)
        self.assertGreaterEqual(elapsed, 0.8)
        self.assertLess(elapsed, 3.5)
        self.assertEqual(argc, "0", "an AppImage starts without arguments")
        os.kill(int(pid), 0)  # the installer keeps running after the shell has gone

        download = dirs.update_folder / name
        report = self.standin.wait_report("update-installed", self.since)
        self.assertEqual(report["data"], {"begun": {"ok": True, "value": str(download)},
                                          "chunk": {"ok": True, "value": len(INSTALLER)},
                                          "installed": {"ok": True, "value": str(download)}})
        self.assertEqual(download.read_bytes(), INSTALLER, "the download stays for the installer")
        self.assertEqual(mode_of(download), 0o755)


if __name__ == "__main__":
    unittest.main()
