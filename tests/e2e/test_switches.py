"""The two WebKit switches: set to "1" when unset, left alone when set (even to the empty text).

The page cannot see the shell's environment, but WebKit's helper processes inherit it as it
was when the shell started them, after start-up had decided the switches."""

import os
import unittest
from pathlib import Path

import harness
from harness import ShellTestCase

SWITCHES = ("WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE")


def children_of(pid):
    kids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The parent id is the second field after the parenthesised command name.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            kids.append(int(entry.name))
    return kids


def environ_of(pid):
    raw = Path(f"/proc/{pid}/environ").read_bytes()
    pairs = (item.split(b"=", 1) for item in raw.split(b"\0") if b"=" in item)
    return {k.decode(): v.decode() for k, v in pairs}


class WebKitSwitchesTest(ShellTestCase):

    def web_process_environment(self, shell):
        def web_process():
            for kid in children_of(shell.pid):
                try:
                    if "WebKitWebProces" in Path(f"/proc/{kid}/comm").read_text():
                        return kid
                except OSError:
                    pass
            return None
        pid = harness.wait_until(web_process, harness.LOAD_TIMEOUT, "the shell's web process")
        return environ_of(pid)

    def test_switches_are_one_when_unset_and_kept_when_set(self):
        cases = [
            ({}, {name: "1" for name in SWITCHES}),
            ({"WEBKIT_DISABLE_DMABUF_RENDERER": "0"},
             {"WEBKIT_DISABLE_DMABUF_RENDERER": "0", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
            ({"WEBKIT_DISABLE_DMABUF_RENDERER": "", "WEBKIT_DISABLE_COMPOSITING_MODE": ""},
             {name: "" for name in SWITCHES}),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                unset = [name for name in SWITCHES if name not in env]
                shell = self.start_shell(env=env, unset=unset)
                seen = self.web_process_environment(shell)
                for name, value in expected.items():
                    self.assertEqual(seen.get(name), value, name)
                self.session.stop_shells()


if __name__ == "__main__":
    unittest.main()
