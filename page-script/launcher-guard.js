// Launcher guard: pages hosted under other paths of the panel's host sometimes send the
// window to the host's root, the launcher of the whole platform. The guard runs before
// the page's own scripts, so it can bring the window back to its own panel.
(function () {
  "use strict";
  if (window.__VL_SCOPE_GUARD__) return;
  window.__VL_SCOPE_GUARD__ = true;

  // Query keys of sign-in and hand-off routes: such a page is on its way somewhere.
  var KEEP_PARAMS = ["auth", "next", "redirect", "share", "varlo_sso", "signin", "login", "ticket"];
  var BROWSER_PANEL = "/app/browser";
  var BOUNCE_KEY = "varlo.scope.bounce";
  var BOUNCE_WINDOW_MS = 15000;
  var MAX_BOUNCES = 3;
  var MAX_QUERY_BOUNCES = 2;

  function isLauncherEntry(path) {
    return path === "" || path === "/" || path === "/index.html" || path === "/index.htm" || path === "/home";
  }

  function sameOrigin(a, b) {
    return a.protocol === b.protocol && a.hostname === b.hostname && a.port === b.port;
  }

  // The address to return to, or "" to leave the page alone.
  function scopeTarget(start, here, referrer) {
    var startUrl, hereUrl;
    try {
      startUrl = new URL(start);
      hereUrl = new URL(here);
    } catch (e) {
      return "";
    }
    if (!sameOrigin(hereUrl, startUrl)) return "";

    var panel = /^\/app\/([^\/]+)/.exec(startUrl.pathname);
    if (!panel) return "";
    var own = "/app/" + panel[1];
    if (own === BROWSER_PANEL) return "";

    var path = hereUrl.pathname;
    if (path === own || path.indexOf(own + "/") === 0) return "";
    for (var i = 0; i < KEEP_PARAMS.length; i++) {
      if (hereUrl.searchParams.has(KEEP_PARAMS[i])) return "";
    }
    if (isLauncherEntry(path)) return startUrl.href;

    if (typeof referrer === "string" && referrer !== "") {
      var from;
      try {
        from = new URL(referrer);
      } catch (e) {
        return "";
      }
      if (sameOrigin(from, startUrl) && isLauncherEntry(from.pathname)) return startUrl.href;
    }
    return "";
  }

  window.__vlScopeTarget = scopeTarget;

  // Without session storage the count travels in the address instead.
  function returnWithQueryCounter(here, target) {
    var seen = 0;
    var match = /[?&]vlb=(\d+)/.exec(here);
    if (match) seen = Number(match[1]) | 0;
    if (seen >= MAX_QUERY_BOUNCES) return;
    try {
      var next = new URL(target);
      next.searchParams.set("vlb", String(seen + 1));
      window.location.replace(next.href);
    } catch (e) {
      // Leave the page as it is.
    }
  }

  try {
    if (window.top !== window) return;
    var start = window.__VL_PANEL_URL;
    if (typeof start !== "string" || start === "") return;
    var here = String(window.location.href);
    var referrer = "";
    try {
      referrer = document.referrer ? String(document.referrer) : "";
    } catch (e) {
      referrer = "";
    }
    var target = scopeTarget(start, here, referrer);
    if (!target) return;

    // A start address that the server itself forwards to the launcher would loop;
    // the count in session storage stops it after a few returns.
    try {
      var now = Date.now();
      var n = 0;
      var stored = window.sessionStorage.getItem(BOUNCE_KEY);
      if (typeof stored === "string" && stored !== "") {
        var record = JSON.parse(stored);
        if (record && typeof record === "object" && typeof record.t === "number" && typeof record.n === "number" &&
            now - record.t < BOUNCE_WINDOW_MS) {
          n = record.n | 0;
        }
      }
      if (n >= MAX_BOUNCES) return;
      window.sessionStorage.setItem(BOUNCE_KEY, JSON.stringify({ n: n + 1, t: now }));
    } catch (e) {
      returnWithQueryCounter(here, target);
      return;
    }
    window.location.replace(target);
  } catch (e) {
    // The guard never breaks a page.
  }
})();
