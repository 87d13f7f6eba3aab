// The catalogue page: asks the shell's install bridge for installs through window messages.
(function () {
  "use strict";
  var vl = window.vl;
  var packages = [
    { key: "tool-appimage", name: "Varlo Tool (AppImage)", url: "/files/Varlo-Tool-1.2.3-x86_64.AppImage", kind: "appimage" },
    { key: "tool-deb", name: "Varlo Tool (Debian package)", url: "/files/varlo-tool_1.2.3_amd64.deb", kind: "" }
  ];

  window.addEventListener("message", function (event) {
    var m = event.data;
    if (event.source === window && m && m.varloDorvanReply === 1) vl.log(JSON.stringify(m));
  });

  var table = document.getElementById("packages");
  packages.forEach(function (p) {
    var tr = document.createElement("tr");
    var name = document.createElement("th");
    name.textContent = p.name;
    var cell = document.createElement("td");
    var install = document.createElement("button");
    install.textContent = "Install";
    install.addEventListener("click", function () {
      window.postMessage({ varloDorvan: 1, op: "install", key: p.key, url: p.url, kind: p.kind }, location.origin);
    });
    var cancel = document.createElement("button");
    cancel.textContent = "Cancel";
    cancel.addEventListener("click", function () {
      window.postMessage({ varloDorvan: 1, op: "cancel", key: p.key }, location.origin);
    });
    cell.appendChild(install);
    cell.appendChild(cancel);
    tr.appendChild(name);
    tr.appendChild(cell);
    table.appendChild(tr);
  });
  document.getElementById("installed").addEventListener("click", function () {
    window.postMessage({ varloDorvan: 1, op: "installed", id: Date.now() }, location.origin);
  });
})();
