// The panel page's buttons: each calls the shell's commands the way the real panel would.
(function () {
  "use strict";
  var vl = window.vl;

  function show(label, outcome) {
    vl.log(label + ": " + (outcome.ok ? JSON.stringify(outcome.value) : "error " + JSON.stringify(outcome.error)));
    return outcome;
  }

  function on(id, action) {
    document.getElementById(id).addEventListener("click", function () {
      Promise.resolve().then(action).catch(function (e) { vl.log(id + " failed: " + e); });
    });
  }

  on("sign-in", async function () {
    var answer = await vl.signIn(document.getElementById("login").value, document.getElementById("password").value);
    if (answer.status !== 200) { vl.log("sign-in refused (" + answer.status + ")"); return; }
    vl.log("signed in as " + answer.body.user.name);
    show("varlo_signin_mint", await vl.invoke("varlo_signin_mint", { access: answer.body.token }));
    await vl.refresh();
  });
  on("sign-out", async function () {
    await vl.signOut();
    show("varlo_signin_forget_here", await vl.invoke("varlo_signin_forget_here", {}));
    await vl.refresh();
  });
  on("signin-state", async function () { show("varlo_signin_state", await vl.invoke("varlo_signin_state", {})); });
  on("version", async function () { show("plugin:app|version", await vl.invoke("plugin:app|version", {})); });
  on("ready", async function () { show("varlo_app_ready", await vl.invoke("varlo_app_ready", {})); });
  on("gate", async function () { show("varlo_gate_show", await vl.invoke("varlo_gate_show", {})); });
  on("speak", function () {
    window.postMessage({ type: "varlo.tts.speak", text: "سلام، این یک آزمایش است", lang: "fa-IR" }, "*");
    vl.log("posted varlo.tts.speak");
  });
  on("open-window", async function () {
    show("varlo_open_window", await vl.invoke("varlo_open_window", { url: location.href, label: "forms-2" }));
  });
})();
