"""The command-line sign-in actions: the real binary against a real keyring, no display."""

import os
import secrets
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from harness import Config, Processes
from signin_support import HeadlessDesktop, Vault, hold_device_lock, read_marker, run_cli, signin_dir, write_marker

SIGNED_IN = "shared sign-in: signed in\n"
SIGNED_OUT = "shared sign-in: signed out\n"
REFRESH = "rt_" + "a1b2c3d4" * 4


class SigninCliTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.config = Config()
        if not cls.config.shell:
            raise unittest.SkipTest("no shell binary (VARLO_E2E_SHELL)")
        cls.root = Path(tempfile.mkdtemp(prefix="varlo-e2e-signin-cli-"))
        cls.procs = Processes(secrets.token_hex(8))
        try:
            cls.desktop = HeadlessDesktop(cls.procs, cls.root / "keyring")
            cls.desktop.start()
        except BaseException:
            cls.tearDownClass()
            raise
        cls.vault = Vault(cls.desktop, cls.config.domain)

    @classmethod
    def tearDownClass(cls):
        cls.procs.stop_all()
        if not cls.config.keep:
            shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.env = self.desktop.env()
        self.folder = signin_dir(self.env)
        self.vault.clear()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.folder, True)

    def cli(self, *args, env=None):
        return run_cli(self.procs, self.config.shell, list(args), self.env if env is None else env)

    def test_both_flags_run_only_the_state_query(self):
        cases = [
            (("--varlo-signout", "--varlo-signin-state"), True, SIGNED_IN),
            (("--varlo-signin-state", "--varlo-signout"), True, SIGNED_IN),
            (("--varlo-signin-state", "--varlo-signout"), False, SIGNED_OUT),
        ]
        for args, stored, line in cases:
            with self.subTest(args=args, stored=stored):
                self.vault.clear()
                if stored:
                    self.vault.seed("u-1001", REFRESH)
                before = self.vault.raw()
                code, out, err, _ = self.cli(*args)
                self.assertEqual((code, out, err), (0, line, ""))
                self.assertEqual(self.vault.raw(), before, "the record stays as it was")
                self.assertIsNone(read_marker(self.folder), "no sign-out ran, so no marker was written")

    def test_signout_without_a_record_says_so_and_raises_the_marker(self):
        # Running shells of the platform react to the new marker, so it must be written even
        # though there was nothing to remove, and be newer than any marker before it.
        for previous in (None, 42):
            with self.subTest(previous=previous):
                shutil.rmtree(self.folder, ignore_errors=True)
                if previous is not None:
                    write_marker(self.folder, previous)
                started = int(time.time() * 1000)
                code, out, err, _ = self.cli("--varlo-signout")
                finished = int(time.time() * 1000)
                self.assertEqual((code, out, err), (0, "shared sign-in: signed out (no record)\n", ""))
                marker = read_marker(self.folder)
                self.assertIsNotNone(marker)
                self.assertTrue(started <= marker <= finished, f"marker {marker} is the time of the sign-out")
                self.assertIsNone(self.vault.raw())

    def test_signout_while_another_process_holds_the_device_lock_fails_busy(self):
        self.vault.seed("u-1001", REFRESH)
        before = self.vault.raw()
        with hold_device_lock(self.folder) as lock:
            code, out, err, took = self.cli("--varlo-signout")
            self.assertEqual(lock.read_text(), f"{os.getpid()}\n", "our lock is left alone")
        self.assertEqual((code, out, err), (2, "", "shared sign-in: sign-out failed (busy)\n"))
        # About 3 seconds of waiting for the lock, plus the program's own start.
        self.assertGreaterEqual(took, 2.9)
        self.assertLess(took, 8.0)
        self.assertEqual(self.vault.raw(), before, "the record stays")
        self.assertIsNone(read_marker(self.folder), "a failed sign-out writes no marker")

    def test_state_ignores_the_shared_signin_switch(self):
        for value in ("0", " 0 "):
            for stored, line in ((True, SIGNED_IN), (False, SIGNED_OUT)):
                with self.subTest(VARLO_SHARED_SIGNIN=value, stored=stored):
                    self.vault.clear()
                    if stored:
                        self.vault.seed("u-1001", REFRESH)
                    code, out, err, _ = self.cli("--varlo-signin-state", env={**self.env, "VARLO_SHARED_SIGNIN": value})
                    self.assertEqual((code, out, err), (0, line, ""))

    def test_state_without_a_secret_service_reads_signed_out(self):
        # A bus on which nothing owns org.freedesktop.secrets (and nothing can be started as
        # it), and an address where no bus listens at all.
        bus_only = HeadlessDesktop(self.procs, self.root / "bus-only", keyring=False)
        bus_only.start()
        cases = [
            ("no secret service on the bus", bus_only.env()),
            ("no session bus", {**self.env, "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.root}/no-bus"}),
        ]
        for name, env in cases:
            with self.subTest(name):
                code, out, err, took = self.cli("--varlo-signin-state", env=env)
                self.assertEqual((code, out, err), (0, SIGNED_OUT, ""))
                self.assertLess(took, 15.0, "a missing secret store answers at once")


if __name__ == "__main__":
    unittest.main()
