#!/usr/bin/env python3
"""Local stand-in of the Varlo platform's web application.

Serves, over HTTPS on 127.0.0.1 (also reachable as "localhost"):
  /app/dutyforms        the panel page
  /app/dorvan-desktop   the catalogue page, with package files under /files/
  /, /index.html, ...   the platform's launcher page
  anything else         a plain page that runs scenarios like the others
  /api/...              the sign-in endpoints and the browser hand-off page
and, for tests, a control API (/control/...), page reports (/report) and a long-polled
event log (/events). An optional plain-http listener serves the same site.

Only the Python standard library is used. Run with --help for the options.
"""

import argparse
import gzip
import http.server
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from pathlib import Path

PAGES = Path(__file__).resolve().parent / "pages"

# Launcher entry paths of the platform.
LAUNCHER_PATHS = {"/", "/index.html", "/index.htm", "/home"}

# Paths that are part of the test plumbing: never logged as requests, never overridden.
PLUMBING = ("/events", "/report", "/control/", "/standin.js", "/scenario", "/favicon.ico")

MAX_BODY = 16 << 20
LONG_POLL_MAX = 30.0

DEFAULT_USERS = [
    {"id": "u-1001", "login": "amina", "password": "amina-pw", "name": "Amina Rahimi"},
    {"id": "u-1002", "login": "babak", "password": "babak-pw", "name": "Babak Karimi"},
]

# An installed "AppImage" of the catalogue: a script that notes how it was started, so a
# test can see that a launch happened (the file named by VARLO_E2E_LAUNCH_LOG, if any).
APPIMAGE_BYTES = b"""#!/bin/sh
# Stand-in package of the Varlo catalogue.
if [ -n "${VARLO_E2E_LAUNCH_LOG:-}" ]; then
  printf '%s\\n' "launched $0" "$@" >> "$VARLO_E2E_LAUNCH_LOG"
fi
exit 0
"""

# A stand-in Debian package: an ar archive header and a few members' worth of bytes. Nothing
# ever unpacks it; the shell hands it to a (recorded) package manager.
DEB_BYTES = b"!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n" + bytes(
    (i * 131 + 7) % 251 for i in range(32 * 1024))

KNOWN_FILES = {
    "Varlo-Tool-1.2.3-x86_64.AppImage": APPIMAGE_BYTES,
    "varlo-tool_1.2.3_amd64.deb": DEB_BYTES,
}

_PATTERN_PERIOD = 251
_PATTERN = bytes((i * 131 + 7) % _PATTERN_PERIOD for i in range(_PATTERN_PERIOD)) * (65536 // _PATTERN_PERIOD + 2)


def generated_bytes(offset, length, version=1):
    """Bytes [offset, offset+length) of a generated package file (length <= 65536).

    Each version of a package differs from the others at every offset."""
    start = (offset + version - 1) % _PATTERN_PERIOD
    return _PATTERN[start:start + length]


def parse_range(header, size):
    """The (first, last) byte of a single "bytes=" range of a `size`-byte file; None for
    no range or one this server does not serve (several ranges, bad syntax), which gets
    the whole file; "unsatisfiable" for a range that lies outside the file."""
    unit, _, spec = (header or "").partition("=")
    if unit.strip().lower() != "bytes" or "," in spec:
        return None
    first, dash, last = spec.strip().partition("-")
    if not dash or not (first.isdigit() or last.isdigit()) or (first and not first.isdigit()) \
            or (last and not last.isdigit()):
        return None
    if not first:  # the last N bytes
        length = int(last)
        if length == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - length), size - 1
    first = int(first)
    last = int(last) if last else None
    if last is not None and last < first:
        return None
    if first >= size:
        return "unsatisfiable"
    return first, size - 1 if last is None else min(last, size - 1)


def mask_secret(text):
    if not text:
        return ""
    scheme, _, rest = text.partition(" ")
    return f"{scheme} <{len(rest)} chars>" if rest else f"<{len(text)} chars>"


class EventLog:
    """Numbered events (1, 2, ...); readers wait for events after a number they have seen."""

    def __init__(self):
        self._cond = threading.Condition()
        self._events = []

    def add(self, event):
        with self._cond:
            event["seq"] = len(self._events) + 1
            event["time"] = time.time()
            self._events.append(event)
            self._cond.notify_all()
            return event["seq"]

    def since(self, seq, timeout):
        deadline = time.monotonic() + max(0.0, min(timeout, LONG_POLL_MAX))
        with self._cond:
            while len(self._events) <= seq:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self._events[seq:]), len(self._events)


class Platform:
    """The in-memory user store with its tokens, tickets and cookie sessions."""

    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self.users = {u["id"]: dict(u) for u in DEFAULT_USERS}
            self.access = {}    # access token -> user id
            self.refresh = {}   # refresh token -> user id
            self.tickets = {}   # ticket -> user id (each redeemable once)
            self.cookies = {}   # cookie session id -> user id

    def add_user(self, user):
        with self._lock:
            self.users[user["id"]] = user

    def public_user(self, user_id):
        user = self.users.get(user_id)
        return {"id": user["id"], "name": user.get("name", user["login"])} if user else None

    def find_login(self, login, password):
        with self._lock:
            for user in self.users.values():
                if user["login"] == login and user["password"] == password:
                    return user["id"]
        return None

    def issue_tokens(self, user_id):
        with self._lock:
            access = "at_" + secrets.token_hex(16)
            refresh = "rt_" + secrets.token_hex(24)
            self.access[access] = user_id
            self.refresh[refresh] = user_id
            return access, refresh

    def mint_ticket_for_access(self, access):
        with self._lock:
            user_id = self.access.get(access)
            if user_id is None:
                return None
            return self._new_ticket(user_id)

    def mint_ticket_for_user(self, user_id):
        with self._lock:
            return self._new_ticket(user_id) if user_id in self.users else None

    def _new_ticket(self, user_id):
        ticket = "tk_" + secrets.token_hex(16)
        self.tickets[ticket] = user_id
        return ticket

    def redeem_ticket(self, ticket):
        with self._lock:
            return self.tickets.pop(ticket, None)

    def rotate_refresh(self, refresh):
        with self._lock:
            user_id = self.refresh.pop(refresh, None)
        if user_id is None:
            return None
        return self.issue_tokens(user_id)

    def logout(self, refresh, everywhere):
        with self._lock:
            user_id = self.refresh.pop(refresh, None)
            if user_id is None or not everywhere:
                return user_id
            for table in (self.access, self.refresh, self.cookies):
                for key in [k for k, v in table.items() if v == user_id]:
                    del table[key]
            return user_id

    def new_cookie_session(self, user_id):
        with self._lock:
            sid = secrets.token_hex(16)
            self.cookies[sid] = user_id
            return sid

    def cookie_user(self, sid):
        with self._lock:
            return self.cookies.get(sid) if sid else None

    def end_cookie_session(self, sid):
        with self._lock:
            self.cookies.pop(sid, None)

    def snapshot(self):
        with self._lock:
            return {
                "users": [self.public_user(u) for u in self.users],
                "access_tokens": len(self.access),
                "refresh_tokens": len(self.refresh),
                "tickets": len(self.tickets),
                "cookie_sessions": len(self.cookies),
                "signed_in_users": sorted(set(self.cookies.values())),
            }


class Behaviours:
    """Test-set answers for a path: a status, a delay, a raw body or a redirect."""

    FIELDS = {"status", "delay_ms", "body", "content_type", "redirect", "times"}

    def __init__(self):
        self._lock = threading.Lock()
        self._by_path = {}

    def set(self, path, behaviour):
        unknown = set(behaviour) - self.FIELDS
        if unknown:
            raise ValueError("unknown behaviour fields: " + ", ".join(sorted(unknown)))
        with self._lock:
            self._by_path[path] = dict(behaviour)

    def clear(self, path=None):
        with self._lock:
            if path is None:
                self._by_path.clear()
            else:
                self._by_path.pop(path, None)

    def take(self, path):
        with self._lock:
            behaviour = self._by_path.get(path)
            if behaviour is None:
                return None
            times = behaviour.get("times")
            if times is not None:
                if times <= 1:
                    del self._by_path[path]
                else:
                    behaviour["times"] = times - 1
            return dict(behaviour)

    def snapshot(self):
        with self._lock:
            return {p: dict(b) for p, b in self._by_path.items()}


class Scenarios:
    """Page scripts keyed by a page's `scn` query value, its path, or "default"."""

    def __init__(self):
        self._lock = threading.Lock()
        self._scripts = {}

    def set(self, key, script, once):
        with self._lock:
            self._scripts[key] = {"script": script, "once": bool(once)}

    def clear(self):
        with self._lock:
            self._scripts.clear()

    def pick(self, scn, path):
        with self._lock:
            for key in (scn, path, "default"):
                if key and key in self._scripts:
                    entry = self._scripts[key]
                    if entry["once"]:
                        del self._scripts[key]
                    return key, entry["script"]
        return None, ""


class Site:
    def __init__(self, args):
        self.args = args
        self.events = EventLog()
        self.platform = Platform()
        self.behaviours = Behaviours()
        self.scenarios = Scenarios()
        self.ports = {}
        self._served_lock = threading.Lock()
        self._served = {}  # package request path -> answers given

    def reset(self):
        self.platform.reset()
        self.behaviours.clear()
        self.scenarios.clear()
        with self._served_lock:
            self._served.clear()

    def count_request(self, path):
        """How many requests for this exact path (and query) came before this one."""
        with self._served_lock:
            count = self._served.get(path, 0)
            self._served[path] = count + 1
            return count


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, family, site, tls_context):
        self.address_family = family
        self.site = site
        self.tls_context = tls_context
        self.scheme = "https" if tls_context else "http"
        super().__init__(address, Handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()

    def finish_request(self, request, client_address):
        if self.tls_context is None:
            super().finish_request(request, client_address)
            return
        # The TLS handshake runs here, on the request's own thread, so one slow client
        # never holds up the accepting loop.
        try:
            request.settimeout(30)
            tls = self.tls_context.wrap_socket(request, server_side=True)
            tls.settimeout(None)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        kind = sys.exc_info()[0]
        if kind and issubclass(kind, (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VarloStandin/1.0"

    # --- plumbing -------------------------------------------------------------------

    def log_message(self, fmt, *args):
        if self.server.site.args.verbose:
            sys.stderr.write("standin: %s %s\n" % (self.address_string(), fmt % args))

    @property
    def site(self):
        return self.server.site

    def do_GET(self):
        self._dispatch("GET")

    def do_HEAD(self):
        self._dispatch("HEAD")

    def do_POST(self):
        self._dispatch("POST")

    def do_OPTIONS(self):
        self._dispatch("OPTIONS")

    def _dispatch(self, method):
        self.method = method
        parts = urllib.parse.urlsplit(self.path)
        self.route = parts.path or "/"
        self.query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        try:
            self.body = self._read_body()
        except ValueError as e:
            self.send_json(413, {"error": str(e)})
            return
        try:
            plumbing = self.route.startswith(PLUMBING) or self.route in PLUMBING
            if not plumbing:
                self._log_request()
                behaviour = self.site.behaviours.take(self.route)
                if behaviour is not None and self._apply_behaviour(behaviour):
                    return
            self._route()
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        length = int(length)
        if length < 0 or length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length)

    def _log_request(self):
        event = {
            "type": "request",
            "method": self.method,
            "scheme": self.server.scheme,
            "host": self.headers.get("Host", ""),
            "path": self.path,
            "route": self.route,
            "user_agent": self.headers.get("User-Agent", ""),
            "content_type": self.headers.get("Content-Type", ""),
            "authorization": mask_secret(self.headers.get("Authorization", "")),
            "range": self.headers.get("Range"),
            "if_range": self.headers.get("If-Range"),
            "user": self.site.platform.cookie_user(self._cookie("vl_session")),
        }
        if self.body and self.route.startswith("/api/"):
            event["body"] = self.body[:65536].decode("utf-8", "replace")
        self.site.events.add(event)

    def _apply_behaviour(self, behaviour):
        """Answers as the test asked; False when the normal answer should follow."""
        delay = behaviour.get("delay_ms")
        if delay:
            time.sleep(min(float(delay), 120000.0) / 1000.0)
        if "redirect" in behaviour:
            self.send_bytes(int(behaviour.get("status", 302)), b"", "text/plain",
                            {"Location": behaviour["redirect"]})
            return True
        if "body" in behaviour:
            self.send_bytes(int(behaviour.get("status", 200)), str(behaviour["body"]).encode(),
                            behaviour.get("content_type", "application/json"))
            return True
        if "status" in behaviour:
            status = int(behaviour["status"])
            self.send_json(status, {"error": f"status {status} set by the test"})
            return True
        return False

    def _cookie(self, name):
        for part in self.headers.get("Cookie", "").split(";"):
            key, _, value = part.strip().partition("=")
            if key == name:
                return value
        return None

    def _json_body(self):
        try:
            value = json.loads(self.body.decode("utf-8")) if self.body else None
        except (UnicodeDecodeError, json.JSONDecodeError):
            return None
        return value

    def _arg(self, name, default=""):
        values = self.query.get(name)
        return values[0] if values else default

    def send_bytes(self, status, data, content_type, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.method != "HEAD":
            self.wfile.write(data)

    def send_json(self, status, value, headers=None):
        data = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
        self.send_bytes(status, data, "application/json; charset=utf-8", headers)

    def send_file(self, name, content_type):
        try:
            data = (PAGES / name).read_bytes()
        except OSError:
            self.send_json(404, {"error": "not found"})
            return
        headers = {}
        if self._arg("isolated") == "1":
            # Cross-origin isolation, which gives the page's clock its finer resolution.
            headers = {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp"}
        self.send_bytes(200, data, content_type, headers)

    # --- routes ---------------------------------------------------------------------

    def _route(self):
        route, method = self.route, self.method
        if route == "/events" and method == "GET":
            return self.events()
        if route == "/report" and method == "POST":
            return self.report()
        if route.startswith("/control/"):
            return self.control(route[len("/control/"):])
        if route == "/standin.js":
            return self.send_file("standin.js", "text/javascript; charset=utf-8")
        if route == "/scenario":
            key, script = self.site.scenarios.pick(self._arg("scn"), self._arg("path"))
            return self.send_bytes(200, script.encode(), "text/javascript; charset=utf-8",
                                   {"X-Scenario-Key": key or ""})
        if route == "/favicon.ico":
            return self.send_bytes(204, b"", "image/x-icon")
        if route.startswith("/api/"):
            return self.api(route)
        if route.startswith("/files/"):
            return self.package_file(urllib.parse.unquote(route[len("/files/"):]))
        if method not in ("GET", "HEAD"):
            return self.send_json(405, {"error": "method not allowed"})
        if route == "/app/dutyforms" or route.startswith("/app/dutyforms/"):
            return self.send_file("panel.html", "text/html; charset=utf-8")
        if route == "/app/dorvan-desktop" or route.startswith("/app/dorvan-desktop/"):
            return self.send_file("catalogue.html", "text/html; charset=utf-8")
        if route.endswith(".js") and "/" not in route[1:]:
            return self.send_file(route[1:], "text/javascript; charset=utf-8")
        if route == "/standin.css":
            return self.send_file("standin.css", "text/css; charset=utf-8")
        if route in LAUNCHER_PATHS:
            return self.send_file("launcher.html", "text/html; charset=utf-8")
        return self.send_file("page.html", "text/html; charset=utf-8")

    def events(self):
        try:
            since = int(self._arg("since", "0"))
            timeout = float(self._arg("timeout", "0"))
        except ValueError:
            return self.send_json(400, {"error": "bad since or timeout"})
        events, last = self.site.events.since(since, timeout)
        self.send_json(200, {"events": events, "next": last})

    def report(self):
        body = self._json_body()
        if not isinstance(body, dict) or not isinstance(body.get("kind"), str):
            return self.send_json(400, {"error": "a report is a JSON object with a text `kind`"})
        seq = self.site.events.add({
            "type": "report",
            "kind": body["kind"],
            "role": body.get("role"),
            "page": body.get("page"),
            "data": body.get("data"),
            "scheme": self.server.scheme,
            "host": self.headers.get("Host", ""),
        })
        self.send_json(200, {"seq": seq})

    def control(self, name):
        site = self.site
        body = self._json_body()
        body = body if isinstance(body, dict) else {}
        if name == "state":
            return self.send_json(200, {
                "platform": site.platform.snapshot(),
                "behaviours": site.behaviours.snapshot(),
                "ports": site.ports,
                "next": site.events.since(1 << 62, 0)[1],
            })
        if self.method != "POST":
            return self.send_json(405, {"error": "control calls are POST"})
        if name == "reset":
            site.reset()
            return self.send_json(200, {"next": site.events.since(1 << 62, 0)[1]})
        if name == "scenario":
            script = body.get("script")
            if not isinstance(script, str):
                return self.send_json(400, {"error": "`script` must be text"})
            site.scenarios.set(str(body.get("key") or "default"), script, body.get("once"))
            return self.send_json(200, {"ok": True})
        if name == "endpoint":
            path = body.pop("path", None)
            if not isinstance(path, str) or not path.startswith("/"):
                return self.send_json(400, {"error": "`path` must be an absolute path"})
            if body.pop("clear", False):
                site.behaviours.clear(path)
                return self.send_json(200, {"ok": True})
            try:
                site.behaviours.set(path, body)
            except ValueError as e:
                return self.send_json(400, {"error": str(e)})
            return self.send_json(200, {"ok": True})
        if name == "user":
            if not all(isinstance(body.get(k), str) and body[k] for k in ("id", "login", "password")):
                return self.send_json(400, {"error": "a user needs text `id`, `login` and `password`"})
            site.platform.add_user({k: body[k] for k in ("id", "login", "password")} |
                                   {"name": str(body.get("name") or body["login"])})
            return self.send_json(200, {"ok": True})
        if name == "login":
            user_id = site.platform.find_login(body.get("login"), body.get("password")) \
                if "password" in body else self._user_by_login(body.get("login"))
            if user_id is None:
                return self.send_json(404, {"error": "no such user"})
            access, refresh = site.platform.issue_tokens(user_id)
            return self.send_json(200, {"token": access, "refreshToken": refresh,
                                        "user": site.platform.public_user(user_id)})
        if name == "ticket":
            ticket = site.platform.mint_ticket_for_user(body.get("user_id"))
            if ticket is None:
                return self.send_json(404, {"error": "no such user"})
            return self.send_json(200, {"ticket": ticket})
        return self.send_json(404, {"error": "no such control"})

    def _user_by_login(self, login):
        for user in self.site.platform.users.values():
            if user["login"] == login:
                return user["id"]
        return None

    # --- the platform's sign-in side ------------------------------------------------

    def api(self, route):
        platform = self.site.platform
        method = self.method
        body = self._json_body()
        members = body if isinstance(body, dict) else {}

        if route == "/api/me" and method == "GET":
            user_id = platform.cookie_user(self._cookie("vl_session"))
            return self.send_json(200, {"signed_in": user_id is not None,
                                        "user": platform.public_user(user_id) if user_id else None})
        if route == "/api/sso/session" and method in ("GET", "HEAD"):
            return self.sso_session()
        if method != "POST":
            return self.send_json(405, {"error": "method not allowed"})
        if body is None and route != "/api/auth/signout":
            return self.send_json(400, {"error": "the body must be JSON"})

        if route == "/api/auth/login":
            user_id = platform.find_login(members.get("login"), members.get("password"))
            if user_id is None:
                return self.send_json(401, {"error": "wrong login or password"})
            access, refresh = platform.issue_tokens(user_id)
            sid = platform.new_cookie_session(user_id)
            return self.send_json(200, {"token": access, "refreshToken": refresh,
                                        "user": platform.public_user(user_id)},
                                  {"Set-Cookie": self._session_cookie(sid)})
        if route == "/api/auth/signout":
            platform.end_cookie_session(self._cookie("vl_session"))
            return self.send_json(200, {"ok": True}, {"Set-Cookie": self._session_cookie("", clear=True)})
        if route == "/api/sso/ticket":
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Bearer "):
                return self.send_json(401, {"error": "no bearer token"})
            if members.get("panel") != "tuvo-desktop":
                return self.send_json(400, {"error": "`panel` must be \"tuvo-desktop\""})
            ticket = platform.mint_ticket_for_access(auth[len("Bearer "):])
            if ticket is None:
                return self.send_json(401, {"error": "unknown access token"})
            return self.send_json(200, {"ticket": ticket})
        if route == "/api/sso/client-session":
            ticket = members.get("ticket")
            user_id = platform.redeem_ticket(ticket) if isinstance(ticket, str) else None
            if user_id is None:
                return self.send_json(401, {"error": "unknown or used ticket"})
            access, refresh = platform.issue_tokens(user_id)
            return self.send_json(200, {"user": platform.public_user(user_id), "token": access,
                                        "refreshToken": refresh})
        if route == "/api/auth/refresh":
            refresh = members.get("refreshToken")
            tokens = platform.rotate_refresh(refresh) if isinstance(refresh, str) else None
            if tokens is None:
                return self.send_json(401, {"error": "unknown refresh token"})
            return self.send_json(200, {"token": tokens[0], "refreshToken": tokens[1]})
        if route == "/api/auth/logout":
            refresh = members.get("refreshToken")
            if isinstance(refresh, str):
                platform.logout(refresh, members.get("everywhere") is True)
            return self.send_json(200, {"ok": True})
        return self.send_json(404, {"error": "no such endpoint"})

    def _session_cookie(self, sid, clear=False):
        secure = "; Secure" if self.server.scheme == "https" else ""
        expiry = "; Max-Age=0" if clear else ""
        return f"vl_session={sid}; Path=/; HttpOnly; SameSite=Lax{secure}{expiry}"

    def sso_session(self):
        """The browser hand-off: signs the web view in with the ticket, then goes on to next."""
        next_path = self._arg("next", "/")
        # Only a path of this site is followed, never another site.
        if not next_path.startswith("/") or next_path.startswith("//") or "\\" in next_path:
            next_path = "/"
        user_id = self.site.platform.redeem_ticket(self._arg("ticket"))
        headers = {"Location": next_path}
        if user_id is not None:
            headers["Set-Cookie"] = self._session_cookie(self.site.platform.new_cookie_session(user_id))
        self.site.events.add({"type": "handoff", "ok": user_id is not None, "user": user_id,
                              "next": next_path, "host": self.headers.get("Host", "")})
        self.send_bytes(302, b"", "text/plain", headers)

    # --- catalogue package files ----------------------------------------------------

    def package_file(self, name):
        """A package file: a known one, or `size` generated bytes under any name.

        Answers a single "bytes=" Range with 206 and Content-Range, pinned by If-Range
        against its ETag or Last-Modified date. Query options: size=N, status=N,
        delay_ms=N (before each 64 KiB block), stall_after=N (send the bytes before offset
        N, then nothing more for up to a minute), nolength=1 (chunked, no Content-Length),
        gzip=1 (compressed in transit), seed=N (generated bytes start N places later in
        their pattern, so two files of one size differ), ranges=0 (ignore Range: always the
        whole file), change_after=N (the requests of this address after the N-th get
        another version of a generated package: other bytes at every offset, another size,
        ETag and Last-Modified date).
        """
        if self.method not in ("GET", "HEAD"):
            return self.send_json(405, {"error": "method not allowed"})
        try:
            status = int(self._arg("status", "200"))
            size = int(self._arg("size", "-1"))
            delay = float(self._arg("delay_ms", "0")) / 1000.0
            stall_after = int(self._arg("stall_after", "-1"))
            change_after = int(self._arg("change_after", "-1"))
            seed = int(self._arg("seed", "0"))
        except ValueError:
            return self.send_json(400, {"error": "bad file option"})
        if status != 200:
            return self.send_json(status, {"error": f"status {status} set by the test"})
        version = 1
        if size >= 0:
            data = None
            if 0 <= change_after <= self.site.count_request(self.path):
                version = 2
                size += 1000
        elif name in KNOWN_FILES:
            data = KNOWN_FILES[name]
            size = len(data)
        else:
            return self.send_json(404, {"error": "no such package"})

        def content(offset, length):
            if data is not None:
                return data[offset:offset + length]
            return generated_bytes(seed + offset, length, version)

        if self._arg("gzip") == "1":
            whole = b"".join(content(o, min(65536, size - o)) for o in range(0, size, 65536))
            packed = gzip.compress(whole)
            return self.send_bytes(200, packed, "application/octet-stream",
                                   {"Content-Encoding": "gzip"})
        seeded = f"-s{seed}" if seed else ""
        validators = {"ETag": f'"{name}-{size}{seeded}-v{version}"',
                      "Last-Modified": f"Mon, {version:02d} Jan 2024 00:00:00 GMT"}
        wanted = None if self._arg("ranges") == "0" else parse_range(self.headers.get("Range"), size)
        pinned_to = self.headers.get("If-Range")
        if pinned_to is not None and pinned_to not in validators.values():
            wanted = None  # another version than the client's: the whole current one
        if wanted == "unsatisfiable":
            return self.send_bytes(416, b"", "text/plain", {"Content-Range": f"bytes */{size}", **validators})
        first, last = wanted if wanted else (0, size - 1)
        chunked = self._arg("nolength") == "1" and not wanted
        self.send_response(206 if wanted else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Accept-Ranges", "none" if self._arg("ranges") == "0" else "bytes")
        for key, value in validators.items():
            self.send_header(key, value)
        if wanted:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        if self.method == "HEAD":
            return
        sent = first
        while sent <= last:
            if 0 <= stall_after <= sent:
                # Hold the download open (the client cancels it or gives up).
                time.sleep(60)
                self.close_connection = True
                return
            limit = 65536 if stall_after < 0 else min(65536, stall_after - sent)
            block = min(limit, last + 1 - sent)
            piece = content(sent, block)
            if delay:
                time.sleep(delay)
            if chunked:
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
            sent += block
        if chunked:
            self.wfile.write(b"0\r\n\r\n")


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    return context


def serve(server):
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    thread.start()
    return thread


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="PEM certificate for localhost and 127.0.0.1")
    parser.add_argument("--key", required=True, help="PEM private key of the certificate")
    parser.add_argument("--port", type=int, default=None,
                        help="HTTPS port (default 443 as root, else 8443; 0 picks a free one)")
    parser.add_argument("--http-port", type=int, default=None,
                        help="also serve plain http on this port (0 picks a free one)")
    parser.add_argument("--alt-port", type=int, default=None,
                        help="also serve HTTPS on this second port (0 picks a free one)")
    parser.add_argument("--ready-file", help="write the ready line (JSON with the ports) here too")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = parser.parse_args(argv)
    if args.port is None:
        args.port = 443 if os.geteuid() == 0 else 8443

    site = Site(args)
    context = tls_context(args.cert, args.key)
    servers = []

    def listen(name, port, tls):
        try:
            server = QuietServer(("127.0.0.1", port), socket.AF_INET, site, context if tls else None)
        except OSError as e:
            sys.stderr.write(f"standin: cannot listen on 127.0.0.1:{port}: {e}\n")
            sys.exit(1)
        servers.append(server)
        port = server.server_address[1]
        site.ports[name] = port
        # "localhost" may resolve to ::1 as well; serve it there too when the system has it.
        try:
            servers.append(QuietServer(("::1", port), socket.AF_INET6, site, context if tls else None))
        except OSError:
            pass

    listen("https", args.port, True)
    if args.alt_port is not None:
        listen("alt_https", args.alt_port, True)
    if args.http_port is not None:
        listen("http", args.http_port, False)
    for server in servers:
        serve(server)

    ready = json.dumps({"ready": True, "pid": os.getpid(), **site.ports})
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(ready + "\n")
        os.replace(tmp, args.ready_file)
    print(ready, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
