"""The catalogue panel through the install bridge: installs, cancel, refused addresses, list, launch."""

import shutil
import tempfile
import unittest
from pathlib import Path

from dorvan_support import (CATALOGUE_PATH, PIECE_SIZE, DorvanTestCase, files_in, mode_of, send_signal,
                            standin_site)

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

INSTALL = r"""
const outcome = await install(REQUEST, 120000);
return { end: outcome.end, replies: outcome.replies };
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
RANGE = 8 * MIB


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
                    self.assertEqual([c["argv"] for c in dirs.recorder.calls("pkexec")],
                                     [["apt-get", "install", "-y", str(dirs.dorvan_folder / name)]])
                    self.assertEqual(files_in(dirs.applications), [])
                    self.assertEqual(data["listed"]["apps"], [])
                self.session.stop_shells()

    def generated(self, size, version=1):
        return b"".join(self.site.generated_bytes(o, min(65536, size - o), version) for o in range(0, size, 65536))

    def test_large_packages_install_byte_for_byte_with_or_without_ranges(self):
        self.need_downloadable_addresses()
        size = 2 * RANGE + 3 * MIB + 12345
        cases = [
            # row, query options, the Range headers the server saw
            ("ranges", "", ["bytes=0-8388607", "bytes=8388608-16777215", f"bytes=16777216-{size - 1}"]),
            ("server without ranges", "&ranges=0", ["bytes=0-8388607"]),
        ]
        for row, options, ranges in cases:
            with self.subTest(row=row):
                dirs = self.private_dirs()
                name = f"Varlo-Big-{len(row)}.0-x86_64.AppImage"
                route = "/files/" + name
                mark = self.standin.next_seq()
                request = {"key": "big", "url": f"{route}?size={size}{options}", "kind": "appimage", "size": size}
                self.start_on(CATALOGUE_PATH, dirs, INSTALL, REQUEST=request)
                data = self.result("catalogue", timeout=120)

                self.assertEqual(data["end"]["state"], "installed", data["replies"])
                installed = dirs.applications / name
                self.assertTrue(installed.read_bytes() == self.generated(size), "the package arrived byte for byte")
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
        self.start_on(CATALOGUE_PATH, dirs, INSTALL, REQUEST=request)
        data = self.result("catalogue", timeout=120)

        end = data["end"]["state"]
        self.assertIn(end, ("installed", "failed"), data["replies"])
        installed = dirs.applications / name
        if end == "installed":
            got = installed.read_bytes()
            versions = {1: self.generated(size), 2: self.generated(size + 1000, 2)}
            self.assertTrue(any(got == whole for whole in versions.values()),
                            f"the package is one version whole ({len(got)} bytes)")
        else:
            self.assertFalse(installed.exists())
        self.assertEqual(files_in(dirs.dorvan_folder), [])

    def test_cancel_mid_download_ends_cancelled_and_leaves_no_file(self):
        self.need_downloadable_addresses()
        cases = [
            # row, package size, where the stand-in stops sending, bytes in the file by then
            # 8 MiB announced; 3 MiB arrive in the first part, so one piece reaches the shell.
            ("first range", 8 * MIB, 3 * MIB, PIECE_SIZE),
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

        launches = [["other", str(other)], ["good", str(good)]]
        self.start_on(CATALOGUE_PATH, dirs, LAUNCH, LAUNCHES=launches,
                      env={"VARLO_E2E_LAUNCH_LOG": str(launch_log)})
        data = self.result("catalogue")

        self.assertEqual(data["other"], {"varloDorvanReply": 1, "op": "launched", "id": "other",
                                         "error": "not a Varlo program"})
        self.assertEqual(data["good"], {"varloDorvanReply": 1, "op": "launched", "id": "good"})
        self.wait_file(launch_log, 1)
        self.assertEqual(launch_log.read_text().splitlines(), [f"launched {good}"])
        # The refused one came first; had it been started, it would have written by now.
        self.assertFalse(other_log.exists())


if __name__ == "__main__":
    unittest.main()
