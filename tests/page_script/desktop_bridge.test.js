// Desktop bridge: trusted origins, the speech messages and the one-time probe.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { DOMAIN, SCRIPT, fakeApi, loadPage, dispatch, settle, deferred } = require("./harness");

const PAGE = "https://app.example.test/app/dutyforms";
const PAGE_ORIGIN = "https://app.example.test";

function speechPage(handlers = { tts_available: () => true }, options = {}) {
  const api = fakeApi(handlers);
  const win = loadPage({ href: PAGE, api, ...options });
  return { win, api };
}

function names(api) {
  return api.calls.map((call) => call.cmd);
}

test("the script is the three parts in order, the guard set off by one empty line, ending in a line feed", () => {
  assert.ok(SCRIPT.endsWith("\n") && !SCRIPT.endsWith("\n\n"));
  const guard = SCRIPT.indexOf("// Launcher guard");
  const install = SCRIPT.indexOf("// Install bridge");
  assert.ok(SCRIPT.startsWith("// Desktop bridge"));
  assert.ok(guard > 0 && install > guard);
  assert.ok(SCRIPT.slice(0, guard).endsWith("})();\n\n"));
  assert.ok(!SCRIPT.slice(0, guard).endsWith("\n\n\n"));
  assert.ok(SCRIPT.slice(0, install).endsWith("})();\n"));
  assert.ok(!SCRIPT.slice(0, install).endsWith("\n\n"));
  assert.ok(SCRIPT.includes("var DOMAIN = " + JSON.stringify(DOMAIN) + ";"));
  assert.ok(!SCRIPT.includes("__VARLO_DOMAIN__"));
});

test("installs once per page and sets its flags", () => {
  const { win } = speechPage();
  assert.equal(win.__VARLO_DESKTOP_BRIDGE_INSTALLED__, true);
  assert.equal(win.__VARLO_DESKTOP__, true);
  loadPage({ window: win });
  assert.equal(win.__test.listeners.filter((l) => l.type === "message").length, 1);
});

test("installing starts no probe", async () => {
  const { api } = speechPage();
  await settle();
  assert.deepEqual(api.calls, []);
});

test("trusted origins: the page's own, the platform's domain and its subdomains, localhost", async () => {
  const cases = [
    [PAGE_ORIGIN, true],
    ["https://" + DOMAIN, true],
    ["https://cdn." + DOMAIN, true],
    ["http://a.b." + DOMAIN + ":8080", true],
    ["http://localhost:3000", true],
    ["ws://localhost", true],
    ["https://127.0.0.1:9443", true],
    ["https://evil" + DOMAIN, false],
    ["https://" + DOMAIN + ".evil.example", false],
    ["https://other.example", false],
    ["https://127.0.0.2", false],
    ["null", false],
    ["not a url", false],
    ["", false],
  ];
  for (const [origin, trusted] of cases) {
    const { win } = speechPage();
    const source = { got: [], postMessage(data, target) { this.got.push([data.type, target]); } };
    dispatch(win, { data: { type: "varlo.tts.ping" }, origin, source });
    await settle();
    assert.deepEqual(source.got, trusted ? [["varlo.tts.pong", origin]] : [], origin);
  }
});

test("a pong goes to the top window when the event has no source, and to '*' for an opaque origin", async () => {
  const { win } = speechPage(undefined, { origin: "null" });
  dispatch(win, { data: { type: "varlo.tts.ping" }, origin: "null", source: null });
  await settle();
  assert.deepEqual(win.__test.posted, [{ data: { type: "varlo.tts.pong" }, targetOrigin: "*" }]);
});

test("a failing post of the pong is ignored", async () => {
  const { win } = speechPage();
  const source = { postMessage() { throw new Error("gone"); } };
  dispatch(win, { data: { type: "varlo.tts.ping" }, origin: PAGE_ORIGIN, source });
  await settle();
});

test("messages that are not speech messages are ignored", async () => {
  const { win, api } = speechPage();
  for (const data of [undefined, null, 5, "varlo.tts.ping", { type: 7 }, { type: "other.ping" }, { type: "varlo.tts.pong" },
                      { type: "varlo.tts.unknown" }, { type: "VARLO.TTS.PING" }]) {
    dispatch(win, { data, origin: PAGE_ORIGIN, source: win });
  }
  await settle();
  assert.deepEqual(api.calls, []);
  assert.deepEqual(win.__test.posted, []);
});

test("speak: text cut to at most 400 code units at a character boundary, then trimmed; lang and rate defaults", async () => {
  const long = "x".repeat(399) + "  yz";
  const cases = [
    // [message fields, expected tts_speak args or null for no call]
    [{ text: "  hello  " }, { text: "hello", lang: "fa-IR", rate: 1 }],
    [{ text: "a".repeat(450) }, { text: "a".repeat(400), lang: "fa-IR", rate: 1 }],
    [{ text: long }, { text: "x".repeat(399), lang: "fa-IR", rate: 1 }],
    // The cut never splits a surrogate pair: an emoji across unit 400 stays out whole.
    [{ text: "a".repeat(399) + "\u{1F600}b" }, { text: "a".repeat(399), lang: "fa-IR", rate: 1 }],
    [{ text: "a".repeat(398) + "\u{1F600}b" }, { text: "a".repeat(398) + "\u{1F600}", lang: "fa-IR", rate: 1 }],
    [{ text: "\u{1F600}".repeat(250) }, { text: "\u{1F600}".repeat(200), lang: "fa-IR", rate: 1 }],
    [{ text: "hi", lang: "en-US", rate: 2 }, { text: "hi", lang: "en-US", rate: 2 }],
    [{ text: "hi", lang: "", rate: 0.5 }, { text: "hi", lang: "", rate: 0.5 }],
    [{ text: "hi", lang: 5, rate: 0 }, { text: "hi", lang: "fa-IR", rate: 1 }],
    [{ text: "hi", rate: -1 }, { text: "hi", lang: "fa-IR", rate: 1 }],
    [{ text: "hi", rate: 2.01 }, { text: "hi", lang: "fa-IR", rate: 1 }],
    [{ text: "hi", rate: "1.5" }, { text: "hi", lang: "fa-IR", rate: 1 }],
    [{ text: "hi", rate: NaN }, { text: "hi", lang: "fa-IR", rate: 1 }],
    [{ text: "hi", rate: Infinity }, { text: "hi", lang: "fa-IR", rate: 1 }],
    [{ text: "\u00a0\n\t hi \u2003" }, { text: "hi", lang: "fa-IR", rate: 1 }],
    [{ text: " ".repeat(400) + "late" }, null],
    [{ text: "   " }, null],
    [{ text: 42 }, null],
    [{}, null],
  ];
  for (const [fields, expected] of cases) {
    const { win, api } = speechPage();
    dispatch(win, { data: { type: "varlo.tts.speak", ...fields }, origin: PAGE_ORIGIN, source: win });
    await settle();
    const label = JSON.stringify(fields);
    if (expected === null) {
      assert.deepEqual(api.calls, [], label + " must start no probe");
    } else {
      assert.deepEqual(api.calls, [{ cmd: "tts_available", args: {} }, { cmd: "tts_speak", args: expected }], label);
    }
  }
});

test("the probe runs once per document and its answer is kept", async () => {
  const { win, api } = speechPage();
  const speak = { data: { type: "varlo.tts.speak", text: "one" }, origin: PAGE_ORIGIN, source: win };
  dispatch(win, speak);
  await settle();
  dispatch(win, speak);
  await settle();
  dispatch(win, { data: { type: "varlo.tts.stop" }, origin: PAGE_ORIGIN, source: win });
  assert.deepEqual(names(api), ["tts_available", "tts_speak", "tts_speak", "tts_stop"]);
  assert.deepEqual(api.calls[3].args, {});
});

test("a stop before the probe said yes calls nothing", async () => {
  const probe = deferred();
  const { win, api } = speechPage({ tts_available: () => probe.promise });
  dispatch(win, { data: { type: "varlo.tts.stop" }, origin: PAGE_ORIGIN, source: win });
  dispatch(win, { data: { type: "varlo.tts.ping" }, origin: PAGE_ORIGIN, source: win });
  dispatch(win, { data: { type: "varlo.tts.stop" }, origin: PAGE_ORIGIN, source: win });
  await settle();
  assert.deepEqual(names(api), ["tts_available"]);
  probe.resolve(true);
  await settle();
  dispatch(win, { data: { type: "varlo.tts.stop" }, origin: PAGE_ORIGIN, source: win });
  await settle();
  assert.deepEqual(names(api), ["tts_available", "tts_stop"]);
});

test("ping and speak back to back: the speak is told no at once, the ping is answered later", async () => {
  const probe = deferred();
  const { win, api } = speechPage({ tts_available: () => probe.promise });
  const source = { got: [], postMessage(data, target) { this.got.push([data.type, target]); } };
  dispatch(win, { data: { type: "varlo.tts.ping" }, origin: PAGE_ORIGIN, source });
  dispatch(win, { data: { type: "varlo.tts.speak", text: "dropped" }, origin: PAGE_ORIGIN, source });
  await settle();
  assert.deepEqual(source.got, []);
  probe.resolve(true);
  await settle();
  assert.deepEqual(source.got, [["varlo.tts.pong", PAGE_ORIGIN]]);
  assert.deepEqual(names(api), ["tts_available"]);
});

test("without native speech nothing is spoken and pings stay unanswered", async () => {
  const variants = [
    ["answers false", { api: fakeApi({ tts_available: () => false }) }],
    ["refused", { api: fakeApi({ tts_available: () => Promise.reject("Command tts_available not allowed by ACL") }) }],
    ["throws at once", { api: { calls: [], invoke() { throw new Error("broken"); } } }],
    ["answers no promise", { api: { calls: [], invoke() { return true; } } }],
    ["no page API", { api: null }],
  ];
  for (const [label, options] of variants) {
    const win = loadPage({ href: PAGE, ...options });
    const source = { got: [], postMessage(data) { this.got.push(data.type); } };
    for (const type of ["varlo.tts.ping", "varlo.tts.speak", "varlo.tts.stop", "varlo.tts.ping"]) {
      dispatch(win, { data: { type, text: "hi" }, origin: PAGE_ORIGIN, source });
      await settle();
    }
    assert.deepEqual(source.got, [], label);
    if (options.api && options.api.calls.length) {
      assert.deepEqual(options.api.calls.map((c) => c.cmd), ["tts_available"], label);
    }
  }
});

test("a failing speak changes nothing", async () => {
  const { win, api } = speechPage({ tts_available: () => true, tts_speak: () => Promise.reject("spd-say failed") });
  const source = { got: [], postMessage(data) { this.got.push(data.type); } };
  dispatch(win, { data: { type: "varlo.tts.speak", text: "a" }, origin: PAGE_ORIGIN, source });
  await settle();
  dispatch(win, { data: { type: "varlo.tts.ping" }, origin: PAGE_ORIGIN, source });
  await settle();
  assert.deepEqual(names(api), ["tts_available", "tts_speak"]);
  assert.deepEqual(source.got, ["varlo.tts.pong"]);
});
