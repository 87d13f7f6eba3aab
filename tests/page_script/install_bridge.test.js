// Install bridge: which pages get it, the address rule, file names, the pieces sent to
// the shell, progress and states, cancelling and the size check.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { DOMAIN, fakeApi, loadPage, dispatch, settle, waitFor, deferred } = require("./harness");

const CATALOGUE = "https://www." + DOMAIN + "/app/dorvan-desktop";
const CATALOGUE_ORIGIN = new URL(CATALOGUE).origin;
const MiB = 1 << 20;

function bytes(length, seed = 7) {
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) out[i] = (i * 31 + seed) & 0xff;
  return out;
}

function split(data, size) {
  const out = [];
  for (let i = 0; i < data.length; i += size) out.push(data.subarray(i, i + size));
  return out;
}

// A fetch answer whose body is read as `chunks`. `beforeRead` runs before each read
// (to move a fake clock); a read waits for `gate(i)` when given.
function fakeFetch({ status = 200, length, chunks = [], beforeRead, gate, ignoreAbort = false, noBody = false } = {}) {
  const requests = [];
  const fetch = (url, init = {}) => {
    requests.push({ url, credentials: init.credentials, signal: init.signal });
    const headers = new Map();
    if (length !== undefined) headers.set("content-length", String(length));
    let index = 0;
    const reader = {
      async read() {
        if (beforeRead) beforeRead(index);
        if (gate) await gate(index, init.signal);
        if (init.signal && init.signal.aborted && !ignoreAbort) {
          throw new DOMException("The operation was aborted.", "AbortError");
        }
        if (index >= chunks.length) return { done: true, value: undefined };
        return { done: false, value: chunks[index++] };
      },
    };
    return Promise.resolve({
      ok: status >= 200 && status <= 299,
      status,
      headers: { get: (name) => (headers.has(name.toLowerCase()) ? headers.get(name.toLowerCase()) : null) },
      body: noBody ? null : { getReader: () => reader },
    });
  };
  return { fetch, requests };
}

// The shell's side: records every piece and answers the install.
function dorvanShell(overrides = {}) {
  const pieces = [];
  const api = fakeApi({
    varlo_dorvan_begin: () => null,
    varlo_dorvan_chunk: (args) => {
      pieces.push(Buffer.from(args.data, "base64"));
      return null;
    },
    varlo_dorvan_install: () => ({ exit: 0, path: "/home/u/Applications/Tool.AppImage" }),
    varlo_dorvan_installed: () => [{ name: "Tool", path: "/home/u/Applications/Tool.AppImage" }],
    ...overrides,
  });
  return { api, pieces };
}

function catalogue({ href = CATALOGUE, shell = dorvanShell(), fetch = fakeFetch(), clock } = {}) {
  const win = loadPage({ href, api: shell.api, fetch: fetch.fetch, clock });
  const replies = () => win.__test.posted.filter((p) => p.data && p.data.varloDorvanReply === 1).map((p) => p.data);
  const request = (fields) => dispatch(win, { data: { varloDorvan: 1, ...fields }, source: win, origin: CATALOGUE_ORIGIN });
  return { win, shell, fetch, replies, request };
}

function states(page, key) {
  return page.replies().filter((r) => r.op === "state" && r.key === key);
}

async function finished(page, key) {
  await waitFor(() => states(page, key).some((r) => ["installed", "failed", "cancelled"].includes(r.state)), key);
  const all = states(page, key);
  return all[all.length - 1];
}

function commands(page) {
  return page.shell.api.calls.map((c) => c.cmd);
}

test("the bridge runs only on catalogue pages with a page API", () => {
  const cases = [
    [CATALOGUE, {}, true],
    [CATALOGUE + "/", {}, true],
    [CATALOGUE + "/item/7?x=1", {}, true],
    ["https://www." + DOMAIN + "/app/dorvan-desktopx", {}, false],
    ["https://www." + DOMAIN + "/app/other", {}, false],
    ["https://www." + DOMAIN + "/", {}, false],
    [CATALOGUE, { api: null }, false],
    [CATALOGUE, { api: null, internals: fakeApi() }, true],
  ];
  for (const [href, options, active] of cases) {
    const win = loadPage({ href, ...options });
    const hellos = win.__test.posted.filter((p) => p.data.varloDorvanReply === 1);
    const listeners = win.__test.listeners.length;
    // The desktop bridge adds one listener on every page.
    assert.equal(listeners, active ? 2 : 1, href);
    assert.deepEqual(hellos, active ? [{ data: { varloDorvanReply: 1, op: "hello", ok: true }, targetOrigin: new URL(href).origin }] : [], href);
  }
});

test("replies start with varloDorvanReply and go to the page's own origin", async () => {
  const page = catalogue();
  page.request({ op: "hello" });
  page.request({ op: "installed", id: 3 });
  await settle();
  const posted = page.win.__test.posted;
  assert.equal(posted.length, 3);
  for (const { data, targetOrigin } of posted) {
    assert.equal(Object.keys(data)[0], "varloDorvanReply");
    assert.equal(Object.keys(data)[1], "op");
    assert.equal(targetOrigin, CATALOGUE_ORIGIN);
  }
  assert.deepEqual(posted[2].data, {
    varloDorvanReply: 1, op: "installed", id: 3, apps: [{ name: "Tool", path: "/home/u/Applications/Tool.AppImage" }],
  });
});

test("requests not marked with the number 1, or from a frame, are ignored", async () => {
  const page = catalogue();
  const before = page.replies().length;
  for (const marker of ["1", true, 2, undefined]) {
    dispatch(page.win, { data: { varloDorvan: marker, op: "hello" }, source: page.win, origin: CATALOGUE_ORIGIN });
  }
  dispatch(page.win, { data: { varloDorvan: 1, op: "hello" }, source: {}, origin: CATALOGUE_ORIGIN });
  dispatch(page.win, { data: { varloDorvan: 1, op: "hello" }, source: null, origin: CATALOGUE_ORIGIN });
  dispatch(page.win, { data: null, source: page.win, origin: CATALOGUE_ORIGIN });
  page.request({ op: "unknown" });
  page.request({ op: "cancel", key: "no-such-job" });
  await settle();
  assert.equal(page.replies().length, before);
  assert.deepEqual(page.shell.api.calls, []);
});

test("installed and launch answers", async () => {
  const cases = [
    [{ varlo_dorvan_installed: () => null }, { op: "installed", id: "a" }, { op: "installed", id: "a", apps: [] }],
    [{ varlo_dorvan_installed: () => Promise.reject("Command varlo_dorvan_installed not allowed by ACL") },
     { op: "installed", id: 1 }, { op: "installed", id: 1, apps: [] }],
    [{}, { op: "launch", id: 4, path: "/opt/varlo-tool" }, { op: "launched", id: 4 }],
    [{ varlo_dorvan_launch: () => Promise.reject("not a Varlo program") }, { op: "launch", id: 5, path: "/bin/sh" },
     { op: "launched", id: 5, error: "not a Varlo program" }],
  ];
  for (const [overrides, request, expected] of cases) {
    const page = catalogue({ shell: dorvanShell(overrides) });
    page.request(request);
    await settle();
    assert.deepEqual(page.replies().slice(1), [{ varloDorvanReply: 1, ...expected }], JSON.stringify(request));
  }
  // The launch path goes as text, the empty text when missing.
  const page = catalogue();
  page.request({ op: "launch", id: 1 });
  page.request({ op: "launch", id: 2, path: 12 });
  await settle();
  assert.deepEqual(page.shell.api.calls.map((c) => c.args), [{ path: "" }, { path: "12" }]);
});

test("the address rule: https on the platform's domain, '/' right after it", async () => {
  const cases = [
    ["https://cdn." + DOMAIN + "/pkg/tool.deb", "https://cdn." + DOMAIN + "/pkg/tool.deb"],
    ["https://cdn." + DOMAIN + ":443/pkg/tool.deb", "https://cdn." + DOMAIN + "/pkg/tool.deb"],
    ["https://" + DOMAIN + "/x.deb", "https://" + DOMAIN + "/x.deb"],
    ["https://" + DOMAIN, "https://" + DOMAIN + "/"],
    ["HTTPS://A-1.B." + DOMAIN.toUpperCase() + "/x.deb", "https://a-1.b." + DOMAIN + "/x.deb"],
    ["/files/tool.AppImage", CATALOGUE_ORIGIN + "/files/tool.AppImage"],
    ["tool.deb", "https://www." + DOMAIN + "/app/tool.deb"],
    ["https://cdn." + DOMAIN + ":8443/pkg/tool.deb", null],
    ["http://cdn." + DOMAIN + "/pkg/tool.deb", null],
    ["https://user@cdn." + DOMAIN + "/pkg/tool.deb", null],
    ["https://user:pw@" + DOMAIN + "/pkg/tool.deb", null],
    ["https://evil.example/pkg/tool.deb", null],
    ["https://evil" + DOMAIN + "/pkg/tool.deb", null],
    ["https://" + DOMAIN + ".evil.example/pkg/tool.deb", null],
    ["https://evil.example/" + DOMAIN + "/tool.deb", null],
    ["ftp://" + DOMAIN + "/tool.deb", null],
  ];
  for (const [url, fetched] of cases) {
    const fetch = fakeFetch({ chunks: [bytes(10)], length: 10 });
    const page = catalogue({ fetch });
    page.request({ op: "install", key: "k", url });
    const last = await finished(page, "k");
    if (fetched === null) {
      assert.deepEqual(states(page, "k"), [{ varloDorvanReply: 1, op: "state", key: "k", state: "failed", reason: "not a Varlo address" }], url);
      assert.deepEqual(fetch.requests, [], url);
      assert.deepEqual(page.shell.api.calls, [], url);
    } else {
      assert.equal(last.state, "installed", url);
      assert.equal(fetch.requests[0].url, fetched, url);
      assert.equal(fetch.requests[0].credentials, "include");
      assert.ok(fetch.requests[0].signal, "the download can be aborted");
    }
  }
});

test("file names: the last path segment, percent-decoded, or the key with .exe", async () => {
  const base = "https://cdn." + DOMAIN;
  const cases = [
    [base + "/dl/?id=5", "job-1", "job-1.exe"],
    [base + "/dl/", 7, "7.exe"],
    [base + "/pkg/My%20Tool.deb", "k", "My Tool.deb"],
    [base + "/pkg/tool.deb#rev2", "k", "tool.deb#rev2"],
    [base + "/pkg/tool.AppImage?from=/a/b", "k", "tool.AppImage"],
    [base + "/pkg/%D8%AA%D9%88.deb", "k", "\u062a\u0648.deb"],
  ];
  for (const [url, key, name] of cases) {
    const page = catalogue({ fetch: fakeFetch({ chunks: [bytes(3)], length: 3 }) });
    page.request({ op: "install", key, url });
    await finished(page, key);
    assert.deepEqual(page.shell.api.calls[0], { cmd: "varlo_dorvan_begin", args: { filename: name, total: 3 } }, url);
  }
});

test("a last segment that is not valid percent-encoding fails the request", async () => {
  for (const segment of ["bad%E0%A4%A.deb", "100%.deb", "%zz.AppImage"]) {
    const fetch = fakeFetch({ chunks: [bytes(3)], length: 3 });
    const page = catalogue({ fetch });
    page.request({ op: "install", key: "k", url: "https://cdn." + DOMAIN + "/pkg/" + segment });
    const last = await finished(page, "k");
    assert.equal(last.state, "failed", segment);
    assert.equal(typeof last.reason, "string");
    assert.ok(last.reason.length > 0, segment);
    assert.deepEqual(states(page, "k").map((r) => r.state), ["failed"], segment);
    assert.deepEqual(fetch.requests, [], segment);
    assert.deepEqual(commands(page), ["varlo_dorvan_cancel"], segment);
  }
});

test("pieces of at least 2 MiB, the last one smaller, each the exact bytes", async () => {
  const cases = [
    [5 * MiB, 64 * 1024, [2 * MiB, 2 * MiB, MiB]],
    [4 * MiB, MiB, [2 * MiB, 2 * MiB]],
    // One read that brings everything at once still goes out in 2 MiB pieces, so the
    // shell never holds more than one piece of it.
    [5 * MiB, 5 * MiB, [2 * MiB, 2 * MiB, MiB]],
    [5 * MiB + 3, 700_000, null],
    [100, 100, [100]],
  ];
  for (const [length, readSize, expected] of cases) {
    const data = bytes(length);
    const page = catalogue({ fetch: fakeFetch({ chunks: split(data, readSize), length }) });
    page.request({ op: "install", key: "big", url: "https://cdn." + DOMAIN + "/big.AppImage" });
    assert.equal((await finished(page, "big")).state, "installed");
    const sizes = page.shell.pieces.map((p) => p.length);
    if (expected) assert.deepEqual(sizes, expected, String(length));
    for (const size of sizes.slice(0, -1)) assert.ok(size >= 2 * MiB, String(sizes));
    assert.ok(Buffer.concat(page.shell.pieces).equals(Buffer.from(data)), "pieces join to the download");
  }
});

test("a whole install: states, progress at most every 500 ms, commands in order", async () => {
  const clock = { now: 1_000_000 };
  const data = bytes(10_000);
  const fetch = fakeFetch({ chunks: split(data, 1000), length: 10_000, beforeRead: () => { clock.now += 200; } });
  const page = catalogue({ fetch, clock });
  page.request({ op: "install", key: "k1", url: "https://cdn." + DOMAIN + "/Tool.AppImage", size: 10_000, kind: "appimage" });
  await finished(page, "k1");
  const seen = page.replies().slice(1).map(({ varloDorvanReply, ...rest }) => rest);
  assert.deepEqual(seen, [
    { op: "state", key: "k1", state: "downloading" },
    { op: "progress", key: "k1", received: 3000, total: 10_000, rate: 5000 },
    { op: "progress", key: "k1", received: 6000, total: 10_000, rate: 5000 },
    { op: "progress", key: "k1", received: 9000, total: 10_000, rate: 5000 },
    { op: "progress", key: "k1", received: 10_000, total: 10_000, rate: 0 },
    { op: "state", key: "k1", state: "verifying" },
    { op: "state", key: "k1", state: "installing" },
    { op: "state", key: "k1", state: "installed", path: "/home/u/Applications/Tool.AppImage" },
  ]);
  assert.deepEqual(page.shell.api.calls.map((c) => (c.cmd === "varlo_dorvan_chunk" ? c.cmd : c)), [
    { cmd: "varlo_dorvan_begin", args: { filename: "Tool.AppImage", total: 10_000 } },
    "varlo_dorvan_chunk",
    { cmd: "varlo_dorvan_install", args: { kind: "appimage" } },
  ]);
});

test("the total: Content-Length, else the catalogue's size, else unknown", async () => {
  const cases = [
    // [Content-Length, size, begin total, progress total during, final total]
    [undefined, undefined, null, 0, 600],
    ["0", 0, null, 0, 600],
    ["abc", 600, 600, 600, 600],
    [undefined, 700, 700, 700, 700],
    ["600", 650, 600, 600, 600],
  ];
  for (const [length, size, beginTotal, during, final] of cases) {
    const clock = { now: 0 };
    const fetch = fakeFetch({ chunks: split(bytes(600), 200), length, beforeRead: () => { clock.now += 600; } });
    const page = catalogue({ fetch, clock });
    page.request({ op: "install", key: "t", url: "https://" + DOMAIN + "/a.deb", size });
    assert.equal((await finished(page, "t")).state, "installed", JSON.stringify([length, size]));
    assert.deepEqual(page.shell.api.calls[0].args, { filename: "a.deb", total: beginTotal });
    const progress = page.replies().filter((r) => r.op === "progress");
    assert.ok(progress.length >= 2);
    for (const p of progress.slice(0, -1)) assert.equal(p.total, during);
    assert.deepEqual(progress[progress.length - 1], { varloDorvanReply: 1, op: "progress", key: "t", received: 600, total: final, rate: 0 });
  }
});

test("cancel mid-download ends the request cancelled and empties the slot", async () => {
  for (const ignoreAbort of [false, true]) {
    const release = deferred();
    const fetch = fakeFetch({
      chunks: [bytes(100), bytes(100), bytes(100)],
      length: 300,
      ignoreAbort,
      gate: (index) => (index === 1 ? release.promise : undefined),
    });
    const page = catalogue({ fetch });
    page.request({ op: "install", key: "c", url: "https://cdn." + DOMAIN + "/c.deb" });
    await waitFor(() => fetch.requests.length === 1, "the download");
    await settle();
    page.request({ op: "cancel", key: "c" });
    assert.equal(fetch.requests[0].signal.aborted, true);
    release.resolve();
    const last = await finished(page, "c");
    assert.equal(last.state, "cancelled");
    assert.equal(last.reason, ignoreAbort ? "cancelled" : "The operation was aborted.");
    await settle();
    assert.deepEqual(commands(page), ["varlo_dorvan_begin", "varlo_dorvan_cancel"]);
    // The job is gone: a second cancel changes nothing and is not answered.
    const count = page.replies().length;
    page.request({ op: "cancel", key: "c" });
    await settle();
    assert.equal(page.replies().length, count);
  }
});

test("a cancel while the shell installs does not stop the install", async () => {
  const installing = deferred();
  const page = catalogue({
    fetch: fakeFetch({ chunks: [bytes(5)], length: 5 }),
    shell: dorvanShell({ varlo_dorvan_install: () => installing.promise }),
  });
  page.request({ op: "install", key: "i", url: "https://cdn." + DOMAIN + "/i.deb" });
  await waitFor(() => commands(page).includes("varlo_dorvan_install"), "the install");
  page.request({ op: "cancel", key: "i" });
  installing.resolve({ exit: 0, path: "/usr/bin/i" });
  assert.deepEqual((await finished(page, "i")).path, "/usr/bin/i");
  assert.ok(!commands(page).includes("varlo_dorvan_cancel"));
});

test("the catalogue's size is checked with a tolerance of 4096 bytes", async () => {
  const size = 1_000_000;
  const cases = [
    [size + 4096, "installed"],
    [size - 4096, "installed"],
    [size + 4097, "failed"],
    [size - 4097, "failed"],
  ];
  for (const [length, state] of cases) {
    const data = bytes(length);
    const page = catalogue({ fetch: fakeFetch({ chunks: split(data, 256 * 1024) }) });
    page.request({ op: "install", key: "s", url: "https://cdn." + DOMAIN + "/s.AppImage", size });
    const last = await finished(page, "s");
    assert.equal(last.state, state, String(length));
    // Every piece was sent before the check.
    assert.equal(Buffer.concat(page.shell.pieces).length, length);
    await settle();
    if (state === "failed") {
      assert.equal(last.reason, "size differs from the catalogue");
      assert.ok(!commands(page).includes("varlo_dorvan_install"));
      assert.equal(commands(page).at(-1), "varlo_dorvan_cancel");
    }
  }
});

test("failures end the request failed with their reason and empty the slot", async () => {
  const url = "https://cdn." + DOMAIN + "/f.deb";
  const ok = { chunks: [bytes(10)], length: 10 };
  const cases = [
    ["not found", { ...ok, status: 404 }, {}, "download 404"],
    ["no body", { ...ok, noBody: true }, {}, "download 200"],
    ["begin refused", ok, { varlo_dorvan_begin: () => Promise.reject("Command varlo_dorvan_begin not allowed by ACL") },
     "Command varlo_dorvan_begin not allowed by ACL"],
    ["chunk refused", ok, { varlo_dorvan_chunk: () => Promise.reject("no download in progress") }, "no download in progress"],
    ["install refused", ok, { varlo_dorvan_install: () => Promise.reject("incomplete download") }, "incomplete download"],
    ["kind refused", ok, { varlo_dorvan_begin: () => Promise.reject(new Error("unsupported installer kind")) },
     "unsupported installer kind"],
  ];
  for (const [label, fetchOptions, overrides, reason] of cases) {
    const page = catalogue({ fetch: fakeFetch(fetchOptions), shell: dorvanShell(overrides) });
    page.request({ op: "install", key: "f", url });
    const last = await finished(page, "f");
    assert.deepEqual(last, { varloDorvanReply: 1, op: "state", key: "f", state: "failed", reason }, label);
    await settle();
    assert.equal(commands(page).at(-1), "varlo_dorvan_cancel", label);
  }
});

test("the installer's exit decides installed or failed", async () => {
  const cases = [
    [{ exit: 0, path: "/p" }, { state: "installed", path: "/p" }],
    [{ exit: 0 }, { state: "installed", path: "" }],
    [{ exit: 100 }, { state: "failed", reason: "installer exit 100" }],
    [{ exit: "0" }, { state: "failed", reason: "installer exit 0" }],
    [null, { state: "failed", reason: "installer exit ?" }],
  ];
  for (const [answer, expected] of cases) {
    const page = catalogue({ fetch: fakeFetch({ chunks: [bytes(4)], length: 4 }),
                             shell: dorvanShell({ varlo_dorvan_install: () => answer }) });
    page.request({ op: "install", key: "x", url: "https://cdn." + DOMAIN + "/x.deb" });
    assert.deepEqual(await finished(page, "x"), { varloDorvanReply: 1, op: "state", key: "x", ...expected }, JSON.stringify(answer));
    await settle();
    assert.ok(!commands(page).includes("varlo_dorvan_cancel"));
    assert.deepEqual(page.shell.api.calls.find((c) => c.cmd === "varlo_dorvan_install").args, { kind: null });
  }
});

test("without the page API object the internal entry point carries the calls", async () => {
  const shell = dorvanShell();
  const win = loadPage({ href: CATALOGUE, api: null, internals: shell.api, fetch: fakeFetch({ chunks: [bytes(2)], length: 2 }).fetch });
  dispatch(win, { data: { varloDorvan: 1, op: "install", key: "n", url: "https://cdn." + DOMAIN + "/n.deb", kind: "deb" },
                  source: win, origin: CATALOGUE_ORIGIN });
  await waitFor(() => shell.api.calls.some((c) => c.cmd === "varlo_dorvan_install"), "the install");
  assert.deepEqual(shell.api.calls.map((c) => c.cmd), ["varlo_dorvan_begin", "varlo_dorvan_chunk", "varlo_dorvan_install"]);
  assert.deepEqual(shell.api.calls[2].args, { kind: "deb" });
});

// --- bounded reads ---------------------------------------------------------------------

const RANGE = 4 * MiB;
// The Range header asking for bytes `first` through `last`.
const span = (first, last) => "bytes=" + first + "-" + last;

// A package server that answers Range requests the way HTTP says: a 206 with
// Content-Range for a part of the current version, pinned by If-Range. `versions` are the
// package's bytes over time; `versionFor(n)` picks the one the n-th request sees.
// `validator` is "etag", "weak" (a weak ETag and a Last-Modified date), "modified" or
// "none"; `ignoreIfRange` answers parts of whatever version is current; `ranges` false
// answers every request whole. `gate(n, signal)` holds the n-th answer back.
function packageServer({ versions, versionFor = () => 0, validator = "etag", ignoreIfRange = false, ranges = true,
                         readSize = MiB, gate, misfit = () => false, refuses = () => false } = {}) {
  const requests = [];
  const tags = (v) => ({
    etag: { ETag: '"v' + v + '"' },
    weak: { ETag: 'W/"v' + v + '"', "Last-Modified": "Mon, 0" + (v + 1) + " Jan 2024 00:00:00 GMT" },
    modified: { "Last-Modified": "Mon, 0" + (v + 1) + " Jan 2024 00:00:00 GMT" },
    none: {},
  })[validator];
  const fetch = async (url, init = {}) => {
    const n = requests.length;
    const sent = Object.fromEntries(Object.entries(init.headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
    requests.push({ url, credentials: init.credentials, signal: init.signal, headers: sent });
    if (gate) await gate(n, init.signal);
    if (init.signal && init.signal.aborted) throw new DOMException("The operation was aborted.", "AbortError");
    // As a browser reports a request refused for its headers (another origin's CORS answer).
    if (refuses(sent)) throw new TypeError("Load failed");
    const version = versionFor(n);
    const data = versions[version];
    const own = tags(version);
    const headers = new Map(Object.entries(own).map(([k, v]) => [k.toLowerCase(), v]));
    let status = 200;
    let body = data;
    const asked = ranges && /^bytes=(\d+)-(\d+)$/.exec(sent.range || "");
    const pinnedTo = sent["if-range"];
    const current = own.ETag && !own.ETag.startsWith("W/") ? own.ETag : own["Last-Modified"];
    if (asked && (pinnedTo === undefined || ignoreIfRange || pinnedTo === current)) {
      const first = Number(asked[1]);
      const last = Math.min(Number(asked[2]), data.length - 1);
      if (first >= data.length) {
        status = 416;
        body = new Uint8Array(0);
      } else {
        status = 206;
        body = data.subarray(first, last + 1);
        headers.set("content-range", `bytes ${first}-${last}/${data.length}`);
      }
    }
    headers.set("content-length", String(body.length));
    // A part whose body is not the length its Content-Range says (one decoded in transit,
    // say): the n-th answer brings the bytes of twice its range.
    if (misfit(n) && status === 206) {
      const first = Number(asked[1]);
      body = data.subarray(first, Math.min(data.length, first + 2 * body.length));
    }
    const chunks = split(body, readSize);
    let index = 0;
    return {
      ok: status >= 200 && status <= 299,
      status,
      headers: { get: (name) => (headers.has(name.toLowerCase()) ? headers.get(name.toLowerCase()) : null) },
      body: {
        getReader: () => ({
          async read() {
            if (init.signal && init.signal.aborted) throw new DOMException("The operation was aborted.", "AbortError");
            return index < chunks.length ? { done: false, value: chunks[index++] } : { done: true, value: undefined };
          },
        }),
        cancel: async () => { index = chunks.length; },
      },
    };
  };
  return { fetch, requests };
}

// One fetch for several addresses, each answered by its own fake.
function fetchByUrl(fakes) {
  const requests = [];
  const fetch = (url, init) => {
    requests.push(url);
    return fakes[url].fetch(url, init);
  };
  return { fetch, requests };
}

// The bytes of the file after its last begin, as the shell would hold them.
function fileAfterLastBegin(page) {
  let file = [];
  for (const call of page.shell.api.calls) {
    if (call.cmd === "varlo_dorvan_begin") file = [];
    if (call.cmd === "varlo_dorvan_chunk") file.push(Buffer.from(call.args.data, "base64"));
  }
  return Buffer.concat(file);
}

test("a package larger than two ranges comes in bounded parts of one version", async () => {
  const cases = [
    // [validator, the If-Range value sent]
    ["etag", '"v0"'],
    ["weak", "Mon, 01 Jan 2024 00:00:00 GMT"],
    ["modified", "Mon, 01 Jan 2024 00:00:00 GMT"],
  ];
  for (const [validator, pin] of cases) {
    const data = bytes(2 * RANGE + 3 * MiB + 5);
    const server = packageServer({ versions: [data], validator });
    const page = catalogue({ fetch: server });
    page.request({ op: "install", key: "r", url: "https://cdn." + DOMAIN + "/big.AppImage", size: data.length });
    assert.equal((await finished(page, "r")).state, "installed", validator);

    assert.deepEqual(server.requests.map((r) => r.headers), [
      { range: span(0, RANGE - 1) },
      { range: span(RANGE, 2 * RANGE - 1), "if-range": pin },
      { range: span(2 * RANGE, data.length - 1), "if-range": pin },
    ], validator);
    for (const r of server.requests) {
      assert.equal(r.credentials, "include");
      assert.equal(r.signal, server.requests[0].signal);
      assert.ok(r.signal);
    }
    // The total is the package's, not the first part's.
    assert.deepEqual(page.shell.api.calls[0], { cmd: "varlo_dorvan_begin", args: { filename: "big.AppImage", total: data.length } });
    assert.equal(commands(page).filter((c) => c === "varlo_dorvan_begin").length, 1);
    const sizes = page.shell.pieces.map((p) => p.length);
    for (const size of sizes.slice(0, -1)) assert.equal(size, 2 * MiB, validator);
    assert.ok(Buffer.concat(page.shell.pieces).equals(Buffer.from(data)), "pieces join to the package");
    const progress = page.replies().filter((r) => r.op === "progress");
    assert.deepEqual(progress.at(-1), { varloDorvanReply: 1, op: "progress", key: "r", received: data.length, total: data.length, rate: 0 });
    assert.deepEqual(states(page, "r").map((r) => r.state), ["downloading", "verifying", "installing", "installed"]);
  }
});

test("a server that cannot pin ranges to one version gets one plain read", async () => {
  const data = bytes(RANGE + 100);
  const cases = [
    // [label, server, the requests' Range headers]
    ["no Range support", { ranges: false }, [span(0, RANGE - 1)]],
    ["no validator", { validator: "none" }, [span(0, RANGE - 1), undefined]],
  ];
  for (const [label, options, asked] of cases) {
    const server = packageServer({ versions: [data], ...options });
    const page = catalogue({ fetch: server });
    page.request({ op: "install", key: "p", url: "https://cdn." + DOMAIN + "/p.deb" });
    assert.equal((await finished(page, "p")).state, "installed", label);
    assert.deepEqual(server.requests.map((r) => r.headers.range), asked, label);
    assert.ok(server.requests.every((r) => r.headers["if-range"] === undefined), label);
    assert.deepEqual(page.shell.api.calls[0].args, { filename: "p.deb", total: data.length }, label);
    assert.ok(fileAfterLastBegin(page).equals(Buffer.from(data)), label);
  }
  // A server that refuses every request with a Range header, or only those pinned with
  // If-Range: the plain read brings the package.
  for (const [label, refuses, asked] of [
    ["no Range allowed", (sent) => sent.range !== undefined, [span(0, RANGE - 1), undefined]],
    ["no If-Range allowed", (sent) => sent["if-range"] !== undefined, [span(0, RANGE - 1), span(RANGE, RANGE + 99), undefined]],
  ]) {
    const big = bytes(RANGE + 100);
    const server = packageServer({ versions: [big], refuses });
    const page = catalogue({ fetch: server });
    page.request({ op: "install", key: "x", url: "https://cdn." + DOMAIN + "/x.deb" });
    assert.equal((await finished(page, "x")).state, "installed", label);
    assert.deepEqual(server.requests.map((r) => r.headers.range), asked, label);
    assert.ok(fileAfterLastBegin(page).equals(Buffer.from(big)), label);
  }
  // An empty package has no first part to answer (416): the plain read brings it.
  const server = packageServer({ versions: [new Uint8Array(0)] });
  const page = catalogue({ fetch: server });
  page.request({ op: "install", key: "e", url: "https://cdn." + DOMAIN + "/e.deb" });
  assert.equal((await finished(page, "e")).state, "installed");
  assert.deepEqual(server.requests.map((r) => r.headers.range), [span(0, RANGE - 1), undefined]);
});

test("a package changed between ranges, or a part of the wrong length, is read again whole, never mixed", async () => {
  const old = bytes(2 * RANGE + 10, 1);
  const fresh = bytes(2 * RANGE + 20, 2);
  const cases = [
    // [label, server options, the requests' Range headers]
    // If-Range no longer matches: the server answers the new version whole.
    ["200 for a changed version", { validator: "etag" }, [span(0, RANGE - 1), span(RANGE, 2 * RANGE - 1)]],
    ["200 for a changed date", { validator: "modified" }, [span(0, RANGE - 1), span(RANGE, 2 * RANGE - 1)]],
    // A server that ignores If-Range answers a part of the new version: read again plainly.
    ["part of another version", { ignoreIfRange: true }, [span(0, RANGE - 1), span(RANGE, 2 * RANGE - 1), undefined]],
    // A part that is not the length it says: where the next part would start is unknown.
    ["part of the wrong length", { versionFor: () => 1, misfit: (n) => n === 1 }, [span(0, RANGE - 1), span(RANGE, 2 * RANGE - 1), undefined]],
  ];
  for (const [label, options, asked] of cases) {
    const server = packageServer({ versions: [old, fresh], versionFor: (n) => (n === 0 ? 0 : 1), ...options });
    const first = options.versionFor ? fresh : old;
    const page = catalogue({ fetch: server });
    page.request({ op: "install", key: "v", url: "https://cdn." + DOMAIN + "/v.AppImage" });
    assert.equal((await finished(page, "v")).state, "installed", label);
    assert.deepEqual(server.requests.map((r) => r.headers.range), asked, label);
    const begins = page.shell.api.calls.filter((c) => c.cmd === "varlo_dorvan_begin").map((c) => c.args);
    assert.deepEqual(begins, [{ filename: "v.AppImage", total: first.length }, { filename: "v.AppImage", total: fresh.length }], label);
    assert.ok(fileAfterLastBegin(page).equals(Buffer.from(fresh)), label + ": the file holds the new version whole");
    const progress = page.replies().filter((r) => r.op === "progress");
    assert.deepEqual(progress.at(-1), { varloDorvanReply: 1, op: "progress", key: "v", received: fresh.length, total: fresh.length, rate: 0 });
  }
});

test("cancel while a range request is on its way ends cancelled and empties the slot", async () => {
  for (const ignoreAbort of [false, true]) {
    const release = deferred();
    const server = packageServer({
      versions: [bytes(3 * RANGE)],
      gate: (n) => (n === 1 ? release.promise : undefined),
    });
    const fetch = ignoreAbort
      ? { requests: server.requests, fetch: (url, init) => server.fetch(url, { ...init, signal: undefined }) }
      : server;
    const page = catalogue({ fetch });
    page.request({ op: "install", key: "c", url: "https://cdn." + DOMAIN + "/c.deb" });
    await waitFor(() => server.requests.length === 2, "the second range request");
    page.request({ op: "cancel", key: "c" });
    release.resolve();
    const last = await finished(page, "c");
    assert.equal(last.state, "cancelled");
    assert.equal(last.reason, ignoreAbort ? "cancelled" : "The operation was aborted.");
    await settle();
    assert.equal(server.requests.length, 2, "no request after the cancel");
    assert.equal(commands(page).at(-1), "varlo_dorvan_cancel");
    assert.ok(!commands(page).includes("varlo_dorvan_install"));
  }
});

test("pieces are encoded with the engine's toBase64 where it exists", async () => {
  let encoded = 0;
  class EngineArray extends Uint8Array {
    toBase64() {
      encoded += 1;
      return Buffer.from(this.buffer, this.byteOffset, this.byteLength).toString("base64");
    }
  }
  const data = bytes(5 * MiB + 1);
  const shell = dorvanShell();
  const win = loadPage({ href: CATALOGUE, api: shell.api, fetch: packageServer({ versions: [data] }).fetch, Uint8Array: EngineArray });
  dispatch(win, { data: { varloDorvan: 1, op: "install", key: "b", url: "https://cdn." + DOMAIN + "/b.deb" }, source: win, origin: CATALOGUE_ORIGIN });
  await waitFor(() => shell.api.calls.some((c) => c.cmd === "varlo_dorvan_install"), "the install");
  assert.equal(encoded, 3);
  assert.deepEqual(shell.pieces.map((p) => p.length), [2 * MiB, 2 * MiB, MiB + 1]);
  assert.ok(Buffer.concat(shell.pieces).equals(Buffer.from(data)));
});

test("install requests run one after another, in the order they came", async () => {
  const a = "https://cdn." + DOMAIN + "/a.AppImage";
  const b = "https://cdn." + DOMAIN + "/b.deb";
  const installA = deferred();
  const fetch = fetchByUrl({
    [a]: fakeFetch({ chunks: [bytes(3, 1)], length: 3 }),
    [b]: fakeFetch({ chunks: [bytes(4, 2)], length: 4 }),
  });
  const page = catalogue({
    fetch,
    shell: dorvanShell({ varlo_dorvan_install: (args) => (args.kind === "appimage" ? installA.promise : { exit: 0 }) }),
  });
  page.request({ op: "install", key: "a", url: a, kind: "appimage" });
  page.request({ op: "install", key: "b", url: b });
  await waitFor(() => commands(page).includes("varlo_dorvan_install"), "the first install");
  await settle();
  // The second waits for its turn: no reply, no download yet.
  assert.deepEqual(fetch.requests, [a]);
  assert.deepEqual(states(page, "b"), []);
  installA.resolve({ exit: 0, path: "/p/a" });
  assert.equal((await finished(page, "b")).state, "installed");
  assert.equal((await finished(page, "a")).state, "installed");
  assert.deepEqual(fetch.requests, [a, b]);
  assert.deepEqual(commands(page), ["varlo_dorvan_begin", "varlo_dorvan_chunk", "varlo_dorvan_install",
                                    "varlo_dorvan_begin", "varlo_dorvan_chunk", "varlo_dorvan_install"]);
  assert.deepEqual(Buffer.concat(page.shell.pieces), Buffer.concat([Buffer.from(bytes(3, 1)), Buffer.from(bytes(4, 2))]));
  const order = page.replies().filter((r) => r.op === "state").map((r) => r.key + " " + r.state);
  assert.deepEqual(order, ["a downloading", "a verifying", "a installing", "a installed",
                           "b downloading", "b verifying", "b installing", "b installed"]);
});

test("a failed request lets the next one begin once the slot is emptied", async () => {
  const bad = "https://cdn." + DOMAIN + "/bad.deb";
  const good = "https://cdn." + DOMAIN + "/good.deb";
  const emptied = deferred();
  const fetch = fetchByUrl({ [bad]: fakeFetch({ status: 404 }), [good]: fakeFetch({ chunks: [bytes(2)], length: 2 }) });
  const page = catalogue({ fetch, shell: dorvanShell({ varlo_dorvan_cancel: () => emptied.promise }) });
  page.request({ op: "install", key: "bad", url: bad });
  page.request({ op: "install", key: "good", url: good });
  assert.equal((await finished(page, "bad")).reason, "download 404");
  await settle();
  assert.deepEqual(fetch.requests, [bad], "the next waits for the cancel's answer");
  emptied.resolve(null);
  assert.equal((await finished(page, "good")).state, "installed");
  assert.deepEqual(commands(page), ["varlo_dorvan_cancel", "varlo_dorvan_begin", "varlo_dorvan_chunk",
                                    "varlo_dorvan_install"]);
});

test("a cancel of a queued request ends it cancelled without a download", async () => {
  const first = "https://cdn." + DOMAIN + "/first.deb";
  const queued = "https://cdn." + DOMAIN + "/queued.deb";
  const installing = deferred();
  const fetch = fetchByUrl({
    [first]: fakeFetch({ chunks: [bytes(2)], length: 2 }),
    [queued]: fakeFetch({ chunks: [bytes(2)], length: 2 }),
  });
  const page = catalogue({ fetch, shell: dorvanShell({ varlo_dorvan_install: () => installing.promise }) });
  page.request({ op: "install", key: "first", url: first });
  page.request({ op: "install", key: "queued", url: queued });
  await waitFor(() => commands(page).includes("varlo_dorvan_install"), "the first install");
  page.request({ op: "cancel", key: "queued" });
  assert.deepEqual(states(page, "queued"), [{ varloDorvanReply: 1, op: "state", key: "queued", state: "cancelled",
                                              reason: "cancelled" }]);
  installing.resolve({ exit: 0, path: "/p" });
  assert.equal((await finished(page, "first")).state, "installed");
  await settle();
  assert.deepEqual(fetch.requests, [first]);
  assert.deepEqual(commands(page), ["varlo_dorvan_begin", "varlo_dorvan_chunk", "varlo_dorvan_install"]);
  assert.equal(states(page, "queued").length, 1);
  // Its job is gone with it.
  page.request({ op: "cancel", key: "queued" });
  await settle();
  assert.equal(states(page, "queued").length, 1);
});

test("the end of a request leaves a later job of the same key alone", async () => {
  const missing = "https://cdn." + DOMAIN + "/missing.deb";
  const slow = "https://cdn." + DOMAIN + "/slow.deb";
  const fetch = fetchByUrl({
    [missing]: fakeFetch({ status: 404 }),
    [slow]: fakeFetch({
      chunks: [bytes(10), bytes(10)],
      length: 20,
      gate: (index, signal) =>
        index === 1 ? new Promise((resolve) => signal.addEventListener("abort", resolve)) : undefined,
    }),
  });
  const page = catalogue({ fetch });
  page.request({ op: "install", key: "k", url: missing });
  page.request({ op: "install", key: "k", url: slow });
  await waitFor(() => fetch.requests.length === 2, "the second download");
  await settle();
  assert.deepEqual(states(page, "k").map((r) => r.state), ["downloading", "failed", "downloading"]);
  page.request({ op: "cancel", key: "k" });
  await waitFor(() => states(page, "k").length === 4, "the second request's end");
  assert.deepEqual(states(page, "k")[3], { varloDorvanReply: 1, op: "state", key: "k", state: "cancelled",
                                           reason: "The operation was aborted." });
});
