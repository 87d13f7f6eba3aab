// Runs the joined page script in node's vm against a small fake window, the way the
// shell's web view runs it: once per page load, before the page's own scripts.
"use strict";
const fs = require("node:fs");
const vm = require("node:vm");

const SCRIPT_PATH = process.env.PAGE_SCRIPT_JS;
const DOMAIN = process.env.VARLO_DOMAIN;
if (!SCRIPT_PATH || !DOMAIN) throw new Error("PAGE_SCRIPT_JS and VARLO_DOMAIN must be set");
const SCRIPT = fs.readFileSync(SCRIPT_PATH, "utf8");

// Values made inside the vm have the vm's prototypes; compare them as plain data.
function plain(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

class FakeStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.map.set(key, String(value));
  }
}

// A shell page API whose commands answer from `handlers` (name -> function(args)
// returning a value or a promise). Every call is recorded.
function fakeApi(handlers = {}) {
  const calls = [];
  return {
    calls,
    invoke(cmd, args) {
      calls.push({ cmd, args: plain(args) });
      const handler = handlers[cmd];
      if (!handler) return Promise.resolve(null);
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
}

// options: href, panelUrl, referrer, api (object with invoke) or null, internals,
// storage (FakeStorage), storageThrows, top ("self" or another object), clock
// ({now}), fetch, Uint8Array (the page's typed array class), window (an existing page
// window to load into again).
function loadPage(options = {}) {
  let win = options.window;
  if (!win) {
    const url = new URL(options.href || "https://app.example.test/app/dutyforms");
    const listeners = [];
    const posted = [];
    const navigations = [];
    const storage = options.storage || new FakeStorage();
    win = {
      URL,
      URLSearchParams,
      AbortController,
      btoa,
      console,
      Map,
      Uint8Array: options.Uint8Array || Uint8Array,
      setTimeout,
      location: {
        href: url.href,
        origin: options.origin || url.origin,
        pathname: url.pathname,
        replace(target) {
          navigations.push(String(target));
        },
      },
      document: { referrer: options.referrer || "" },
      addEventListener(type, listener) {
        listeners.push({ type, listener });
      },
      postMessage(data, targetOrigin) {
        posted.push({ data: plain(data), targetOrigin });
      },
    };
    Object.defineProperty(win, "sessionStorage", {
      get() {
        if (options.storageThrows) throw new Error("SecurityError: storage is not available");
        return storage;
      },
    });
    if (options.clock) win.Date = { now: () => options.clock.now };
    if (options.fetch) win.fetch = options.fetch;
    if (options.api !== null) win.__SHELLKIT__ = options.api || fakeApi();
    if (options.internals) win.__SHELLKIT_INTERNALS__ = options.internals;
    if (options.panelUrl !== undefined) win.__VL_PANEL_URL = options.panelUrl;
    win.window = win;
    win.self = win;
    win.top = options.top && options.top !== "self" ? options.top : win;
    vm.createContext(win);
    // Inside the context `window` is the context's global, not this object.
    const global = vm.runInContext("globalThis", win);
    win.__test = { listeners, posted, navigations, storage, global };
  }
  vm.runInContext(SCRIPT, win);
  return win;
}

// Delivers a message event to the page's listeners, as the browser would. A source
// of `win` stands for the page's own window.
function dispatch(win, event) {
  if (event.source === win) event = { ...event, source: win.__test.global };
  for (const { type, listener } of win.__test.listeners) {
    if (type === "message") listener(event);
  }
}

// Lets pending promise callbacks and timers run.
function settle(rounds = 20) {
  let chain = Promise.resolve();
  for (let i = 0; i < rounds; i++) chain = chain.then(() => new Promise((resolve) => setImmediate(resolve)));
  return chain;
}

async function waitFor(predicate, what) {
  for (let i = 0; i < 2000; i++) {
    if (predicate()) return;
    await new Promise((resolve) => setImmediate(resolve));
  }
  throw new Error("timed out waiting for " + what);
}

// A promise with its resolve and reject at hand.
function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

module.exports = { DOMAIN, SCRIPT, FakeStorage, fakeApi, loadPage, dispatch, settle, waitFor, deferred, plain };
