// The framework's page API (window.__SHELLKIT__). It runs at document start in the page's
// own world of the top frame, before any script of the page, and hands every call as text to
// the framework's half in its own script world (bundle.js), which alone can reach the shell.
(function () {
  "use strict";
  if (window.__SHELLKIT__) return;

  // Taken now, so a page that later replaces them cannot change how calls are made.
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var addListener = EventTarget.prototype.addEventListener;
  var Custom = CustomEvent;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var StringCtor = String;
  var toWellFormed = String.prototype.toWellFormed;
  var U8 = Uint8Array;
  var isView = ArrayBuffer.isView;
  var ArrayBufferCtor = ArrayBuffer;
  var toBase64 = U8.prototype.toBase64;
  var fromCharCode = String.fromCharCode;
  var btoaFn = window.btoa;

  // Keyed by the call's number: a numeric key costs no string lookup.
  var calls = Object.create(null);
  // One event object carries call after call: making a new one for each call costs more than
  // the rest of the hop. WebKit holds an event's detail weakly, so the text is also kept here
  // until the next call; a call made while the event is still being dispatched gets its own.
  var callEvent = new Custom("shellkit:call");
  var callText = null;
  var dispatching = false;
  var nextId = 1;
  var ready = false;
  var waiting = [];

  function send(text) {
    if (!ready) {
      waiting[waiting.length] = text;
      return;
    }
    if (dispatching) {
      dispatch.call(doc, new Custom("shellkit:call", { detail: text }));
      return;
    }
    dispatching = true;
    try {
      callText = text;
      callEvent.initCustomEvent("shellkit:call", false, false, callText);
      dispatch.call(doc, callEvent);
    } finally {
      dispatching = false;
    }
  }

  addListener.call(doc, "shellkit:ready", function () {
    if (ready) return;
    ready = true;
    var queued = waiting;
    waiting = [];
    for (var i = 0; i < queued.length; i++) send(queued[i]);
  });

  // "[CALLBACK,true,VALUE]" or "[CALLBACK,false,ERROR]", read with one parse.
  addListener.call(doc, "shellkit:answer", function (event) {
    var text = event.detail;
    if (typeof text !== "string") return;
    var answer;
    try {
      answer = parse(text);
    } catch (e) {
      return;
    }
    if (!answer) return;
    var id = answer[0];
    var call = typeof id === "number" ? calls[id] : undefined;
    if (!call) return;
    delete calls[id];
    if (answer[1] === true) call.resolve(answer[2]);
    else call.reject(answer[2]);
  });

  function toBytes(args) {
    if (args instanceof ArrayBufferCtor) return new U8(args);
    if (isView(args)) return new U8(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }

  // Raw bytes travel as base64 text marked as bytes.
  function base64(bytes) {
    if (toBase64) return toBase64.call(bytes);
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoaFn(text);
  }

  var lastName = null;
  var lastQuoted = "";
  function invoke(cmd, args) {
    var id, text;
    try {
      var name = StringCtor(cmd);
      // A lone surrogate cannot travel; no command has one in its name anyway.
      if (toWellFormed) name = toWellFormed.call(name);
      var bytes = toBytes(args);
      id = nextId++;
      // Pages call the same few commands over and over.
      if (name !== lastName) {
        lastName = name;
        lastQuoted = stringify(name);
      }
      var head = id + (bytes ? " b " : " j ") + lastQuoted + "\n";
      if (bytes) {
        text = head + base64(bytes);
      } else {
        var json = stringify(args === undefined ? {} : args);
        text = head + (json === undefined ? "" : json);
      }
    } catch (e) {
      return PromiseCtor.reject(StringCtor(e && e.message ? e.message : e));
    }
    return new PromiseCtor(function (resolve, reject) {
      calls[id] = { resolve: resolve, reject: reject };
      send(text);
    });
  }

  var listeners = Object.create(null);
  var nextListener = 1;

  function deliver(name, payloadText) {
    var set = listeners[name];
    if (!set) return;
    var payload = parse(payloadText);
    Object.keys(set).forEach(function (id) {
      try {
        set[id]({ event: name, id: Number(id), payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  function listen(name, handler) {
    var id = nextListener++;
    return invoke("plugin:event|listen", { event: name, handler: id }).then(function () {
      (listeners[name] || (listeners[name] = Object.create(null)))[id] = handler;
      return function unlisten() {
        var set = listeners[name];
        if (set) delete set[id];
        return invoke("plugin:event|unlisten", { event: name, eventId: id });
      };
    });
  }

  function emit(name, payload) {
    return invoke("plugin:event|emit", { event: name, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, name, payload) {
    return invoke("plugin:event|emit_to", { target: target, event: name, payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, "__SHELLKIT_INTERNALS__", {
    value: Object.freeze({ invoke: invoke, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "__SHELLKIT__", {
    value: Object.freeze({
      invoke: invoke,
      event: Object.freeze({ listen: listen, emit: emit, emitTo: emitTo })
    }),
    writable: false, configurable: false, enumerable: false
  });

  dispatch.call(doc, new Custom("shellkit:hello"));
})();
