"""The stand-in platform and the harness itself, without the shell."""

import gzip
import importlib.util
import http.client
import json
import os
import shutil
import ssl
import sys
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

import dorvan_support
import harness


def load_standin():
    spec = importlib.util.spec_from_file_location("standin", harness.SOURCE_ROOT / "tools" / "standin" / "standin.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


standin_module = load_standin()


def generated(size, version=1):
    return dorvan_support.generated(standin_module, size, version=version)


class StandinTest(unittest.TestCase):
    """The stand-in on a free port, with its plain-http listener, talked to over real TLS."""

    @classmethod
    def setUpClass(cls):
        config = harness.Config()
        # No display is needed here; the harness's own desktop is tested below.
        cls.session = harness.Session("standin", config=config, display=False, standin_port=0, alt=True)
        cls.session.__enter__()
        cls.standin = cls.session.standin
        cls.context = ssl.create_default_context(cafile=config.cert)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def setUp(self):
        self.mark = self.standin.reset()

    def fetch(self, method, url, body=None, headers=None):
        """(status, headers, body bytes) without following redirects."""
        parts = urllib.parse.urlsplit(url)
        if parts.scheme == "https":
            conn = http.client.HTTPSConnection(parts.hostname, parts.port, context=self.context, timeout=30)
        else:
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        all_headers = {"Content-Type": "application/json"} if data is not None else {}
        all_headers.update(headers or {})
        try:
            conn.request(method, parts.path + ("?" + parts.query if parts.query else ""), data, all_headers)
            response = conn.getresponse()
            return response.status, response.headers, response.read()
        finally:
            conn.close()

    def post(self, path, body, headers=None):
        status, _, raw = self.fetch("POST", self.standin.url(path), body, headers)
        return status, (json.loads(raw) if raw else None)

    # --- pages ---------------------------------------------------------------------

    def test_pages_by_path_host_and_scheme(self):
        cases = [
            (self.standin.url("/app/dutyforms?standalone=1&sv=1.1.0.11"), 'data-role="panel"'),
            (self.standin.url("/app/dutyforms/sub/page"), 'data-role="panel"'),
            (self.standin.url("/app/dorvan-desktop"), 'data-role="catalogue"'),
            (self.standin.url("/app/dorvan-desktop/item/7"), 'data-role="catalogue"'),
            (self.standin.url("/"), 'data-role="launcher"'),
            (self.standin.url("/index.html"), 'data-role="launcher"'),
            (self.standin.url("/home"), 'data-role="launcher"'),
            (self.standin.url("/app/dutyformsx"), 'data-role="page"'),
            (self.standin.url("/other?x=1"), 'data-role="page"'),
            (self.standin.ip_url("/app/dutyforms"), 'data-role="panel"'),
            (self.standin.http_url("/app/dutyforms"), 'data-role="panel"'),
            (self.standin.alt_url("/other"), 'data-role="page"'),
            (self.standin.url("/standin.js"), "runScenario"),
        ]
        for url, marker in cases:
            with self.subTest(url=url):
                status, headers, body = self.fetch("GET", url)
                self.assertEqual(status, 200)
                self.assertIn(marker, body.decode())
        # Every page request is in the log, with the host name it was asked under.
        requests = self.standin.requests(self.mark)
        hosts = {(e["scheme"], e["host"].split(":")[0], e["route"]) for e in requests}
        self.assertIn(("https", "127.0.0.1", "/app/dutyforms"), hosts)
        self.assertIn(("http", "localhost", "/app/dutyforms"), hosts)
        self.assertNotIn("/standin.js", {e["route"] for e in requests})

    def test_certificate_names_both_hosts_and_is_a_trust_anchor(self):
        config = self.session.config
        text = subprocess.run(["openssl", "x509", "-in", config.cert, "-noout", "-ext",
                               "subjectAltName,basicConstraints"], capture_output=True, text=True, check=True).stdout
        self.assertIn("DNS:localhost", text)
        self.assertIn("IP Address:127.0.0.1", text)
        self.assertIn("CA:TRUE", text)
        # A client that trusts nothing else refuses the stand-in.
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn = http.client.HTTPSConnection("localhost", self.standin.port,
                                               context=ssl.create_default_context(), timeout=10)
            conn.request("GET", "/")
            conn.getresponse()

    def test_gen_dev_cert_keeps_a_good_pair_and_replaces_a_broken_one(self):
        with tempfile.TemporaryDirectory() as folder:
            script = self.session.config.gen_cert
            subprocess.run([script, folder], check=True, timeout=60)
            cert = Path(folder, "cert.pem")
            key = Path(folder, "key.pem")
            first = cert.read_bytes()
            self.assertEqual(key.stat().st_mode & 0o777, 0o600)
            subprocess.run([script, folder], check=True, timeout=60)
            self.assertEqual(cert.read_bytes(), first, "a good pair is kept")
            key.write_text("not a key\n")
            subprocess.run([script, folder], check=True, timeout=60)
            self.assertNotEqual(cert.read_bytes(), first, "a broken pair is made anew")
            self.assertEqual(sorted(os.listdir(folder)), ["cert.pem", "key.pem"])
            self.assertNotEqual(subprocess.run([script], capture_output=True).returncode, 0)

    # --- sign-in endpoints ---------------------------------------------------------

    def login(self):
        status, answer = self.post("/api/auth/login", {"login": "amina", "password": "amina-pw"})
        self.assertEqual(status, 200)
        return answer

    def test_ticket_session_refresh_and_logout_round_trip(self):
        tokens = self.login()
        status, answer = self.post("/api/sso/ticket", {"panel": "tuvo-desktop"},
                                   {"Authorization": "Bearer " + tokens["token"]})
        self.assertEqual(status, 200)
        ticket = answer["ticket"]
        self.assertGreater(len(ticket.encode()), 15)

        status, session = self.post("/api/sso/client-session", {"ticket": ticket})
        self.assertEqual(status, 200)
        self.assertEqual(session["user"]["id"], "u-1001")
        self.assertIsInstance(session["token"], str)
        self.assertEqual(self.post("/api/sso/client-session", {"ticket": ticket})[0], 401, "a ticket is used once")

        status, renewed = self.post("/api/auth/refresh", {"refreshToken": session["refreshToken"]})
        self.assertEqual(status, 200)
        self.assertEqual(set(renewed), {"token", "refreshToken"})
        self.assertEqual(self.post("/api/auth/refresh", {"refreshToken": session["refreshToken"]})[0], 401,
                         "a refresh token is rotated")

        status, _ = self.post("/api/auth/logout", {"everywhere": True, "refreshToken": renewed["refreshToken"]})
        self.assertEqual(status, 200)
        # Everywhere: the user's other tokens are gone too.
        self.assertEqual(self.post("/api/auth/refresh", {"refreshToken": tokens["refreshToken"]})[0], 401)
        self.assertEqual(self.post("/api/sso/ticket", {"panel": "tuvo-desktop"},
                                   {"Authorization": "Bearer " + tokens["token"]})[0], 401)
        self.assertEqual(self.standin.state()["platform"]["cookie_sessions"], 0)

    def test_endpoints_refuse_bad_requests(self):
        tokens = self.login()
        bearer = {"Authorization": "Bearer " + tokens["token"]}
        cases = [
            ("/api/sso/ticket", {"panel": "tuvo-desktop"}, {}, 401),
            ("/api/sso/ticket", {"panel": "tuvo-desktop"}, {"Authorization": "Bearer at_unknown"}, 401),
            ("/api/sso/ticket", {"panel": "other"}, bearer, 400),
            ("/api/sso/ticket", b"not json", bearer, 400),
            ("/api/sso/client-session", {"ticket": "tk_unknown_ticket_00"}, {}, 401),
            ("/api/sso/client-session", {"ticket": 5}, {}, 401),
            ("/api/auth/refresh", {}, {}, 401),
            ("/api/auth/login", {"login": "amina", "password": "wrong"}, {}, 401),
            ("/api/nothing", {}, {}, 404),
        ]
        for path, body, headers, expected in cases:
            with self.subTest(path=path, body=body, headers=headers):
                status, _, _ = self.fetch("POST", self.standin.url(path), body, headers)
                self.assertEqual(status, expected)

    def test_requests_are_logged_with_headers_and_body_but_no_secret(self):
        tokens = self.login()
        self.post("/api/sso/ticket", {"panel": "tuvo-desktop"},
                  {"Authorization": "Bearer " + tokens["token"], "User-Agent": "VarloDesktop-Signin/0.1.0"})
        event = self.standin.wait(lambda e: e.get("route") == "/api/sso/ticket", self.mark)
        self.assertEqual(event["method"], "POST")
        self.assertEqual(event["user_agent"], "VarloDesktop-Signin/0.1.0")
        self.assertEqual(event["content_type"], "application/json")
        self.assertEqual(event["body"], '{"panel": "tuvo-desktop"}')
        self.assertNotIn(tokens["token"], json.dumps(event))
        self.assertTrue(event["authorization"].startswith("Bearer <"))

    def test_handoff_page_signs_in_and_goes_on_to_next(self):
        ticket = self.standin.control("ticket", user_id="u-1002")["ticket"]
        next_path = "/app/dutyforms?standalone=1&sv=1.1.0.11#top"
        query = urllib.parse.urlencode({"ticket": ticket, "next": next_path})
        status, headers, _ = self.fetch("GET", self.standin.url("/api/sso/session?" + query))
        self.assertEqual(status, 302)
        self.assertEqual(headers["Location"], next_path)
        cookie = headers["Set-Cookie"].split(";")[0]
        self.assertIn("Secure", headers["Set-Cookie"])
        status, _, body = self.fetch("GET", self.standin.url("/api/me"), headers={"Cookie": cookie})
        self.assertEqual(json.loads(body), {"signed_in": True, "user": {"id": "u-1002", "name": "Babak Karimi"}})

        # A used ticket signs nobody in; a next that is not a path of this site goes to "/".
        for next_value, expected in [("/x", "/x"), ("https://elsewhere.example/", "/"), ("//evil/x", "/")]:
            with self.subTest(next=next_value):
                query = urllib.parse.urlencode({"ticket": ticket, "next": next_value})
                status, headers, _ = self.fetch("GET", self.standin.url("/api/sso/session?" + query))
                self.assertEqual((status, headers["Location"]), (302, expected))
                self.assertIsNone(headers["Set-Cookie"])

    def test_endpoint_behaviours_set_by_tests(self):
        session = self.standin.control("login", login="amina")
        refresh = {"refreshToken": session["refreshToken"]}
        cases = [
            ({"status": 401}, 401, None),
            ({"status": 403}, 403, None),
            ({"status": 500}, 500, None),
            ({"body": "this is not json"}, 200, b"this is not json"),
            ({"body": "[1,2]", "status": 200}, 200, b"[1,2]"),
        ]
        for behaviour, expected_status, expected_body in cases:
            with self.subTest(behaviour=behaviour):
                self.standin.set_endpoint("/api/auth/refresh", times=1, **behaviour)
                status, _, body = self.fetch("POST", self.standin.url("/api/auth/refresh"), refresh)
                self.assertEqual(status, expected_status)
                if expected_body is not None:
                    self.assertEqual(body, expected_body)
        # After `times` answers the real endpoint answers again.
        status, renewed = self.post("/api/auth/refresh", refresh)
        self.assertEqual(status, 200)

        self.standin.set_endpoint("/api/sso/client-session", delay_ms=1500)
        started = time.monotonic()
        status, _ = self.post("/api/sso/client-session", {"ticket": "tk_unknown_ticket_00"})
        self.assertGreaterEqual(time.monotonic() - started, 1.4)
        self.assertEqual(status, 401, "a delay alone keeps the real answer")

        self.standin.set_endpoint("/app/dutyforms", redirect="/")
        status, headers, _ = self.fetch("GET", self.standin.url("/app/dutyforms?standalone=1"))
        self.assertEqual((status, headers["Location"]), (302, "/"))
        self.standin.set_endpoint("/app/dutyforms", clear=True)
        self.assertEqual(self.fetch("GET", self.standin.url("/app/dutyforms"))[0], 200)

        status, answer = self.standin.call("POST", "/control/endpoint", {"path": "/x", "colour": "red"})
        self.assertEqual(status, 400)

    # --- scenarios, reports and events ---------------------------------------------

    def scenario_for(self, path, scn=""):
        status, headers, body = self.fetch("GET", self.standin.url(
            "/scenario?" + urllib.parse.urlencode({"path": path, "scn": scn})))
        self.assertEqual(status, 200)
        return headers["X-Scenario-Key"], body.decode()

    def test_scenario_choice_by_query_key_then_path_then_default(self):
        self.assertEqual(self.scenario_for("/app/dutyforms"), ("", ""))
        self.standin.set_scenario("return 'default';")
        self.standin.set_scenario("return 'panel';", key="/app/dutyforms")
        self.standin.set_scenario("return 'keyed';", key="k1", once=True)
        self.assertEqual(self.scenario_for("/app/dutyforms", "k1")[0], "k1")
        self.assertEqual(self.scenario_for("/app/dutyforms", "k1")[0], "/app/dutyforms", "a once scenario is used up")
        self.assertEqual(self.scenario_for("/other", "k1")[0], "default")
        self.standin.reset()
        self.assertEqual(self.scenario_for("/other"), ("", ""))

    def test_long_poll_returns_when_a_report_arrives(self):
        def later():
            time.sleep(0.5)
            self.post("/report", {"kind": "loaded", "role": "panel", "page": "https://x/", "data": {"n": 1}})

        thread = threading.Thread(target=later)
        started = time.monotonic()
        thread.start()
        event = self.standin.wait_report("loaded", self.mark, timeout=15)
        thread.join()
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual((event["role"], event["data"], event["scheme"]), ("panel", {"n": 1}, "https"))
        # Waiting from after that event does not see it again.
        with self.assertRaises(harness.HarnessError):
            self.standin.wait_report("loaded", event["seq"], timeout=0.5)
        self.assertEqual(self.post("/report", {"no": "kind"})[0], 400)

    # --- catalogue package files ---------------------------------------------------

    def test_package_files(self):
        data, module = generated(200000), standin_module
        cases = [
            ("/files/Varlo-Tool-1.2.3-x86_64.AppImage", module.APPIMAGE_BYTES, {}),
            ("/files/varlo-tool_1.2.3_amd64.deb", module.DEB_BYTES, {}),
            ("/files/big.AppImage?size=200000", data, {"Content-Length": "200000"}),
            ("/files/big.AppImage?size=200000&nolength=1", data, {"Transfer-Encoding": "chunked"}),
            ("/files/empty.deb?size=0", b"", {"Content-Length": "0"}),
        ]
        for path, expected, expected_headers in cases:
            with self.subTest(path=path):
                status, headers, body = self.fetch("GET", self.standin.url(path))
                self.assertEqual(status, 200)
                self.assertEqual(body, expected)
                for key, value in expected_headers.items():
                    self.assertEqual(headers[key], value)
        self.assertTrue(module.APPIMAGE_BYTES.startswith(b"#!/bin/sh"))

        status, headers, body = self.fetch("GET", self.standin.url("/files/big.AppImage?size=200000&gzip=1"))
        self.assertEqual(headers["Content-Encoding"], "gzip")
        self.assertEqual(int(headers["Content-Length"]), len(body))
        self.assertLess(len(body), 200000, "the length on the wire differs from the package's size")
        self.assertEqual(gzip.decompress(body), data)

        self.assertEqual(self.fetch("GET", self.standin.url("/files/none.AppImage"))[0], 404)
        self.assertEqual(self.fetch("GET", self.standin.url("/files/x.deb?size=10&status=503"))[0], 503)

    def test_package_ranges_are_pinned_to_one_version(self):
        data = generated(200000)
        etag = '"big.AppImage-200000-v1"'
        modified = "Mon, 01 Jan 2024 00:00:00 GMT"
        cases = [
            # headers, status, body, Content-Range
            ({"Range": "bytes=0-99"}, 206, data[:100], "bytes 0-99/200000"),
            ({"Range": "bytes=199990-300000"}, 206, data[199990:], "bytes 199990-199999/200000"),
            ({"Range": "bytes=100-"}, 206, data[100:], "bytes 100-199999/200000"),
            ({"Range": "bytes=-10"}, 206, data[-10:], "bytes 199990-199999/200000"),
            ({"Range": "bytes=10-19", "If-Range": etag}, 206, data[10:20], "bytes 10-19/200000"),
            ({"Range": "bytes=10-19", "If-Range": modified}, 206, data[10:20], "bytes 10-19/200000"),
            # Another version than the one asked for, several ranges, bad syntax: the whole file.
            ({"Range": "bytes=10-19", "If-Range": '"other"'}, 200, data, None),
            ({"Range": "bytes=0-1,5-6"}, 200, data, None),
            ({"Range": "bytes=9-1"}, 200, data, None),
            ({"Range": "bytes=200000-"}, 416, b"", "bytes */200000"),
        ]
        for headers, status, body, content_range in cases:
            with self.subTest(headers=headers):
                got_status, got_headers, got_body = self.fetch("GET", self.standin.url("/files/big.AppImage?size=200000"),
                                                               headers=headers)
                self.assertEqual((got_status, got_body == body, got_headers["Content-Range"]),
                                 (status, True, content_range))
                self.assertEqual((got_headers["ETag"], got_headers["Last-Modified"]), (etag, modified))
        # A server without ranges answers them whole.
        status, headers, body = self.fetch("GET", self.standin.url("/files/big.AppImage?size=200000&ranges=0"),
                                           headers={"Range": "bytes=0-99"})
        self.assertEqual((status, body == data, headers["Accept-Ranges"]), (200, True, "none"))
        # After the first request of this address the package is another one: other bytes at
        # every offset, another size and validators; If-Range with the old ETag gets it whole.
        path = "/files/moving.AppImage?size=200000&change_after=1"
        first = self.fetch("GET", self.standin.url(path), headers={"Range": "bytes=0-99"})
        old_etag = first[1]["ETag"]
        second = self.fetch("GET", self.standin.url(path), headers={"Range": "bytes=100-199", "If-Range": old_etag})
        fresh = generated(201000, version=2)
        self.assertEqual((first[0], first[2] == data[:100]), (206, True))
        self.assertEqual((second[0], second[2] == fresh, second[1]["Content-Length"]), (200, True, "201000"))
        self.assertNotEqual(second[1]["ETag"], old_etag)
        self.assertTrue(all(a != b for a, b in zip(data, fresh)))
        logged = [(r["range"], r["if_range"]) for r in self.standin.requests(self.mark, route="/files/moving.AppImage")]
        self.assertEqual(logged, [("bytes=0-99", None), ("bytes=100-199", old_etag)])

    def test_stalled_download_sends_only_its_first_bytes(self):
        conn = http.client.HTTPSConnection("localhost", self.standin.port, context=self.context, timeout=2)
        try:
            conn.request("GET", "/files/slow.AppImage?size=1000000&stall_after=70000")
            response = conn.getresponse()
            self.assertEqual(response.headers["Content-Length"], "1000000")
            received = b""
            with self.assertRaises(TimeoutError):
                while True:
                    chunk = response.read1(65536)
                    if not chunk:
                        break
                    received += chunk
            self.assertEqual(len(received), 70000)
        finally:
            conn.close()


class DesktopTest(unittest.TestCase):
    """The harness's private desktop: display, window titles, screenshot, keyring, clean-up."""

    def test_desktop_comes_up_and_goes_away_completely(self):
        session = harness.Session("desktop", standin=False)
        with session:
            desktop = session.desktop
            self.assertEqual(desktop.runtime.stat().st_mode & 0o777, 0o700)
            env = session.env()
            for name in ("HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"):
                self.assertTrue(env[name].startswith(str(session.root)), name)

            # Window titles as the display has them, Persian included.
            proc = session.procs.start(["xmessage", "-title", "Duty Forms", "hello"], env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            window = desktop.wait_window("Duty Forms", timeout=20)
            subprocess.run(["xprop", "-id", window["id"], "-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME",
                            "دوتیا"], env=env, check=True, timeout=20)
            self.assertEqual(desktop.wait_window("دوتیا", timeout=20)["id"], window["id"])
            self.assertIn("دوتیا", desktop.viewable_titles())

            shot = desktop.screenshot(session.root / "shot.png")
            self.assertEqual(shot.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

            # The keyring is unlocked and keeps secrets without a prompt.
            attrs = ["service", "io.varlo.desktop.signin", "username", "shared"]
            desktop.secret_store("shared record", attrs, '{"v":1}')
            self.assertEqual(desktop.secret_lookup(attrs), '{"v":1}')
            marked = harness.marked_pids(session.marker)
            self.assertIn(proc.pid, marked)
        self.assertEqual(harness.marked_pids(session.marker), [])
        self.assertFalse(session.root.exists())

    def test_without_keyring_the_secret_service_fails_at_once(self):
        with harness.Session("no-keyring", standin=False, keyring=False) as session:
            started = time.monotonic()
            self.assertIsNone(session.desktop.secret_lookup(["service", "io.varlo.desktop.signin"]))
            self.assertLess(time.monotonic() - started, 5)
            self.assertFalse(session.desktop.bus_name_has_owner("org.freedesktop.secrets"))

    def test_recorded_programs_note_their_arguments_and_answer_as_told(self):
        with tempfile.TemporaryDirectory() as folder:
            recorder = harness.Recorder(folder)
            recorder.add("spd-say")
            recorder.add("pkexec", code=126)
            recorder.add_which()
            env = {"PATH": recorder.path("/usr/bin:/bin")}
            self.assertEqual(subprocess.run(["which", "spd-say"], env=env, capture_output=True).returncode, 0)
            self.assertEqual(subprocess.run(["spd-say", "-r", "-50", "--", "a b"], env=env).returncode, 0)
            self.assertEqual(subprocess.run(["pkexec", "apt-get", "install"], env=env).returncode, 126)
            recorder.remove("spd-say")
            self.assertEqual(subprocess.run(["which", "spd-say"], env=env, capture_output=True).returncode, 1)
            self.assertEqual([(c["name"], c["argv"]) for c in recorder.calls()], [
                ("which", ["spd-say"]), ("spd-say", ["-r", "-50", "--", "a b"]),
                ("pkexec", ["apt-get", "install"]), ("which", ["spd-say"])])

    def test_watchdog_ends_the_session_when_the_test_process_dies(self):
        # A child Python runs a session and is killed without closing it.
        code = ("import harness, sys, time\n"
                "s = harness.Session('orphan', standin=False, keyring=False)\n"
                "s.start()\n"
                "print(s.marker, s.root, flush=True)\n"
                "time.sleep(120)\n")
        child = subprocess.Popen([sys.executable, "-c", code], cwd=harness.HERE, stdout=subprocess.PIPE,
                                 text=True)
        try:
            marker, root = child.stdout.readline().split()
            self.addCleanup(shutil.rmtree, root, True)
            self.assertTrue(harness.marked_pids(marker), "the session's Xvfb and bus run")
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        harness.wait_until(lambda: not harness.marked_pids(marker), 15, "the watchdog to end the session")


if __name__ == "__main__":
    unittest.main()
