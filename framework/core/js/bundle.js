// The framework's page API. It runs at document start in the top frame, before any
// script of the page, and keeps the invoke key in its own closure.
(function () {
  "use strict";
  if (window.__SHELLKIT__) return;

  var KEY = "__SHELLKIT_INVOKE_KEY__";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.shellkit;
  if (!channel) return;
  // Bound now, so a page that later replaces postMessage cannot see the key.
  var post = channel.postMessage.bind(channel);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;

  function toBytes(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }

  function invoke(cmd, args) {
    var message;
    try {
      var name = String(cmd);
      var bytes = toBytes(args);
      // Built as literals only: assigning to a fresh object could run a setter that the
      // page put on Object.prototype, and that setter would see the key.
      message = bytes ? { key: KEY, cmd: name, bytes: bytes }
                      : { key: KEY, cmd: name, args: stringify(args === undefined ? {} : args) };
    } catch (e) {
      return PromiseCtor.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then(function (text) {
      var answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  var listeners = Object.create(null);
  var nextId = 1;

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
    var id = nextId++;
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
})();
