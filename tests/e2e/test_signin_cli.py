"""The command-line sign-in actions: the real binary against a real keyring, no display."""

import os
import secrets
import shutil
import stat
import tempfile
import time
import unittest
from pathlib import Path

from harness import Config, Processes
from signin_support import (ConnectProxy, HeadlessDesktop, Vault, desktop_proxy_env, hold_device_lock, hold_flock,
                            make_stale_lock, read_marker, run_cli, signin_dir, write_marker)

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

    def cli(self, *args, env=None, timeout=30):
        return run_cli(self.procs, self.config.shell, list(args), self.env if env is None else env, timeout=timeout)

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


    def test_a_fifo_in_the_signin_folder_is_no_marker_and_blocks_nothing(self):
        # Opening a FIFO waits for its other end; no writer or reader ever comes here.
        for name in ("signed-out-at", "device.lock.takeover"):
            with self.subTest(fifo=name):
                shutil.rmtree(self.folder, ignore_errors=True)
                self.folder.mkdir(mode=0o700, parents=True)
                os.mkfifo(self.folder / name)
                code, out, err, took = self.cli("--varlo-signin-state", timeout=10)
                self.assertEqual((code, out, err), (0, SIGNED_OUT, ""))
                self.assertLess(took, 2.0)
                code, out, err, took = self.cli("--varlo-signout", timeout=10)
                self.assertEqual((code, out, err), (0, "shared sign-in: signed out (no record)\n", ""))
                self.assertLess(took, 5.0)
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.folder / name).st_mode), "the FIFO is left alone")

    def test_signout_beside_a_stale_lock_with_a_stuck_side_lock_ends_busy_in_time(self):
        # Another program holds the takeover side file's flock and never lets go, so the stale
        # lock cannot be taken over: the wait ends at the lock's own deadline.
        self.vault.seed("u-1001", REFRESH)
        before = self.vault.raw()
        lock = make_stale_lock(self.folder)
        with hold_flock(self.folder / "device.lock.takeover"):
            code, out, err, took = self.cli("--varlo-signout", timeout=15)
        self.assertEqual((code, out, err), (2, "", "shared sign-in: sign-out failed (busy)\n"))
        self.assertGreaterEqual(took, 2.9)
        self.assertLess(took, 8.0)
        self.assertEqual(lock.read_text(), "999999\n", "the stale lock is not removed without the side lock")
        self.assertEqual(self.vault.raw(), before, "the record stays")

        # A flock on the lock file itself is none of this lock's business: taken over as usual.
        with hold_flock(lock):
            code, out, err, took = self.cli("--varlo-signout", timeout=15)
        self.assertEqual((code, out, err), (0, "shared sign-in: signed out (record removed)\n", ""))
        self.assertLess(took, 5.0)

    def test_a_secret_that_is_not_text_is_a_store_error_and_stays(self):
        secret = b'{"v":1,"user_id":"u-1001","refresh_token":"' + REFRESH.encode() + b'\xff\xfe"}'
        self.vault.seed_bytes(secret)
        code, out, err, _ = self.cli("--varlo-signout")
        self.assertEqual((code, out, err), (2, "", "shared sign-in: sign-out failed (no-vault)\n"))
        self.assertEqual(self.vault.raw_bytes(), secret, "the item stays exactly as it was")
        self.assertIsNone(read_marker(self.folder), "a failed sign-out writes no marker")
        code, out, err, _ = self.cli("--varlo-signin-state")
        self.assertEqual((code, out, err), (0, SIGNED_OUT, ""))
        self.assertEqual(self.vault.raw_bytes(), secret)

    def test_signout_reaches_the_platform_through_the_desktops_proxy(self):
        # The proxy is named only in the desktop's settings, or only in the environment. Nothing
        # listens for the platform here, so the proxy's 502 is the logout's answer, which the
        # sign-out ignores; what counts is that the request went to the proxy.
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        proxy_url = f"http://127.0.0.1:{proxy.port}"
        cases = [
            ("desktop settings", desktop_proxy_env(self.root / "proxy-config", proxy.port)),
            ("environment", {"https_proxy": proxy_url}),
        ]
        for name, extra in cases:
            with self.subTest(name):
                self.vault.seed("u-1001", REFRESH)
                seen = len(proxy.connects())
                code, out, err, _ = self.cli("--varlo-signout", env={**self.env, **extra})
                self.assertEqual((code, out, err), (0, "shared sign-in: signed out (record removed)\n", ""))
                self.assertEqual(proxy.connects()[seen:], [(self.platform_authority(), "VarloDesktop-Signin/0.1.0")])
                self.assertIsNone(self.vault.raw())

    def platform_authority(self):
        return f"{self.config.host}:{self.config.port}"


if __name__ == "__main__":
    unittest.main()
