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
  // Bytes asked for per request. A fetch body gets no back-pressure here: the network
  // process and the web process keep whatever the page has not read yet, so only a
  // bounded request keeps their memory flat whatever the package's size.
  var RANGE_SIZE = 4 << 20;
  var CONTENT_RANGE = /^bytes (\d+)-(\d+)\/(\d+)$/i;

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

  // The engine's own encoder where it has one: the same text, and many times faster than
  // building a binary string.
  function toBase64(bytes) {
    if (typeof bytes.toBase64 === "function") return bytes.toBase64();
    var text = "";
    for (var i = 0; i < bytes.length; i += ENCODING_SLICE) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + ENCODING_SLICE));
    }
    return btoa(text);
  }

  // What pins one version of a package across range requests: a strong ETag, else the
  // Last-Modified date; null when the answer carries neither.
  function validatorOf(response) {
    var etag = response.headers.get("ETag");
    if (etag && !/^W\//.test(etag)) return { header: "ETag", value: etag };
    var modified = response.headers.get("Last-Modified");
    return modified ? { header: "Last-Modified", value: modified } : null;
  }

  // The part a 206 answer carries, when it is exactly the one asked for from `start`
  // and belongs to the pinned version (`pinned` absent for the first answer).
  function partOf(response, start, pinned) {
    if (response.status !== 206 || !response.body) return null;
    var range = CONTENT_RANGE.exec(response.headers.get("Content-Range") || "");
    if (!range) return null;
    var first = Number(range[1]);
    var last = Number(range[2]);
    var size = Number(range[3]);
    if (first !== start || last < first || last >= size) return null;
    var validator = validatorOf(response);
    if (!validator) return null;
    if (pinned && (validator.header !== pinned.validator.header || validator.value !== pinned.validator.value ||
                   size !== pinned.size)) {
      return null;
    }
    return { size: size, validator: validator, length: last - first + 1 };
  }

  function dropBody(response) {
    try {
      if (response.body) response.body.cancel().then(null, function () {});
    } catch (e) {
      // Nothing more is read from it either way.
    }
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

    function get(headers) {
      var init = { credentials: "include", signal: job.controller ? job.controller.signal : undefined };
      if (headers) init.headers = headers;
      return fetch(url, init);
    }

    // A request that the server refuses for what a range request adds (another origin that
    // allows no Range or If-Range header, say) fails like a network error; it counts as not
    // answered, and a plain read follows. A cancel still ends the download.
    async function getPart(headers) {
      try {
        return await get(headers);
      } catch (e) {
        if (job.cancelled || (e && e.name === "AbortError")) throw e;
        return null;
      }
    }

    // The first part, when the server answers ranges of one version; otherwise the whole
    // package in one plain read.
    var response = await getPart({ Range: "bytes=0-" + (RANGE_SIZE - 1) });
    var pinned = response && partOf(response, 0, null);
    if (!response || (!pinned && (response.status === 206 || response.status === 416))) {
      if (response) dropBody(response);
      response = await get(null);
    }
    if (!pinned && (!response.ok || !response.body)) throw new Error("download " + response.status);

    var total = 0;
    var lastTime = 0;
    var lastBytes = 0;
    var received = 0;
    // One piece is filled in place and sent when full; its text is made before the next
    // bytes go in, so the buffer serves every piece.
    var piece = new Uint8Array(PIECE_SIZE);
    var filled = 0;

    async function sendPiece() {
      if (filled === 0) return;
      var data = toBase64(filled === PIECE_SIZE ? piece : piece.subarray(0, filled));
      filled = 0;
      await invoke("varlo_dorvan_chunk", { data: data });
    }

    // Starts the file again for the answer that is read from here on.
    async function begin(answer) {
      total = pinned ? pinned.size : Number(answer.headers.get("Content-Length"));
      if (!total) total = Number(m.size) || 0;
      lastTime = Date.now();
      lastBytes = 0;
      received = 0;
      filled = 0;
      await invoke("varlo_dorvan_begin", { filename: name, total: total || null });
    }

    // Reads one body to its end into pieces; the bytes it brought.
    async function readBody(answer) {
      var reader = answer.body.getReader();
      var got = 0;
      for (;;) {
        var read = await reader.read();
        if (job.cancelled) throw new Error("cancelled");
        if (read.done) return got;
        var bytes = read.value;
        got += bytes.length;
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
        for (var at = 0; at < bytes.length; ) {
          var take = Math.min(bytes.length - at, PIECE_SIZE - filled);
          piece.set(take === bytes.length ? bytes : bytes.subarray(at, at + take), filled);
          filled += take;
          at += take;
          if (filled === PIECE_SIZE) {
            await sendPiece();
            if (job.cancelled) throw new Error("cancelled");
          }
        }
      }
    }

    await begin(response);
    if (pinned) {
      // Each further part is asked for only once the one before has been sent on, and
      // only of the version the first answer named. Anything else (a whole answer, a
      // part of a changed package, a part not asked for) starts the file again from a
      // plain read, so the package never mixes two versions. So does a part that brings
      // other than its own length (cut short, or coded in transit).
      var again = false;
      var whole = null;
      var offset = await readBody(response);
      if (offset !== pinned.length) again = true;
      while (!again && offset < pinned.size) {
        var last = Math.min(offset + RANGE_SIZE, pinned.size) - 1;
        var part = await getPart({ Range: "bytes=" + offset + "-" + last, "If-Range": pinned.validator.value });
        if (job.cancelled) throw new Error("cancelled");
        var expected = part && partOf(part, offset, pinned);
        if (!expected) {
          again = true;
          if (part && part.status === 200 && part.body) whole = part;
          else if (part) dropBody(part);
          break;
        }
        var got = await readBody(part);
        if (got !== expected.length) again = true;
        offset += got;
      }
      if (again) {
        pinned = null;
        if (!whole) {
          whole = await get(null);
          if (job.cancelled) throw new Error("cancelled");
        }
        if (!whole.ok || !whole.body) throw new Error("download " + whole.status);
        await begin(whole);
        await readBody(whole);
      }
    } else {
      await readBody(response);
    }
    await sendPiece();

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
