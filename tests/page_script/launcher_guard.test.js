// Launcher guard: the decision function over a table of addresses, and the limits on
// how often it brings a window back.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { FakeStorage, loadPage } = require("./harness");

const ORIGIN = "https://app.example.test";
const START = ORIGIN + "/app/dutyforms?standalone=1&sv=1.1.0.11";
const BOUNCE_KEY = "varlo.scope.bounce";

function scopeTarget() {
  // The decision function is exported on every page, also in frames.
  return loadPage({ href: "https://elsewhere.example/", top: {} }).__vlScopeTarget;
}

test("scopeTarget over start, here and referrer", () => {
  const target = scopeTarget();
  const cases = [
    // [start, here, referrer, expected]
    [START, START, "", ""],
    [START, ORIGIN + "/app/dutyforms", "", ""],
    [START, ORIGIN + "/app/dutyforms/forms/7?x=1", "", ""],
    [START, ORIGIN + "/", "", START],
    [START, ORIGIN, "", START],
    [START, ORIGIN + "/index.html", "", START],
    [START, ORIGIN + "/index.htm", "", START],
    [START, ORIGIN + "/home", "", START],
    [START, ORIGIN + "/?tab=apps#top", "", START],
    [START, ORIGIN + "/#next=1", "", START],
    // Launcher entry paths match exactly, never by prefix.
    [START, ORIGIN + "/home/", "", ""],
    [START, ORIGIN + "/homepage", "", ""],
    [START, ORIGIN + "/index.html/x", "", ""],
    [START, ORIGIN + "/Home", "", ""],
    // A longer panel name with the same beginning is not the own panel.
    [START, ORIGIN + "/app/dutyformsx", "", ""],
    [START, ORIGIN + "/app/dutyformsx", ORIGIN + "/", START],
    // Sign-in and hand-off routes are left alone, whatever the value.
    ...["auth", "next", "redirect", "share", "varlo_sso", "signin", "login", "ticket"].map((key) => [
      START, ORIGIN + "/?" + key + "=/app/x", "", ""]),
    [START, ORIGIN + "/?next", "", ""],
    [START, ORIGIN + "/?a=1&ticket=", "", ""],
    [START, ORIGIN + "/?Next=1", "", START],
    [START, ORIGIN + "/?nexts=1", "", START],
    // Other origins: host, port and scheme.
    [START, "https://other.example/", "", ""],
    [START, "https://app.example.test:8443/", "", ""],
    [START, "http://app.example.test/", "", ""],
    ["https://app.example.test:8443/app/dutyforms", "https://app.example.test:8443/", "", "https://app.example.test:8443/app/dutyforms"],
    ["https://app.example.test:8443/app/dutyforms", "https://app.example.test/", "", ""],
    [START, "https://app.example.test:443/", "", START],
    // Other pages return only when they came from a launcher page of the same origin.
    [START, ORIGIN + "/app/other", "", ""],
    [START, ORIGIN + "/app/other", ORIGIN + "/", START],
    [START, ORIGIN + "/app/other", ORIGIN + "/home?x=1", START],
    [START, ORIGIN + "/app/other", ORIGIN + "/app/list", ""],
    [START, ORIGIN + "/app/other", "https://other.example/", ""],
    [START, ORIGIN + "/app/other", "not a url", ""],
    // Start addresses that are never guarded.
    [ORIGIN + "/app/browser?x=1", ORIGIN + "/", "", ""],
    [ORIGIN + "/app/browser/tab", ORIGIN + "/", "", ""],
    [ORIGIN + "/app/browsers", ORIGIN + "/", "", ORIGIN + "/app/browsers"],
    [ORIGIN + "/dashboard", ORIGIN + "/", "", ""],
    [ORIGIN + "/app/", ORIGIN + "/", "", ""],
    [ORIGIN + "/app//dutyforms", ORIGIN + "/", "", ""],
    [ORIGIN + "/x/app/dutyforms", ORIGIN + "/", "", ""],
    // Unparsable texts, and the start written back as the URL parser writes it.
    ["not a url", ORIGIN + "/", "", ""],
    [START, "::", "", ""],
    ["HTTPS://APP.EXAMPLE.TEST/app/dutyforms", ORIGIN + "/", "", ORIGIN + "/app/dutyforms"],
  ];
  for (const [start, here, referrer, expected] of cases) {
    assert.equal(target(start, here, referrer), expected, JSON.stringify([start, here, referrer]));
  }
});

// One page load of a window at `href` whose start address is START.
function visit(href, options = {}) {
  return loadPage({ href, panelUrl: START, api: null, ...options });
}

test("a launcher page in the top window is replaced by the start address", () => {
  const clock = { now: 1_000_000 };
  const win = visit(ORIGIN + "/", { clock });
  assert.equal(win.__VL_SCOPE_GUARD__, true);
  assert.equal(typeof win.__vlScopeTarget, "function");
  assert.deepEqual(win.__test.navigations, [START]);
  assert.deepEqual(JSON.parse(win.__test.storage.getItem(BOUNCE_KEY)), { n: 1, t: 1_000_000 });
});

test("the guard acts only in the top window, with a start address, once per page", () => {
  assert.deepEqual(visit(ORIGIN + "/", { top: {} }).__test.navigations, []);
  for (const panelUrl of [undefined, "", 42]) {
    assert.deepEqual(loadPage({ href: ORIGIN + "/", panelUrl, api: null }).__test.navigations, [], String(panelUrl));
  }
  const win = visit(ORIGIN + "/app/dutyforms");
  win.location.href = ORIGIN + "/";
  loadPage({ window: win });
  assert.deepEqual(win.__test.navigations, []);
});

test("the referrer counts when the page came from the launcher", () => {
  assert.deepEqual(visit(ORIGIN + "/app/other", { referrer: ORIGIN + "/index.html" }).__test.navigations, [START]);
  assert.deepEqual(visit(ORIGIN + "/app/other", { referrer: "" }).__test.navigations, []);
});

test("at most three returns within 15 seconds", () => {
  const storage = new FakeStorage();
  const clock = { now: 5_000_000 };
  const navigations = [];
  for (let i = 0; i < 5; i++) {
    navigations.push(visit(ORIGIN + "/", { storage, clock }).__test.navigations.length);
    clock.now += 4000;
  }
  assert.deepEqual(navigations, [1, 1, 1, 0, 0]);
  assert.equal(JSON.parse(storage.getItem(BOUNCE_KEY)).n, 3);
});

test("the stored record: stale, fractional and malformed values", () => {
  const now = 9_000_000;
  const cases = [
    // [stored value, returns, stored n afterwards]
    [JSON.stringify({ n: 3, t: now - 15000 }), true, 1],
    [JSON.stringify({ n: 3, t: now - 14999 }), false, 3],
    [JSON.stringify({ n: 2.9, t: now }), true, 3],
    [JSON.stringify({ n: -4, t: now }), true, -3],
    [JSON.stringify({ n: "3", t: now }), true, 1],
    [JSON.stringify({ n: 3 }), true, 1],
    [JSON.stringify([3, now]), true, 1],
    ["null", true, 1],
    ["7", true, 1],
    ["", true, 1],
  ];
  for (const [stored, returns, after] of cases) {
    const storage = new FakeStorage({ [BOUNCE_KEY]: stored });
    const win = visit(ORIGIN + "/", { storage, clock: { now } });
    assert.deepEqual(win.__test.navigations, returns ? [START] : [], stored);
    assert.equal(JSON.parse(storage.getItem(BOUNCE_KEY)).n, after, stored);
  }
});

test("without usable session storage the count travels in the address as vlb", () => {
  const cases = [
    // [here, options, expected navigations]
    [ORIGIN + "/", { storage: new FakeStorage({ [BOUNCE_KEY]: "{not json" }) }, [START + "&vlb=1"]],
    [ORIGIN + "/", { storageThrows: true }, [START + "&vlb=1"]],
    [ORIGIN + "/?vlb=1", { storageThrows: true }, [START + "&vlb=2"]],
    [ORIGIN + "/?x=1&vlb=0", { storageThrows: true }, [START + "&vlb=1"]],
    [ORIGIN + "/?vlb=2", { storageThrows: true }, []],
    [ORIGIN + "/?vlb=17", { storageThrows: true }, []],
    [ORIGIN + "/?vlb=&vlb=2", { storageThrows: true }, []],
    [ORIGIN + "/?xvlb=5", { storageThrows: true }, [START + "&vlb=1"]],
    [ORIGIN + "/?vlb=abc", { storageThrows: true }, [START + "&vlb=1"]],
  ];
  for (const [here, options, expected] of cases) {
    assert.deepEqual(visit(here, options).__test.navigations, expected, here + " " + JSON.stringify(options));
  }
  // A start address that already carries vlb has it replaced, not repeated.
  const win = loadPage({ href: ORIGIN + "/?vlb=1", panelUrl: ORIGIN + "/app/dutyforms?vlb=9&a=b c", api: null,
                         storageThrows: true });
  assert.deepEqual(win.__test.navigations, [ORIGIN + "/app/dutyforms?vlb=2&a=b+c"]);
});

test("a failing navigation leaves the page as it is", () => {
  const win = visit(ORIGIN + "/");
  win.location.replace = () => {
    throw new Error("navigation refused");
  };
  win.__VL_SCOPE_GUARD__ = false; // the guard runs again, as in a fresh document
  assert.doesNotThrow(() => loadPage({ window: win }));
});
