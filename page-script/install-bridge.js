// Install bridge: the catalogue panel asks for installs with window messages; this
// answers them with the shell's download and install commands. The package is fetched
// inside the page, so the page's cookies go with the request.
(function () {
  "use strict";
  var DOMAIN = __VARLO_DOMAIN__;
  var CATALOGUE_PATH = "/app/dorvan-desktop";
  var PROGRESS_PERIOD_MS = 500;
  var PIECE_SIZE = 2 << 20;
  var ENCODING_SLICE = 0x8000;
  var SIZE_TOLERANCE = 4096;

  // "https://", any subdomain labels, the platform's domain, then '/' right away: no
  // port, no user name, no other host.
  var ADDRESS_RULE = new RegExp(
    "^https://(?:[a-z0-9-]+\\.)*" + DOMAIN.replace(/[.*+?^${}()|[\]\\\/]/g, "\\$&") + "/",
    "i"
  );

  var path = window.location.pathname;
  if (path !== CATALOGUE_PATH && path.indexOf(CATALOGUE_PATH + "/") !== 0) return;
  if (!window.__SHELLKIT__ && !window.__SHELLKIT_INTERNALS__) return;

  var jobs = new Map();
  // Install requests run one after another, in the order they came: the shell has one
  // download slot, and two streams into it would mix.
  var queue = Promise.resolve();

  function invoke(cmd, args) {
    var payload = args || {};
    try {
      var api = window.__SHELLKIT__;
      if (api && typeof api.invoke === "function") return api.invoke(cmd, payload);
      var internals = window.__SHELLKIT_INTERNALS__;
      if (internals && typeof internals.invoke === "function") return internals.invoke(cmd, payload);
    } catch (e) {
      return Promise.reject(e);
    }
    return Promise.reject(new Error("no shell"));
  }

  function reply(op, fields) {
    var message = { varloDorvanReply: 1, op: op };
    for (var name in fields) message[name] = fields[name];
    window.postMessage(message, window.location.origin);
  }

  function failureText(failure) {
    if (failure !== null && typeof failure === "object" && typeof failure.message === "string") return failure.message;
    return String(failure);
  }

  function isAllowedAddress(url) {
    return ADDRESS_RULE.test(url);
  }

  // The last path segment, before any query; a fragment stays part of it. Throws when
  // the segment is not valid percent-encoding.
  function fileNameOf(url, key) {
    var query = url.indexOf("?");
    var beforeQuery = query < 0 ? url : url.slice(0, query);
    var segment = beforeQuery.slice(beforeQuery.lastIndexOf("/") + 1);
    return decodeURIComponent(segment || key + ".exe");
  }

  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += ENCODING_SLICE) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + ENCODING_SLICE));
    }
    return btoa(text);
  }

  function listInstalled(m) {
    invoke("varlo_dorvan_installed", {}).then(
      function (apps) {
        reply("installed", { id: m.id, apps: apps || [] });
      },
      function () {
        reply("installed", { id: m.id, apps: [] });
      }
    );
  }

  function launch(m) {
    var target = m.path === undefined || m.path === null ? "" : String(m.path);
    invoke("varlo_dorvan_launch", { path: target }).then(
      function () {
        reply("launched", { id: m.id });
      },
      function (failure) {
        reply("launched", { id: m.id, error: String(failure) });
      }
    );
  }

  // A request's end removes its own job only: a later request of the same key has
  // replaced it in the map by then.
  function forget(key, job) {
    if (jobs.get(key) === job) jobs.delete(key);
  }

  function cancel(m) {
    var job = jobs.get(m.key);
    if (!job) return;
    job.cancelled = true;
    if (!job.started) {
      // Still waiting its turn: it ends here and never downloads.
      forget(m.key, job);
      reply("state", { key: m.key, state: "cancelled", reason: "cancelled" });
      return;
    }
    try {
      if (job.controller) job.controller.abort();
    } catch (e) {
      // The download is marked; the next read ends it.
    }
  }

  async function download(m, key, url, job) {
    // A name that is not valid percent-encoding fails here, like any other failure.
    var name = fileNameOf(url, key);
    reply("state", { key: key, state: "downloading" });

    var response = await fetch(url, { credentials: "include", signal: job.controller ? job.controller.signal : undefined });
    if (!response.ok || !response.body) throw new Error("download " + response.status);

    var total = Number(response.headers.get("Content-Length"));
    if (!total) total = Number(m.size) || 0;

    var lastTime = Date.now();
    var lastBytes = 0;
    var received = 0;
    var buffer = [];
    var buffered = 0;

    // Sends one piece of at most PIECE_SIZE bytes from the front of the buffer and keeps
    // the rest. One read can bring far more than a piece (WebKit hands over whatever
    // arrived while the page was busy, tens of MiB on a fast link), and a piece that size
    // would make the shell's memory grow with the download. At most one piece is on its
    // way to the shell at a time.
    async function sendPiece() {
      if (buffered === 0) return;
      var length = Math.min(buffered, PIECE_SIZE);
      var joined = new Uint8Array(length);
      var offset = 0;
      while (offset < length) {
        var head = buffer[0];
        var take = Math.min(head.length, length - offset);
        joined.set(take === head.length ? head : head.subarray(0, take), offset);
        offset += take;
        if (take === head.length) buffer.shift();
        else buffer[0] = head.subarray(take);
      }
      buffered -= length;
      await invoke("varlo_dorvan_chunk", { data: toBase64(joined) });
    }

    await invoke("varlo_dorvan_begin", { filename: name, total: total || null });

    var reader = response.body.getReader();
    for (;;) {
      var read = await reader.read();
      if (job.cancelled) throw new Error("cancelled");
      if (read.done) {
        while (buffered > 0) await sendPiece();
        break;
      }
      var bytes = read.value;
      buffer.push(bytes);
      buffered += bytes.length;
      received += bytes.length;
      var now = Date.now();
      if (now - lastTime >= PROGRESS_PERIOD_MS) {
        reply("progress", {
          key: key,
          received: received,
          total: total,
          rate: ((received - lastBytes) * 1000) / (now - lastTime),
        });
        lastTime = now;
        lastBytes = received;
      }
      while (buffered >= PIECE_SIZE) {
        await sendPiece();
        if (job.cancelled) throw new Error("cancelled");
      }
    }

    reply("progress", { key: key, received: received, total: total || received, rate: 0 });
    reply("state", { key: key, state: "verifying" });

    var size = Number(m.size);
    if (m.size !== undefined && m.size !== null && size !== 0 && Math.abs(received - size) > SIZE_TOLERANCE) {
      throw new Error("size differs from the catalogue");
    }

    reply("state", { key: key, state: "installing" });
    var kind = m.kind === undefined || m.kind === null || m.kind === "" ? null : m.kind;
    var res = await invoke("varlo_dorvan_install", { kind: kind });

    forget(key, job);
    if (res && res.exit === 0) {
      reply("state", { key: key, state: "installed", path: res.path === undefined || res.path === null ? "" : res.path });
    } else {
      reply("state", { key: key, state: "failed", reason: "installer exit " + (res ? String(res.exit) : "?") });
    }
  }

  function install(m) {
    var key = m.key;
    var url = m.url === undefined || m.url === null ? "" : String(m.url);
    try {
      url = new URL(url, window.location.href).href;
    } catch (e) {
      // Judge the address as it was given.
    }
    if (!isAllowedAddress(url)) {
      reply("state", { key: key, state: "failed", reason: "not a Varlo address" });
      return;
    }

    var job = {
      cancelled: false,
      started: false,
      controller: typeof AbortController === "function" ? new AbortController() : null,
    };
    jobs.set(key, job);
    queue = queue.then(function () {
      return run(m, key, url, job);
    });
  }

  // One request's turn; the promise settles (never rejects) once the slot is free again.
  function run(m, key, url, job) {
    if (job.cancelled) return undefined;
    job.started = true;
    return download(m, key, url, job).then(null, function (failure) {
      var cancelled = job.cancelled;
      forget(key, job);
      // Empties the download slot and deletes whatever it held; the next request
      // begins once that is done.
      var emptied = invoke("varlo_dorvan_cancel", {}).then(null, function () {});
      reply("state", { key: key, state: cancelled ? "cancelled" : "failed", reason: failureText(failure) });
      return emptied;
    });
  }

  window.addEventListener("message", function (event) {
    var m = event.data;
    if (event.source !== window || !m || m.varloDorvan !== 1) return;
    switch (m.op) {
      case "hello":
        reply("hello", { ok: true });
        break;
      case "installed":
        listInstalled(m);
        break;
      case "launch":
        launch(m);
        break;
      case "cancel":
        cancel(m);
        break;
      case "install":
        install(m);
        break;
    }
  });

  reply("hello", { ok: true });
})();
