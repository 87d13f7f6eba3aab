// The framework's half of the page API. It runs at document start in the framework's own
// script world of the top frame, beside the message handler, which no other world and no
// frame can see. The page's half (page_api.js) hands it each call as text in a
// "shellkit:call" event on the document; the answer goes back in a "shellkit:answer" event.
// Only this script knows the invoke key.
(function () {
  "use strict";
  var KEY = "__SHELLKIT_INVOKE_KEY__";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.shellkit;
  var large = handlers && handlers.shellkit_large;
  if (!channel || !large) return;
  var post = channel.postMessage.bind(channel);
  // Longer texts go where the shell reads the header before the rest.
  var postLarge = large.postMessage.bind(large);
  var SMALL = 16384;
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var stringify = JSON.stringify;

  // One event object carries answer after answer (see page_api.js); its text is kept here
  // until the next one, as WebKit holds an event's detail weakly.
  var answerEvent = new Custom("shellkit:answer");
  var answerText = null;
  var dispatching = false;
  function answer(text) {
    if (dispatching) {
      dispatch.call(doc, new Custom("shellkit:answer", { detail: text }));
      return;
    }
    dispatching = true;
    try {
      answerText = text;
      answerEvent.initCustomEvent("shellkit:answer", false, false, answerText);
      dispatch.call(doc, answerEvent);
    } finally {
      dispatching = false;
    }
  }

  // The shell's answer text, "[CALLBACK,true,VALUE]" or "[CALLBACK,false,ERROR]", goes on as
  // it is; only a call the shell dropped gets one made here.
  function failed(call, why) {
    var id = Number(call.slice(0, call.indexOf(" ")));
    return stringify([id, false, String(why && why.message ? why.message : why)]);
  }

  // A call is "CALLBACK KIND COMMAND\nARGUMENTS"; the key goes in front and the whole text is
  // one message, which the native side reads header first.
  doc.addEventListener("shellkit:call", function (event) {
    var call = event.detail;
    if (typeof call !== "string") return;
    // The id is not read here: reading the page's text would flatten it once more before
    // the copy that is posted.
    var text = KEY + " " + call;
    (text.length <= SMALL ? post : postLarge)(text).then(
      function (reply) { answer(typeof reply === "string" ? reply : failed(call, "no answer")); },
      function (e) { answer(failed(call, e)); });
  });

  // Whichever half starts first, the page's half learns that calls can go out.
  function announce() { dispatch.call(doc, new Custom("shellkit:ready")); }
  doc.addEventListener("shellkit:hello", announce);
  announce();
})();
