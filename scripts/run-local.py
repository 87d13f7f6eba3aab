#!/usr/bin/env python3
"""Runs the shell against the local stand-in platform (used by scripts/run)."""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402


def on_this_display():
    """The stand-in in the background, the shell in the foreground on the user's display."""
    config = harness.Config()
    procs = harness.Processes("run-local")
    logs = Path(tempfile.mkdtemp(prefix="varlo-run-"))
    try:
        standin = harness.Standin(procs, config, logs)
        standin.start(dict(os.environ))
        print(f"stand-in platform on {standin.url('/')}; logs in {logs}")
        return subprocess.call([config.shell])
    finally:
        procs.stop_all()


def headless(screenshot):
    """Xvfb, a private D-Bus session with a test keyring, the stand-in and the shell."""
    with harness.Session("run", keyring=True) as session:
        mark = session.standin.next_seq()
        shell = session.shell()
        session.standin.wait_report("loaded", mark, timeout=60, what="the panel page to load")
        desktop = session.desktop

        def main_window():
            return next((w for w in desktop.windows()
                         if desktop.is_viewable(w["id"]) and desktop.window_pid(w["id"]) == shell.pid), None)

        window = harness.wait_until(main_window, 30, "the shell's window")
        screenshot.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", window["id"], str(screenshot)], env=session.env(), check=True,
                       timeout=30)
        print(f"panel loaded; screenshot saved to {screenshot}")
        session.stop_shells()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--display", action="store_true", help="use the current display")
    parser.add_argument("--screenshot", help="run under Xvfb and save a screenshot here")
    args = parser.parse_args()
    if args.display:
        return on_this_display()
    return headless(Path(args.screenshot))


if __name__ == "__main__":
    sys.exit(main())
