"""Speech: the desktop bridge's messages and the speech commands, with recording `which`
and `spd-say` first on PATH."""

import unittest

from harness import ShellTestCase, wait_until
from shell_support import PANEL_KEY, answered, failed, raise_signal, run_panel, script, wait_result

SENTINEL = "sentinel"

# A ping first: once it is answered, the bridge knows that native speech exists and the
# speak messages go straight to the shell, in the order they were posted.
POST_MESSAGES = r"""
const pong = vl.waitMessage(function (m) { return m.data && m.data.type === "varlo.tts.pong"; }, 20000);
window.postMessage({ type: "varlo.tts.ping" }, "*");
const answer = await pong;
for (const m of MESSAGES) window.postMessage(m, "*");
return { pong: answer ? { data: answer.data, origin: answer.origin, fromSelf: answer.fromSelf } : null };
"""

# Calls the speech command straight away, without the bridge in between.
CALL_SPEAK = r"""
const answers = [];
for (const args of CALLS) answers.push(await vl.invoke("tts_speak", args));
return answers;
"""

AFTER_REMOVAL = r"""
const first = await vl.invoke("tts_available", {});
await vl.report("available", first);
await signal("removed");
return {
  available: await vl.invoke("tts_available", {}),
  speak: await vl.invoke("tts_speak", { text: "hello", lang: "en", rate: 1 }),
  blank: await vl.invoke("tts_speak", { text: "   " }),
  stop: await vl.invoke("tts_stop", {})
};
"""


class SpeechTest(ShellTestCase):

    def setUp(self):
        super().setUp()
        self.recorder = self.session.recorder(f"recorded-{self._testMethodName}")
        self.recorder.add_which()
        self.recorder.add("spd-say")
        self.env = {"PATH": self.recorder.path(self.session.env()["PATH"])}

    def speech_runs(self):
        """The argument lists of the runs of spd-say in the order they were started, once
        the sentinel text (spoken last) has been recorded. A speaking run is not waited for,
        so it may note itself after the next cancel run; process ids give the order of the
        starts."""
        wait_until(lambda: any(c["argv"][-1:] == [SENTINEL] for c in self.recorder.calls("spd-say")), 30,
                   "the sentinel to be spoken")
        return [call["argv"] for call in sorted(self.recorder.calls("spd-say"), key=lambda c: c["pid"])]

    def test_bridge_answers_a_ping_and_relays_speak_messages(self):
        long_text = "".join(chr(ord("a") + i % 26) for i in range(500))
        messages = [
            {"type": "varlo.tts.speak", "text": "سلام دنیا", "lang": "fa-IR", "rate": 0.5},
            # Blank within its first 400 units: nothing is asked of the shell.
            {"type": "varlo.tts.speak", "text": " " * 400 + "late"},
            {"type": "varlo.tts.speak", "text": long_text, "lang": "en_US", "rate": 2},
            # Unit 400 is the first half of an emoji: the cut keeps 399 units.
            {"type": "varlo.tts.speak", "text": "b" * 399 + "\U0001F600" + "tail", "lang": "en"},
            {"type": "varlo.tts.speak", "text": SENTINEL},
        ]
        data = run_panel(self, POST_MESSAGES, env=self.env, MESSAGES=messages)
        self.assertEqual(data["pong"], {"data": {"type": "varlo.tts.pong"}, "origin": self.config.origin,
                                        "fromSelf": True})
        runs = self.speech_runs()
        self.assertEqual(runs, [
            ["-C"], ["-r", "-50", "-l", "fa", "--", "سلام دنیا"],
            ["-C"], ["-r", "100", "-l", "en", "--", long_text[:400]],
            ["-C"], ["-r", "0", "-l", "en", "--", "b" * 399],
            # The bridge's defaults: rate 1.0, language "fa-IR".
            ["-C"], ["-r", "0", "-l", "fa", "--", SENTINEL],
        ])

    def test_speak_command_cuts_long_texts_and_runs_nothing_for_blank_ones(self):
        emoji = "\U0001F600" * 500
        calls = [
            {"text": "a" * 500, "rate": 0.5, "lang": "fa-IR"},
            # Characters, not bytes or UTF-16 units, are counted.
            {"text": emoji},
            {"text": " \t\n\u3000 "},
            {"text": "-n starts with a dash", "lang": ""},
            {"text": SENTINEL},
        ]
        answers = run_panel(self, CALL_SPEAK, env=self.env, CALLS=calls)
        self.assertEqual(answers, [answered(None)] * len(calls))
        runs = self.speech_runs()
        self.assertEqual(runs, [
            ["-C"], ["-r", "-50", "-l", "fa", "--", "a" * 400],
            ["-C"], ["-r", "0", "--", "\U0001F600" * 400],
            ["-C"], ["-r", "0", "-l", "", "--", "-n starts with a dash"],
            ["-C"], ["-r", "0", "--", SENTINEL],
        ])

    def test_availability_stays_cached_after_the_speech_program_is_removed(self):
        self.scenario(script(AFTER_REMOVAL), key=PANEL_KEY, once=True)
        self.start_shell(env=self.env)
        first = wait_result(self, kind="available", role="panel")["data"]
        self.assertEqual(first, answered(True))

        self.recorder.remove("spd-say")
        raise_signal(self, "removed")
        data = wait_result(self, role="panel")["data"]
        self.assertEqual(data, {
            "available": answered(True),
            "speak": failed("no tts backend"),
            "blank": failed("no tts backend"),
            "stop": answered(None),
        })
        self.assertEqual(self.recorder.calls("spd-say"), [])


if __name__ == "__main__":
    unittest.main()
