// Desktop bridge: the panel's speech messages, answered with the shell's speech
// commands, so panel code speaks through the desktop without knowing about the shell.
(function () {
  "use strict";
  if (window.__VARLO_DESKTOP_BRIDGE_INSTALLED__) return;
  window.__VARLO_DESKTOP_BRIDGE_INSTALLED__ = true;
  window.__VARLO_DESKTOP__ = true;

  var DOMAIN = __VARLO_DOMAIN__;
  var MAX_TEXT = 400;
  var DEFAULT_LANG = "fa-IR";
  var DEFAULT_RATE = 1.0;

  var nativeTtsProbed = false;
  var nativeTtsAvailable = false;

  // A command's promise, or null when the shell's page API is not there.
  function invoke(cmd, args) {
    try {
      var api = window.__SHELLKIT__;
      if (!api || typeof api.invoke !== "function") return null;
      return api.invoke(cmd, args);
    } catch (e) {
      return null;
    }
  }

  function isThenable(value) {
    return !!value && (typeof value === "object" || typeof value === "function") && typeof value.then === "function";
  }

  // The speak and stop answers are not looked at; keep their failures off the console.
  function ignoreAnswer(pending) {
    if (isThenable(pending)) pending.then(null, function () {});
  }

  // Asks the shell once per document. A need that arrives while the question is still
  // open gets the current answer (false) rather than waiting for it.
  function probeNativeTts() {
    if (nativeTtsProbed) return Promise.resolve(nativeTtsAvailable);
    nativeTtsProbed = true;
    var pending = invoke("tts_available", {});
    if (!isThenable(pending)) {
      nativeTtsAvailable = false;
      return Promise.resolve(false);
    }
    return Promise.resolve(pending).then(
      function (value) {
        nativeTtsAvailable = !!value;
        return nativeTtsAvailable;
      },
      function () {
        nativeTtsAvailable = false;
        return false;
      }
    );
  }

  function endsWith(text, suffix) {
    return text.length >= suffix.length && text.slice(text.length - suffix.length) === suffix;
  }

  // The page's own origin, the platform's hosts, and local development servers.
  // Scheme and port are not looked at.
  function isTrustedOrigin(origin) {
    if (origin === window.location.origin) return true;
    var host;
    try {
      host = new URL(origin).hostname;
    } catch (e) {
      return false;
    }
    return host === DOMAIN || endsWith(host, "." + DOMAIN) || host === "localhost" || host === "127.0.0.1";
  }

  // At most MAX_TEXT units, never half of a surrogate pair: a lone surrogate cannot travel
  // to the shell, and the whole message would be lost.
  function cut(text) {
    if (text.length <= MAX_TEXT) return text;
    var end = MAX_TEXT;
    var last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end--;
    return text.slice(0, end);
  }

  function speak(data) {
    var text = typeof data.text === "string" ? cut(data.text) : "";
    text = text.trim();
    if (!text) return;
    var lang = typeof data.lang === "string" ? data.lang : DEFAULT_LANG;
    var rate = typeof data.rate === "number" && data.rate > 0 && data.rate <= 2 ? data.rate : DEFAULT_RATE;
    probeNativeTts().then(function (available) {
      if (available) ignoreAnswer(invoke("tts_speak", { text: text, lang: lang, rate: rate }));
    });
  }

  function stop() {
    if (nativeTtsAvailable) ignoreAnswer(invoke("tts_stop", {}));
  }

  // Only a positive answer is sent; a panel that hears nothing keeps its own speech.
  function ping(event) {
    probeNativeTts().then(function (available) {
      if (!available) return;
      try {
        var target = event.source || window;
        target.postMessage({ type: "varlo.tts.pong" }, event.origin === "null" ? "*" : event.origin);
      } catch (e) {
        // The asking frame went away or cannot be reached: nothing to answer.
      }
    });
  }

  window.addEventListener("message", function (event) {
    var data = event.data;
    if (!data || typeof data.type !== "string" || data.type.indexOf("varlo.tts.") !== 0) return;
    if (!isTrustedOrigin(event.origin)) return;
    if (data.type === "varlo.tts.speak") speak(data);
    else if (data.type === "varlo.tts.stop") stop();
    else if (data.type === "varlo.tts.ping") ping(event);
  });
})();
