// Shared by every page of the stand-in. It shows what the shell gave the page, reports to
// the stand-in, and runs the scenario a test has set (GET /scenario). A scenario is the
// body of an async function that receives `vl` (below); its return value, when it has
// one, is reported with the kind "result".
(function () {
  "use strict";

  var role = document.documentElement.getAttribute("data-role") || "page";
  var messages = [];
  var messageWaiters = [];

  // Recorded from the very start, so a scenario can look at messages that arrived before it
  // ran (the install bridge says hello as soon as it starts).
  window.addEventListener("message", function (event) {
    var entry = { data: event.data, origin: event.origin, fromSelf: event.source === window };
    messages.push(entry);
    messageWaiters.slice().forEach(function (waiter) {
      if (waiter.test(entry)) waiter.done(entry);
    });
  });

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  function report(kind, data) {
    var body = JSON.stringify({ kind: kind, role: role, page: location.href, data: data === undefined ? null : data });
    return fetch("/report", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: body, keepalive: body.length < 60000
    }).then(function (r) { return r.ok; }, function () { return false; });
  }

  // Calls a shell command; never throws: {ok, value} or {ok: false, error}.
  function invoke(cmd, args) {
    var api = window.__SHELLKIT__;
    if (!api || typeof api.invoke !== "function") return Promise.resolve({ ok: false, error: "no shell", missing: true });
    try {
      return Promise.resolve(api.invoke(cmd, args)).then(
        function (value) { return { ok: true, value: value === undefined ? null : value }; },
        function (e) { return { ok: false, error: errorText(e) }; });
    } catch (e) {
      return Promise.resolve({ ok: false, error: errorText(e), threw: true });
    }
  }

  function sleep(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  // Settles with the promise's value, or with {timeout: true} after ms.
  function within(promise, ms) {
    return Promise.race([promise, sleep(ms).then(function () { return { timeout: true }; })]);
  }

  // The first window message (already received or still to come) for which test(entry) holds.
  function waitMessage(test, ms) {
    for (var i = 0; i < messages.length; i++) if (test(messages[i])) return Promise.resolve(messages[i]);
    return new Promise(function (resolve) {
      var waiter = { test: test, done: null };
      var timer = setTimeout(function () { finish(null); }, ms === undefined ? 10000 : ms);
      function finish(entry) {
        clearTimeout(timer);
        var at = messageWaiters.indexOf(waiter);
        if (at >= 0) messageWaiters.splice(at, 1);
        resolve(entry);
      }
      waiter.done = finish;
      messageWaiters.push(waiter);
    });
  }

  function session() {
    return fetch("/api/me", { credentials: "include", cache: "no-store" })
      .then(function (r) { return r.json(); })
      .catch(function (e) { return { signed_in: false, error: errorText(e) }; });
  }

  function postJson(path, body) {
    return fetch(path, {
      method: "POST", credentials: "include", headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body || {})
    }).then(function (r) {
      return r.json().then(function (value) { return { status: r.status, body: value }; },
                           function () { return { status: r.status, body: null }; });
    });
  }

  // The platform's own sign-in of the page (cookie session plus tokens).
  function signIn(login, password) { return postJson("/api/auth/login", { login: login, password: password }); }
  function signOut() { return postJson("/api/auth/signout", {}); }

  function info() {
    var api = window.__SHELLKIT__;
    return {
      href: location.href,
      title: document.title,
      role: role,
      panel_url: window.__VL_PANEL_URL === undefined ? null : window.__VL_PANEL_URL,
      boot_lang: window.__VL_BOOT_LANG === undefined ? null : window.__VL_BOOT_LANG,
      has_shellkit: !!api,
      has_invoke: !!(api && typeof api.invoke === "function"),
      has_internals: !!window.__SHELLKIT_INTERNALS__,
      desktop_bridge: window.__VARLO_DESKTOP_BRIDGE_INSTALLED__ === true,
      scope_guard: window.__VL_SCOPE_GUARD__ === true,
      has_scope_target: typeof window.__vlScopeTarget === "function",
      inner_width: window.innerWidth,
      inner_height: window.innerHeight,
      referrer: document.referrer
    };
  }

  function render(data) {
    var table = document.getElementById("vl-info");
    if (!table) return;
    var rows = [
      ["Page", data.href],
      ["window.__VL_PANEL_URL", data.panel_url === null ? "(not set)" : JSON.stringify(data.panel_url)],
      ["window.__VL_BOOT_LANG", data.boot_lang === null ? "(not set)" : JSON.stringify(data.boot_lang)],
      ["window.__SHELLKIT__", data.has_shellkit ? "present" : "missing"],
      ["Desktop bridge", data.desktop_bridge ? "installed" : "not installed"],
      ["Launcher guard", data.scope_guard ? "ran" : "did not run"],
      ["Session", data.session && data.session.signed_in
        ? "signed in as " + (data.session.user ? data.session.user.name : "?") : "signed out"]
    ];
    table.textContent = "";
    rows.forEach(function (row) {
      var tr = document.createElement("tr");
      row.forEach(function (cell, i) {
        var td = document.createElement(i === 0 ? "th" : "td");
        td.textContent = cell;
        tr.appendChild(td);
      });
      table.appendChild(tr);
    });
  }

  function log(text) {
    var out = document.getElementById("vl-log");
    if (!out) return;
    var line = document.createElement("div");
    line.textContent = new Date().toISOString().slice(11, 19) + "  " + text;
    out.insertBefore(line, out.firstChild);
  }

  function refresh() {
    return session().then(function (s) {
      var data = info();
      data.session = s;
      render(data);
      return data;
    });
  }

  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;

  function runScenario() {
    var scn = new URLSearchParams(location.search).get("scn") || "";
    var query = "?path=" + encodeURIComponent(location.pathname) + "&scn=" + encodeURIComponent(scn);
    return fetch("/scenario" + query, { cache: "no-store" })
      .then(function (r) { return r.text(); })
      .then(function (code) {
        if (!code.trim()) return;
        var body;
        try {
          body = new AsyncFunction("vl", code);
        } catch (e) {
          return report("scenario-error", { message: errorText(e), phase: "compile" });
        }
        return Promise.resolve()
          .then(function () { return body(vl); })
          .then(function (value) { if (value !== undefined) return report("result", value); },
                function (e) { return report("scenario-error", { message: errorText(e), stack: e && e.stack }); });
      });
  }

  var vl = {
    role: role, messages: messages, report: report, invoke: invoke, sleep: sleep, within: within,
    waitMessage: waitMessage, session: session, signIn: signIn, signOut: signOut, postJson: postJson,
    info: info, refresh: refresh, log: log,
    post: function (message) { window.postMessage(message, "*"); }
  };
  window.vl = vl;

  window.addEventListener("error", function (event) {
    report("page-error", { message: errorText(event.error || event.message) });
  });
  window.addEventListener("unhandledrejection", function (event) {
    report("page-error", { message: errorText(event.reason), unhandled: true });
  });

  function start() {
    refresh()
      .then(function (data) { return report("loaded", data); })
      .then(runScenario)
      .catch(function (e) { report("page-error", { message: errorText(e), phase: "start" }); });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
