"""The catalogue panel through the install bridge: installs, cancel, refused addresses, list, launch."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from dorvan_support import (CATALOGUE_PATH, PIECE_SIZE, DorvanTestCase, fd_probe, files_in, generated, mode_of,
                            send_signal, standin_site)
from harness import wait_until

APPIMAGE = "Varlo-Tool-1.2.3-x86_64.AppImage"
DEB = "varlo-tool_1.2.3_amd64.deb"

INSTALL_AND_LIST = r"""
const outcome = await install(REQUEST, 60000);
ask({ op: "installed", id: "after-install" });
const listed = await nextReply(function (m) { return m.op === "installed" && m.id === "after-install"; }, 20000);
return { end: outcome.end, replies: outcome.replies, listed: listed };
"""

CANCEL = r"""
ask({ op: "install", key: "big", url: URL });
const downloading = await nextReply(function (m) { return m.op === "state" && m.key === "big"; }, 20000);
const signalled = await waitSignal("cancel-now", 60000);
ask({ op: "cancel", key: "big" });
const outcome = await finished("big", 30000);
// The bridge empties the slot on its way out; nothing is left to install.
const after = await vl.invoke("varlo_dorvan_install", {});
return { first: downloading, signalled: signalled !== null, end: outcome.end, replies: outcome.replies,
         after: after };
"""

REFUSED = r"""
const ends = {};
for (const [key, url] of REQUESTS) ask({ op: "install", key: key, url: url });
for (const [key] of REQUESTS) ends[key] = await finished(key, 20000);
return ends;
"""

TOGETHER = r"""
for (const request of REQUESTS) ask(Object.assign({ op: "install" }, request));
const ends = {};
for (const request of REQUESTS) ends[request.key] = await finished(request.key, 90000);
const order = replies(function (m) { return m.op === "state"; }).map(function (m) { return [m.key, m.state]; });
return { ends: ends, order: order };
"""

# A second download of the same name is streamed while the first one's installer runs.
SAME_NAME_WHILE_INSTALLING = r"""
ask({ op: "install", key: "first", url: URL });
const running = await waitSignal("installer-running", 60000);
const begun = await vl.invoke("varlo_dorvan_begin", { filename: NAME, total: null });
const chunk = await vl.invoke("varlo_dorvan_chunk", { data: SECOND });
await vl.report("second-written", {});
const outcome = await finished("first", 60000);
return { running: running !== null, begun: begun, chunk: chunk, end: outcome.end, replies: outcome.replies };
"""

# A request that fails at once, followed by one of the same key that is then cancelled.
SAME_KEY = r"""
ask({ op: "install", key: "k", url: MISSING });
ask({ op: "install", key: "k", url: SLOW });
await nextReply(function (m) { return m.op === "state" && m.key === "k" && m.state === "failed"; }, 30000);
const deadline = Date.now() + 30000;
while (replies(function (m) { return m.op === "state" && m.key === "k" && m.state === "downloading"; }).length < 2 &&
       Date.now() < deadline) {
  await vl.sleep(50);
}
ask({ op: "cancel", key: "k" });
const end = await nextReply(function (m) { return m.op === "state" && m.key === "k" && m.state === "cancelled"; },
                            20000);
return { end: end, states: replies(function (m) { return m.op === "state" && m.key === "k"; }) };
"""

# One install, then whatever the shell answers next: it is still there.
INSTALL_THEN_LIST = r"""
const outcome = await install(REQUEST, 60000);
const listed = await vl.invoke("varlo_dorvan_installed", {});
return { end: outcome.end, replies: outcome.replies, listed: listed };
"""

LAUNCH = r"""
const answers = {};
for (const [id, path] of LAUNCHES) {
  ask({ op: "launch", id: id, path: path });
  answers[id] = await nextReply(function (m) { return m.op === "launched" && m.id === id; }, 20000);
}
return answers;
"""


MIB = 1 << 20
RANGE = 4 * MIB


def states(replies):
    return [r["state"] for r in replies if r["op"] == "state"]


class CatalogueTest(DorvanTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.site = standin_site(cls.config)

    def need_downloadable_addresses(self):
        # The bridge admits the platform's domain only when '/' follows it directly, so the
        # stand-in's packages can be fetched only from the default https port.
        if self.standin.port != 443:
            self.skipTest(f"the stand-in is on port {self.standin.port}; catalogue downloads need port 443")
        host = self.config.host.lower()
        domain = self.config.domain.lower()
        if host != domain and not host.endswith("." + domain):
            self.skipTest(f"the web host {host} is not on the platform's domain {domain}")

    def test_install_request_runs_through_every_state(self):
        self.need_downloadable_addresses()
        cases = [
            # row, request (url relative or absolute), pkexec's exit code
            ("appimage", {"key": "tool-appimage", "url": "/files/" + APPIMAGE, "kind": "appimage",
                          "size": len(self.site.KNOWN_FILES[APPIMAGE])}, None),
            ("deb", {"key": "tool-deb", "url": self.standin.url("/files/" + DEB), "kind": ""}, 0),
        ]
        for row, request, pkexec_exit in cases:
            with self.subTest(row=row):
                dirs = self.private_dirs()
                dirs.recorder.add("pkexec", code=pkexec_exit or 0)
                name = request["url"].rsplit("/", 1)[1]
                size = len(self.site.KNOWN_FILES[name])
                self.start_on(CATALOGUE_PATH, dirs, INSTALL_AND_LIST, REQUEST=request)
                data = self.result("catalogue")

                replies = data["replies"]
                self.assertEqual(states(replies), ["downloading", "verifying", "installing", "installed"],
                                 replies)
                self.assertEqual(replies[0]["state"], "downloading")
                # Progress comes between "downloading" and "verifying"; the last one has the total.
                ops = [r["op"] for r in replies]
                verifying = ops.index("state", 1)
                self.assertIn("progress", ops[1:verifying])
                self.assertEqual({k: replies[verifying - 1][k] for k in ("op", "received", "total", "rate")},
                                 {"op": "progress", "received": size, "total": size, "rate": 0})
                for reply in replies:
                    self.assertEqual(reply["key"], request["key"])

                self.assertEqual(files_in(dirs.dorvan_folder), [], "the download is gone")
                self.assertEqual(mode_of(dirs.dorvan_folder), 0o700)
                if row == "appimage":
                    installed = dirs.applications / name
                    self.assertEqual(data["end"]["path"], str(installed))
                    self.assertEqual(installed.read_bytes(), self.site.KNOWN_FILES[name])
                    self.assertEqual(mode_of(installed), 0o755)
                    self.assertEqual(data["listed"]["apps"], [{
                        "key": name, "location": str(installed), "name": "Varlo-Tool-1.2.3-x86_64",
                        "version": "1.2.3"}])
                    self.assertEqual(dirs.recorder.calls("pkexec"), [])
                else:
                    self.assertEqual(data["end"]["path"], "")
                    calls = [c["argv"] for c in dirs.recorder.calls("pkexec")]
                    self.assertEqual([c[:3] for c in calls], [["apt-get", "install", "-y"]])
                    # The installer reads a claimed copy under a name of its own inside the
                    # private folder, ending in the download's name.
                    claimed = Path(calls[0][3])
                    self.assertEqual(claimed.name, name)
                    self.assertEqual(claimed.parent.parent, dirs.dorvan_folder)
                    self.assertEqual(files_in(dirs.applications), [])
                    self.assertEqual(data["listed"]["apps"], [])
                self.session.stop_shells()

    def test_two_installs_at_once_each_install_their_own_bytes(self):
        self.need_downloadable_addresses()
        dirs = self.private_dirs()
        # No Content-Length and no catalogue size, so nothing but the bytes themselves tells
        # the two apart; the first is slowed so that both would stream at once.
        packages = [("first", "Varlo-First-1.0.AppImage", (3 << 20) + 11, 1, "&delay_ms=5"),
                    ("second", "Varlo-Second-2.0.AppImage", (5 << 20) + 7, 2, "")]
        requests = [{"key": key, "kind": "appimage",
                     "url": f"/files/{name}?size={size}&seed={seed}&nolength=1{extra}"}
                    for key, name, size, seed, extra in packages]
        self.start_on(CATALOGUE_PATH, dirs, TOGETHER, REQUESTS=requests)
        data = self.result("catalogue", timeout=120)

        for key, name, size, seed, _ in packages:
            with self.subTest(key=key):
                self.assertEqual(states(data["ends"][key]["replies"]),
                                 ["downloading", "verifying", "installing", "installed"], data["ends"][key])
                installed = dirs.applications / name
                self.assertEqual(data["ends"][key]["end"]["path"], str(installed))
                self.assertTrue(installed.read_bytes() == generated(self.site, size, seed),
                                f"{name} holds exactly its own bytes")
        # In request order: the second begins once the first has ended.
        self.assertEqual(data["order"], [[key, state] for key in ("first", "second")
                                         for state in ("downloading", "verifying", "installing", "installed")])
        self.assertEqual(files_in(dirs.dorvan_folder), [], "no stray download")
        self.assertEqual(files_in(dirs.applications), sorted(name for _, name, _, _, _ in packages))

    def test_the_installer_reads_the_download_it_was_given(self):
        self.need_downloadable_addresses()
        dirs = self.private_dirs()
        name = "varlo-swap_1.0_amd64.deb"
        size = 300_000
        go = dirs.root / "installer-go"
        seen = dirs.root / "installer-read"
        # The package manager waits until the test lets it go, then reads its argument.
        dirs.recorder.add("pkexec", body=f"""
import time
deadline = time.time() + 60
while not os.path.exists({str(go)!r}) and time.time() < deadline:
    time.sleep(0.02)
with open(argv[-1], "rb") as package, open({str(seen)!r}, "wb") as out:
    out.write(package.read())
""")
        second = b"second download " * 1000
        self.start_on(CATALOGUE_PATH, dirs, SAME_NAME_WHILE_INSTALLING,
                      URL=f"/files/{name}?size={size}&seed=9", NAME=name,
                      SECOND=base64.b64encode(second).decode())
        wait_until(lambda: dirs.recorder.calls("pkexec"), 60, "the package manager to start")
        send_signal(self.standin, "installer-running")
        self.standin.wait_report("second-written", self.since, timeout=30)
        go.touch()
        data = self.result("catalogue")

        self.assertTrue(data["running"])
        self.assertEqual(data["begun"], {"ok": True, "value": str(dirs.dorvan_folder / name)})
        self.assertEqual(data["chunk"], {"ok": True, "value": len(second)})
        self.assertEqual(data["end"]["state"], "installed", data["replies"])
        self.assertTrue(seen.read_bytes() == generated(self.site, size, 9),
                        "the installer read exactly the first package")
        # The second download is still there, whole, for its own install.
        self.assertEqual(files_in(dirs.dorvan_folder), [name])
        self.assertEqual((dirs.dorvan_folder / name).read_bytes(), second)

    def test_appimage_replaces_a_running_copy(self):
        self.need_downloadable_addresses()
        dirs = self.private_dirs()
        name = "Varlo-Busy-1.0.AppImage"
        size = 200_000
        running = dirs.applications / name
        running.parent.mkdir(parents=True)
        shutil.copy("/bin/sleep", running)
        old = running.read_bytes()
        proc = subprocess.Popen([str(running), "120"])
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        wait_until(lambda: os.path.realpath(f"/proc/{proc.pid}/exe") == str(running), 10, "the old copy to run")

        request = {"key": "busy", "kind": "appimage", "url": f"/files/{name}?size={size}&seed=3"}
        self.start_on(CATALOGUE_PATH, dirs, INSTALL_THEN_LIST, REQUEST=request)
        data = self.result("catalogue")

        self.assertEqual(states(data["replies"]), ["downloading", "verifying", "installing", "installed"],
                         data["replies"])
        self.assertTrue(running.read_bytes() == generated(self.site, size, 3), "the new copy is in place")
        self.assertEqual(mode_of(running), 0o755)
        self.assertIsNone(proc.poll(), "the running copy keeps running")
        self.assertTrue(Path(f"/proc/{proc.pid}/exe").read_bytes() == old, "from its own, untouched file")
        self.assertEqual(files_in(dirs.applications), [name], "no temporary file left")
        self.assertEqual(files_in(dirs.dorvan_folder), [])

    def test_full_applications_folder_keeps_the_old_copy(self):
        self.need_downloadable_addresses()
        if os.geteuid() != 0:
            self.skipTest("mounting a small Applications folder needs root")
        dirs = self.private_dirs()
        name = "Varlo-Full-1.0.AppImage"
        dirs.applications.mkdir(parents=True)
        old_copy = dirs.root / "old-copy"
        old_copy.write_bytes(generated(self.site, 600_000, 4))
        old_copy.chmod(0o755)
        # The shell runs in a mount namespace of its own where Applications is a 1 MiB tmpfs
        # that already holds the old copy; the new package does not fit.
        wrapper = dirs.root / "full-applications"
        wrapper.write_text(
            "#!/bin/sh\n"
            "apps=$1 old=$2 name=$3\n"
            "shift 3\n"
            "exec unshare --mount --propagation private -- sh -c '"
            "mount -t tmpfs -o size=1m tmpfs \"$0\" && cp -p \"$1\" \"$0/$2\" && shift 2 && exec \"$@\"' "
            "\"$apps\" \"$old\" \"$name\" \"$@\"\n")
        wrapper.chmod(0o755)
        request = {"key": "full", "kind": "appimage", "url": f"/files/{name}?size={3 << 19}&seed=5"}
        shell = self.start_on(CATALOGUE_PATH, dirs, INSTALL_THEN_LIST, REQUEST=request,
                              prefix=[str(wrapper), str(dirs.applications), str(old_copy), name])
        data = self.result("catalogue")

        self.assertEqual(data["end"], {"varloDorvanReply": 1, "op": "state", "key": "full", "state": "failed",
                                       "reason": "No space left on device (os error 28)"})
        # Seen from inside the shell's own mount namespace.
        inside = Path(f"/proc/{shell.pid}/root") / str(dirs.applications).lstrip("/")
        self.assertEqual(files_in(inside), [name], "no temporary file left")
        self.assertTrue((inside / name).read_bytes() == old_copy.read_bytes(), "the old copy is untouched")
        self.assertEqual(mode_of(inside / name), 0o755)
        self.assertEqual(files_in(dirs.dorvan_folder), [], "the failed package's download is removed")

    def test_a_write_past_the_file_size_limit_fails_the_request_only(self):
        self.need_downloadable_addresses()
        dirs = self.private_dirs()
        limit = 1 << 20
        body = r"""
await waitSignal("limited", 60000);
""" + INSTALL_THEN_LIST
        request = {"key": "big", "kind": "appimage", "url": f"/files/Varlo-Big-1.0.AppImage?size={3 << 20}"}
        shell = self.start_on(CATALOGUE_PATH, dirs, body, REQUEST=request)
        # The limit goes on the shell's own process once its web processes run: WebKit's
        # shared memory between them is itself larger than such a limit.
        self.wait_loaded()
        subprocess.run(["prlimit", f"--pid={shell.pid}", f"--fsize={limit}:{limit}"], check=True, timeout=10)
        send_signal(self.standin, "limited")
        data = self.result("catalogue")

        self.assertEqual(data["end"], {"varloDorvanReply": 1, "op": "state", "key": "big", "state": "failed",
                                       "reason": "File too large (os error 27)"})
        self.assertEqual(data["listed"], {"ok": True, "value": []}, "the shell still answers")
        self.assertTrue(shell.alive())
        self.assertEqual(files_in(dirs.dorvan_folder), [])

    def test_the_end_of_one_request_leaves_the_next_of_its_key_alone(self):
        self.need_downloadable_addresses()
        dirs = self.private_dirs()
        self.start_on(CATALOGUE_PATH, dirs, SAME_KEY, MISSING="/files/varlo-gone_1.0_amd64.deb?status=404",
                      SLOW=f"/files/varlo-slow_1.0_amd64.deb?size={4 << 20}&stall_after={1 << 20}")
        data = self.result("catalogue")

        self.assertEqual([(m["state"], m.get("reason")) for m in data["states"]][:3],
                         [("downloading", None), ("failed", "download 404"), ("downloading", None)], data)
        self.assertIsNotNone(data["end"], "the cancel reached the second request's job")
        self.assertEqual(data["states"][-1]["state"], "cancelled")
        self.assertEqual(files_in(dirs.dorvan_folder), [])
        self.assertEqual(dirs.recorder.calls("pkexec"), [])

    def test_children_start_with_only_the_standard_descriptors(self):
        self.need_downloadable_addresses()
        dirs = self.private_dirs()
        probe_log = dirs.root / "fds.jsonl"
        dirs.recorder.add("pkexec", body=fd_probe(probe_log))
        program = dirs.applications / "Varlo-Probe.AppImage"
        program.parent.mkdir(parents=True)
        program.write_text(f"#!{sys.executable}\nimport json, os, sys\n" + fd_probe(probe_log))
        program.chmod(0o755)
        body = r"""
const outcome = await install(REQUEST, 60000);
ask({ op: "launch", id: "probe", path: PROGRAM });
const launched = await nextReply(function (m) { return m.op === "launched"; }, 20000);
return { end: outcome.end, launched: launched };
"""
        request = {"key": "deb", "url": "/files/" + DEB}
        self.start_on(CATALOGUE_PATH, dirs, body, REQUEST=request, PROGRAM=str(program))
        data = self.result("catalogue")
        self.assertEqual(data["end"]["state"], "installed")
        self.assertEqual(data["launched"], {"varloDorvanReply": 1, "op": "launched", "id": "probe"})
        wait_until(lambda: len(probe_log.read_text().splitlines()) >= 2 if probe_log.exists() else False, 20,
                   "both children to note their descriptors")
        probes = [json.loads(line) for line in probe_log.read_text().splitlines()]
        self.assertEqual(sorted(Path(p["argv"][0]).name for p in probes), ["Varlo-Probe.AppImage", "pkexec"])
        for probe in probes:
            with self.subTest(child=probe["argv"][0]):
                self.assertEqual([fd for fd, _ in probe["fds"]], [0, 1, 2], probe["fds"])

    def test_large_packages_install_byte_for_byte_with_or_without_ranges(self):
        self.need_downloadable_addresses()
        size = 2 * RANGE + 3 * MIB + 12345
        cases = [
            # row, query options, the Range headers the server saw
            ("ranges", "", [f"bytes=0-{RANGE - 1}", f"bytes={RANGE}-{2 * RANGE - 1}", f"bytes={2 * RANGE}-{size - 1}"]),
            ("server without ranges", "&ranges=0", [f"bytes=0-{RANGE - 1}"]),
        ]
        for row, options, ranges in cases:
            with self.subTest(row=row):
                dirs = self.private_dirs()
                name = f"Varlo-Big-{len(row)}.0-x86_64.AppImage"
                route = "/files/" + name
                mark = self.standin.next_seq()
                request = {"key": "big", "url": f"{route}?size={size}{options}", "kind": "appimage", "size": size}
                self.start_on(CATALOGUE_PATH, dirs, INSTALL_THEN_LIST, REQUEST=request)
                data = self.result("catalogue", timeout=120)

                self.assertEqual(data["end"]["state"], "installed", data["replies"])
                installed = dirs.applications / name
                self.assertTrue(installed.read_bytes() == generated(self.site, size), "the package arrived byte for byte")
                seen = self.standin.requests(mark, route=route)
                self.assertEqual([r["range"] for r in seen], ranges)
                # Every further part is pinned to the version of the first answer.
                self.assertEqual({r["if_range"] for r in seen[1:]}, {f'"{name}-{size}-v1"'} if seen[1:] else set())
                self.assertEqual(files_in(dirs.dorvan_folder), [])
                self.session.stop_shells()

    def test_a_package_changed_between_ranges_never_installs_mixed(self):
        self.need_downloadable_addresses()
        dirs = self.private_dirs()
        size = 2 * RANGE + 100
        name = "Varlo-Moving-1.0-x86_64.AppImage"
        # Every request after the first gets the package's next version.
        request = {"key": "moving", "url": f"/files/{name}?size={size}&change_after=1", "kind": "appimage"}
        self.start_on(CATALOGUE_PATH, dirs, INSTALL_THEN_LIST, REQUEST=request)
        data = self.result("catalogue", timeout=120)

        end = data["end"]["state"]
        self.assertIn(end, ("installed", "failed"), data["replies"])
        installed = dirs.applications / name
        if end == "installed":
            got = installed.read_bytes()
            versions = {1: generated(self.site, size), 2: generated(self.site, size + 1000, version=2)}
            self.assertTrue(any(got == whole for whole in versions.values()),
                            f"the package is one version whole ({len(got)} bytes)")
        else:
            self.assertFalse(installed.exists())
        self.assertEqual(files_in(dirs.dorvan_folder), [])

    def test_cancel_mid_download_ends_cancelled_and_leaves_no_file(self):
        self.need_downloadable_addresses()
        cases = [
            # row, package size, where the stand-in stops sending, bytes in the file by then
            # One range announced; 3 MiB arrive in it, so one piece reaches the shell.
            ("first range", RANGE, 3 * MIB, PIECE_SIZE),
            # The first part is written whole; the second part's request stalls.
            ("second range", 3 * RANGE, RANGE + 2 * MIB, RANGE + PIECE_SIZE),
        ]
        for row, size, stall, written in cases:
            with self.subTest(row=row):
                dirs = self.private_dirs()
                name = f"varlo-big_{len(row)}.9_amd64.deb"
                url = f"/files/{name}?size={size}&stall_after={stall}"
                mark = self.standin.next_seq()
                self.start_on(CATALOGUE_PATH, dirs, CANCEL, URL=url)
                download = dirs.dorvan_folder / name
                self.wait_file(download, written, timeout=60)
                self.assertEqual(len(self.standin.requests(mark, route="/files/" + name)), 1 if size <= RANGE else 2)
                send_signal(self.standin, "cancel-now")
                data = self.result("catalogue")

                self.assertEqual(data["first"]["state"], "downloading")
                self.assertTrue(data["signalled"])
                self.assertEqual(states(data["replies"]), ["downloading", "cancelled"], data["replies"])
                self.assertIsInstance(data["end"]["reason"], str)
                self.assertNotEqual(data["end"]["reason"], "")
                self.assertEqual(data["after"], {"ok": False, "error": "no download in progress"})
                self.assertFalse(download.exists(), "the cancelled download is deleted")
                self.assertEqual(files_in(dirs.dorvan_folder), [])
                self.assertEqual(files_in(dirs.applications), [])
                self.assertEqual(dirs.recorder.calls("pkexec"), [])
                self.session.stop_shells()

    def test_address_outside_the_platform_domain_fails(self):
        dirs = self.private_dirs()
        path = "/files/" + DEB
        # Each one names a server of the stand-in that would answer: only the rule stops them.
        requests = [
            ["other-host", self.standin.ip_url(path)],
            ["other-port", self.standin.alt_url(path)],
            ["plain-http", self.standin.http_url(path)],
            ["user-name", f"https://user@{self.config.web_host}{path}"],
        ]
        self.start_on(CATALOGUE_PATH, dirs, REFUSED, REQUESTS=requests)
        data = self.result("catalogue")
        for key, url in requests:
            with self.subTest(key=key, url=url):
                self.assertEqual(data[key]["replies"], [
                    {"varloDorvanReply": 1, "op": "state", "key": key, "state": "failed",
                     "reason": "not a Varlo address"}])
        self.assertEqual([r["path"] for r in self.standin.requests(self.mark) if r["route"].startswith("/files/")],
                         [], "nothing was fetched")
        self.assertFalse(dirs.dorvan_folder.exists(), "no download was begun")

    def test_launch_starts_a_program_of_the_platform_and_refuses_another(self):
        dirs = self.private_dirs()
        good = dirs.applications / APPIMAGE
        good.parent.mkdir(parents=True)
        good.write_bytes(self.site.KNOWN_FILES[APPIMAGE])
        good.chmod(0o755)
        # The test's folders all carry the product word, so the other program lives elsewhere.
        base = tempfile.gettempdir()
        if "varlo" in base.lower():
            base = "/tmp"
        other_folder = Path(tempfile.mkdtemp(prefix="dorvan-launch-", dir=base))
        self.addCleanup(shutil.rmtree, other_folder, True)
        self.assertNotIn("varlo", str(other_folder).lower())
        other_log = dirs.root / "other.log"
        other = other_folder / "tool"
        other.write_text(f"#!/bin/sh\necho ran >> '{other_log}'\n")
        other.chmod(0o755)
        launch_log = dirs.root / "launch.log"

        # Paths that name a varlo folder on their way but resolve to the other program:
        # climbing out of it, climbing past the root and down again, a symbolic link.
        climb = "/.." * (len(dirs.root.parts) - 1)
        link = dirs.applications / "Varlo-Link.AppImage"
        link.symlink_to(other)
        escapes = [["climbs-out", f"{dirs.root}{climb}{other}"],
                   ["past-the-root", f"{dirs.root}{climb}/../../..{other}"],
                   ["link", str(link)]]
        launches = [["other", str(other)], *escapes, ["good", str(good)]]
        self.start_on(CATALOGUE_PATH, dirs, LAUNCH, LAUNCHES=launches,
                      env={"VARLO_E2E_LAUNCH_LOG": str(launch_log)})
        data = self.result("catalogue")

        self.assertEqual(data["other"], {"varloDorvanReply": 1, "op": "launched", "id": "other",
                                         "error": "not a Varlo program"})
        for key, _ in escapes:
            self.assertEqual(data[key], {"varloDorvanReply": 1, "op": "launched", "id": key,
                                         "error": "not a Varlo program"}, key)
        self.assertEqual(data["good"], {"varloDorvanReply": 1, "op": "launched", "id": "good"})
        self.wait_file(launch_log, 1)
        self.assertEqual(launch_log.read_text().splitlines(), [f"launched {good}"])
        # The refused ones came first; had one been started, it would have written by now.
        self.assertFalse(other_log.exists())


if __name__ == "__main__":
    unittest.main()
