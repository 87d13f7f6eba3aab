#!/usr/bin/env python3
"""Runs an installed shell where neither the source nor the build tree can be seen.

usage: installed_checks.py DESTDIR DOMAIN

Started by test_install.py inside tests/support/isolated (source and build trees hidden)
and tests/support/with-keyring (private D-Bus session, unlocked keyring, fresh HOME). Prints
one JSON object: the sign-in state query's answers with and without a stored record, and
the title and X11 class of the first window the installed shell opens under Xvfb.
"""
import json
import os
import re
import select
import signal
import subprocess
import sys
import time

DESTDIR, DOMAIN = sys.argv[1:3]
PROGRAM = os.path.join(DESTDIR, "usr", "bin", "varlo-dutyforms")
SERVICE = ".".join(reversed(DOMAIN.split("."))) + ".desktop.signin"
ATTRIBUTES = ["service", SERVICE, "username", "shared", "target", "default"]
RECORD = json.dumps({"v": 1, "user_id": "u-1", "refresh_token": "rt_" + "0123456789abcdef" * 2,
                     "updated_at": 1}, separators=(",", ":"))


def state_query():
    done = subprocess.run([PROGRAM, "--varlo-signin-state"], capture_output=True, timeout=60, text=True)
    return [done.returncode, done.stdout, done.stderr]


def start_xvfb():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n"):
        if not select.select([read_fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
            raise RuntimeError("Xvfb did not report its display")
        chunk = os.read(read_fd, 64)
        if not chunk:
            raise RuntimeError("Xvfb ended before reporting its display")
        number += chunk
    os.close(read_fd)
    return xvfb, ":" + number.decode().strip()


# xwininfo -tree lines: 0x1200003 "Duty Forms": ("instance" "Class")  1280x800+0+0  +0+0
WINDOW_LINE = re.compile(r'^\s*0x[0-9a-f]+ "(?P<title>[^"]*)": \("(?P<instance>[^"]*)" "(?P<klass>[^"]*)"\)', re.M)


def first_window(display, shell, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if shell.poll() is not None:
            raise RuntimeError(f"the shell ended with {shell.returncode} before opening a window")
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=display),
                              capture_output=True, text=True).stdout
        for match in WINDOW_LINE.finditer(tree):
            if match["title"]:
                return {"title": match["title"], "instance": match["instance"], "class": match["klass"]}
        time.sleep(0.2)
    raise RuntimeError("no titled window appeared")


def main():
    result = {"signed_out": state_query()}
    subprocess.run(["secret-tool", "store", "--label=shared sign-in (install test)", *ATTRIBUTES],
                   input=RECORD, text=True, check=True, timeout=30)
    result["signed_in"] = state_query()

    xvfb, display = start_xvfb()
    shell = subprocess.Popen([PROGRAM], env=dict(os.environ, DISPLAY=display, LANGUAGE="en", LANG="C.UTF-8"),
                             stdout=subprocess.DEVNULL, stderr=sys.stderr, start_new_session=True)
    try:
        result["window"] = first_window(display, shell)
    finally:
        # The shell's group holds its web engine's processes too.
        for proc in (shell, xvfb):
            try:
                os.killpg(proc.pid, signal.SIGKILL) if proc is shell else proc.kill()
            except ProcessLookupError:
                pass
            proc.wait()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
