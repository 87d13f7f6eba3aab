"""Window control, further windows of the shell and further copies of it."""

import os
import signal
import unittest

from harness import ShellTestCase, wait_until
from shell_support import answered, children_of, failed, refused, run_panel, script, wait_result, with_scn

FURTHER_TITLE = "وارلو"
MAIN_TITLE = "Duty Forms"

# Sizes the calling window and waits until the page shows the new inner size and the
# centred position (the command answers before the window has changed); then the ops that
# do not exist.
WINDOW_CTL = r"""
async function control(sizes) {
  const seen = [];
  const positions = [];
  for (const c of sizes) {
    const answer = await vl.invoke("varlo_window_ctl", Object.assign({ op: "size" }, c.args));
    await until(function () {
      return window.innerWidth === c.expect.width && window.innerHeight === c.expect.height &&
        window.screenX === c.at.x && window.screenY === c.at.y;
    }, 10000, ["resize"]);
    seen.push({ answer: answer, inner: innerSize() });
    positions.push({ x: window.screenX, y: window.screenY });
  }
  const unknown = {};
  for (const op of UNKNOWN_OPS) unknown[op] = await vl.invoke("varlo_window_ctl", { op: op, width: 400, height: 300 });
  return { sizes: seen, positions: positions, unknown: unknown };
}
"""

# The panel opens a further window, then sizes its own.
PANEL_CTL = WINDOW_CTL + r"""
const opened = await vl.invoke("varlo_open_window", { url: URL, label: "varlo-battle-ctl" });
return Object.assign({ opened: opened }, await control(SIZES));
"""

FURTHER_CTL = WINDOW_CTL + "return await control(SIZES);"

UNKNOWN_OPS = ["minimize", "Size", "size ", "", "unmaximize", "hide"]


# The test display is 1920 x 1080 without a window manager, so the work area is the screen.
SCREEN = (1920, 1080)


def centred(width, height):
    return {"x": (SCREEN[0] - width) // 2, "y": (SCREEN[1] - height) // 2}


def size_cases(rows):
    return [{"args": args, "expect": {"width": w, "height": h}, "at": centred(w, h)} for args, (w, h) in rows]


class WindowControlTest(ShellTestCase):

    def test_size_is_clamped_and_unknown_ops_are_refused(self):
        # The further window has no minimum size; the main window keeps its minimum inner
        # size of 480 x 360 whatever the command asks for. Each size is centred for the new
        # size, not for the one the window had before.
        further = [({"width": 100, "height": 100}, (320, 240)), ({"width": 600, "height": 400}, (600, 400)),
                   ({}, (1280, 800))]
        main = [({"width": 100, "height": 100}, (480, 360))]
        self.scenario(script(FURTHER_CTL, UNKNOWN_OPS=UNKNOWN_OPS, SIZES=size_cases(further)), key="ctl")
        panel = run_panel(self, PANEL_CTL, UNKNOWN_OPS=UNKNOWN_OPS, SIZES=size_cases(main),
                          URL=with_scn(self.config.panel_url, "ctl"))
        ctl = wait_result(self, scn="ctl")["data"]

        unknown = {op: failed("varlo_window_ctl: unknown op") for op in UNKNOWN_OPS}
        for window, data, rows in (("further", ctl, further), ("main", panel, main)):
            with self.subTest(window=window):
                self.assertEqual(data["sizes"], [
                    {"answer": answered(None), "inner": {"width": w, "height": h}} for _, (w, h) in rows])
                self.assertEqual(data["positions"], [centred(w, h) for _, (w, h) in rows])
                self.assertEqual(data["unknown"], unknown)
        self.assertEqual(panel["opened"], answered(None))


def command_line(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [part.decode() for part in f.read().split(b"\0")[:-1]]


def copies_of(shell):
    """Process ids of the shell's children that run the shell's own program."""
    exe = os.path.realpath(shell.argv[0])
    return children_of(shell.pid, lambda child: os.path.realpath(f"/proc/{child}/exe") == exe)


# The panel opens the further window, brings itself to the front, then asks for the same
# window again; the further page tells the panel what it sees over a broadcast channel.
PANEL_OPENS_GAME = r"""
const channel = new BroadcastChannel("e2e-game");
const heard = [];
channel.onmessage = function (e) { heard.push(e.data); };
function hear(kind, ms) {
  const count = heard.length;
  return until(function () { return heard.slice(count).some(function (m) { return m.kind === kind; }); }, ms)
    .then(function () { return heard.slice(count).find(function (m) { return m.kind === kind; }) || null; });
}
const ready = hear("ready", 30000);
const first = await vl.invoke("varlo_open_window", { url: FIRST, label: " . . " });
const readyMessage = await ready;
const blur = hear("blur", 10000);
const front = await vl.invoke("varlo_window_ctl", { op: "front" });
const blurMessage = await blur;
const focus = hear("focus", 10000);
const second = await vl.invoke("varlo_open_window", { url: SECOND, label: ". .", title: "changed", width: 500, height: 400 });
const focusMessage = await focus;
return { first: first, ready: readyMessage, front: front, blur: blurMessage, second: second, focus: focusMessage };
"""

GAME_PAGE = r"""
const channel = new BroadcastChannel("e2e-game");
window.addEventListener("focus", function () {
  channel.postMessage({ kind: "focus", href: location.href, inner: innerSize() });
});
window.addEventListener("blur", function () { channel.postMessage({ kind: "blur" }); });
const answers = {};
for (const name of COMMANDS) answers[name] = await vl.invoke(name, {});
channel.postMessage({ kind: "ready", href: location.href, panel_url: window.__VL_PANEL_URL, focused: document.hasFocus() });
return answers;
"""

# Shell commands and framework commands, every one of which the tables grant to "main".
GAME_COMMANDS = ["varlo_app_ready", "varlo_gate_show", "tts_available", "varlo_signin_state", "varlo_window_ctl",
                 "varlo_open_window", "plugin:app|version", "plugin:window|is_maximized", "plugin:event|listen"]


class FurtherWindowsTest(ShellTestCase):

    def test_label_of_spaces_and_dots_opens_a_varlo_game_window_that_is_refused_everything(self):
        first = with_scn(self.standin.url("/app/dutyforms/game"), "game")
        second = with_scn(self.standin.url("/app/dutyforms/other"), "second")
        self.scenario(script(GAME_PAGE, COMMANDS=GAME_COMMANDS), key="game")
        data = run_panel(self, PANEL_OPENS_GAME, FIRST=first, SECOND=second)

        self.assertEqual(data["first"], answered(None))
        game = wait_result(self, scn="game")["data"]
        self.assertEqual(game, {name: refused(name) for name in GAME_COMMANDS})
        self.assertEqual(data["ready"], {"kind": "ready", "href": first, "panel_url": self.config.panel_url,
                                         "focused": True})
        # The second call fronts the window as it is: same page, size and title.
        self.assertEqual(data["front"], answered(None))
        self.assertEqual(data["blur"], {"kind": "blur"})
        self.assertEqual(data["second"], answered(None))
        self.assertEqual(data["focus"], {"kind": "focus", "href": first, "inner": {"width": 1280, "height": 800}})
        self.assertEqual(self.standin.requests(self.mark, "/app/dutyforms/other"), [])
        titles = self.desktop.viewable_titles()
        self.assertEqual(titles.count(FURTHER_TITLE), 1, titles)
        self.assertNotIn("changed", titles)

    def test_two_calls_with_one_new_label_make_one_window(self):
        url = with_scn(self.standin.url("/app/dutyforms/pair"), "pair")
        self.scenario(script("return location.href;"), key="pair")
        data = run_panel(self, OPEN_PAIR, URL=url)
        self.assertEqual(data, [answered(None), answered(None)])
        self.assertEqual(wait_result(self, scn="pair")["data"], url)
        self.desktop.wait_window("pair")
        titles = self.desktop.viewable_titles()
        self.assertEqual(titles.count("pair"), 1, titles)
        self.assertEqual(len(self.standin.requests(self.mark, "/app/dutyforms/pair")), 1)

    def test_addresses_off_the_panel_host_are_refused(self):
        host = self.config.host
        port = "" if self.standin.port == 443 else f":{self.standin.port}"
        addresses = [
            self.standin.http_url("/app/dutyforms"),
            f"http://{host}{port}/app/dutyforms",
            self.standin.ip_url("/app/dutyforms"),
            f"https://www.{host}{port}/app/dutyforms",
            f"wss://{host}{port}/app/dutyforms",
        ]
        data = run_panel(self, TRY_ADDRESSES, ADDRESSES=addresses + ["not an address"])
        expected = [{"window": failed("varlo_open_window: foreign host refused"), "copy": failed("foreign host refused")}
                    for _ in addresses]
        expected.append({"window": failed("varlo_open_window: bad address"), "copy": failed("bad address")})
        self.assertEqual(data, expected)
        # Nothing was opened or started: the only request for a panel page is the main window's.
        self.assertEqual(len(self.standin.requests(self.mark, "/app/dutyforms")), 1)
        self.assertEqual(copies_of(self.session.shells[0]), [])
        titles = self.desktop.viewable_titles()
        self.assertEqual((titles.count(MAIN_TITLE), titles.count(FURTHER_TITLE)), (1, 0), titles)


# Both calls are on their way before either is answered.
OPEN_PAIR = r"""
return await Promise.all([
  vl.invoke("varlo_open_window", { url: URL, label: "varlo-battle-pair", title: "pair" }),
  vl.invoke("varlo_open_window", { url: URL, label: "varlo-battle-pair", title: "pair" })
]);
"""

TRY_ADDRESSES = r"""
const answers = [];
for (const url of ADDRESSES) {
  answers.push({
    window: await vl.invoke("varlo_open_window", { url: url }),
    copy: await vl.invoke("varlo_open_app_window", { url: url })
  });
}
return answers;
"""

START_COPY = r"""
return await vl.invoke("varlo_open_app_window", { url: URL });
"""


class CopiesTest(ShellTestCase):

    def test_open_app_window_starts_a_copy_that_shows_the_address(self):
        address = self.standin.url("/app/dutyforms/forms?copy=1")
        self.assertEqual(run_panel(self, START_COPY, URL=address), answered(None))
        loaded = self.wait_loaded(lambda e: e["data"]["href"] == address)
        # Its own start address, so its own launcher guard returns there.
        self.assertEqual(loaded["data"]["panel_url"], address)

        first = self.session.shells[0]
        [copy] = copies_of(first)
        self.assertEqual(command_line(copy), [os.path.realpath(first.argv[0]), address])
        self.desktop.wait_window(MAIN_TITLE, pid=copy)
        self.desktop.wait_window(MAIN_TITLE, pid=first.pid)

        # The starting shell collects the copy once it has ended.
        os.kill(copy, signal.SIGTERM)
        wait_until(lambda: not os.path.exists(f"/proc/{copy}"), 30, "the ended copy to be reaped")
        self.assertTrue(first.alive())


if __name__ == "__main__":
    unittest.main()
