"""Start-up of the real shell: main window, title by locale, page globals, start URL, copies."""

import time
import unittest

import harness
from harness import LOAD_TIMEOUT, PANEL_PATH, ShellTestCase

LOCALE_VARS = ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")
ENGLISH = "Duty Forms"
PERSIAN = "دوتیا"


def on_panel(event):
    return event["role"] == "panel"


class StartupTest(ShellTestCase):

    def test_main_window_title_and_boot_language_follow_the_locale(self):
        cases = [
            # environment, window title, window.__VL_BOOT_LANG
            ({}, ENGLISH, ""),
            ({"LANG": "C.UTF-8"}, ENGLISH, ""),
            ({"LANG": "en_US.UTF-8"}, ENGLISH, "en"),
            ({"LANG": "fa_IR.UTF-8"}, PERSIAN, "fa"),
            # A C locale ignores LANGUAGE for the title; the boot language reads on to LANG.
            ({"LC_ALL": "C", "LANGUAGE": "fa", "LANG": "fa_IR.UTF-8"}, ENGLISH, "fa"),
            # LANGUAGE decides the title only.
            ({"LANGUAGE": ":fa:en", "LANG": "en_US.UTF-8"}, PERSIAN, "en"),
        ]
        for env, title, boot_lang in cases:
            with self.subTest(env=env):
                mark = self.standin.next_seq()
                shell = self.start_shell(env=env, unset=LOCALE_VARS)
                loaded = self.standin.wait_report("loaded", mark, LOAD_TIMEOUT, on_panel)
                data = loaded["data"]
                self.assertEqual(data["href"], self.config.panel_url)
                self.assertEqual(data["panel_url"], self.config.panel_url)
                self.assertEqual(data["boot_lang"], boot_lang)
                self.assertTrue(data["has_shellkit"])
                self.desktop.wait_window(title, pid=shell.pid)
                self.assertTrue(shell.alive())
                self.session.stop_shells()

    def test_start_url_argument_is_shown_and_kept_as_typed(self):
        # Host in capitals and an explicit query: the page loads the parsed address, while the
        # page global holds the argument exactly as given.
        typed = self.standin.url("/app/dutyforms/forms?id=7", host=self.config.host.upper())
        self.start_shell(typed)
        loaded = self.wait_loaded(on_panel)
        self.assertEqual(loaded["data"]["panel_url"], typed)
        self.assertEqual(loaded["data"]["href"], self.standin.url("/app/dutyforms/forms?id=7"))

    def test_start_urls_that_are_not_https_on_the_panel_host_give_the_panel_url(self):
        cases = [
            self.standin.http_url("/app/dutyforms?x=1"),
            self.standin.ip_url("/app/dutyforms?x=1"),
        ]
        for argument in cases:
            with self.subTest(argument=argument):
                mark = self.standin.next_seq()
                self.start_shell(argument)
                loaded = self.standin.wait_report("loaded", mark, LOAD_TIMEOUT, on_panel)
                self.assertEqual(loaded["data"]["panel_url"], self.config.panel_url)
                self.assertEqual(loaded["data"]["href"], self.config.panel_url)
                self.session.stop_shells()

    def test_upper_case_scheme_shows_the_placeholder_page(self):
        typed = "HTTPS://" + self.config.web_host + PANEL_PATH + "?" + harness.PANEL_QUERY
        shell = self.start_shell(typed)
        self.desktop.wait_window(ENGLISH, pid=shell.pid)
        # The local page makes no request to the platform. Absence can only be watched for a
        # while: a panel load shows up well within this time once the window is mapped.
        time.sleep(5)
        self.assertTrue(shell.alive(), f"ended with {shell.proc.returncode}: {shell.stderr_text()}")
        self.assertEqual(self.desktop.viewable_titles().count(ENGLISH), 1)
        self.assertEqual(self.standin.requests(self.mark, PANEL_PATH), [])
        self.assertEqual(self.standin.collect(self.mark, lambda e: e["type"] == "report"), [])

    def test_second_copy_runs_beside_the_first(self):
        first = self.start_shell()
        self.wait_loaded(lambda e: on_panel(e) and e["data"]["href"] == self.config.panel_url)
        second_url = self.standin.url("/app/dutyforms?copy=2")
        second = self.start_shell(second_url)
        self.wait_loaded(lambda e: on_panel(e) and e["data"]["href"] == second_url)
        for shell in (first, second):
            self.desktop.wait_window(ENGLISH, pid=shell.pid)
        self.assertTrue(first.alive() and second.alive())
        self.assertEqual(self.desktop.viewable_titles().count(ENGLISH), 2)


if __name__ == "__main__":
    unittest.main()
