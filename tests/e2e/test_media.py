"""The main window's permission policy: camera, microphone and location for pages of the
panel host only. WebKit's mock capture devices stand in for a camera and a microphone."""

import unittest

from harness import ShellTestCase
from shell_support import script, wait_result, with_scn

# Asks for the camera and microphone, then for the location; reports what was granted and
# goes on to the next page. Without a location service an allowed request ends with
# "position unavailable" or a time-out, a denied one with "permission denied".
ASK = r"""
async function userMedia() {
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) return { allowed: false, name: "no mediaDevices" };
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
    const kinds = stream.getTracks().map(function (t) { return t.kind; }).sort();
    stream.getTracks().forEach(function (t) { t.stop(); });
    return { allowed: true, kinds: kinds };
  } catch (e) {
    return { allowed: false, name: e.name };
  }
}
function position() {
  return new Promise(function (resolve) {
    navigator.geolocation.getCurrentPosition(
      function () { resolve({ allowed: true, code: 0 }); },
      function (e) { resolve({ allowed: e.code !== e.PERMISSION_DENIED, code: e.code }); },
      { timeout: 5000, maximumAge: 0 });
  });
}
await vl.report("result", {
  href: location.href,
  media: await userMedia(),
  location: await vl.within(position(), 30000)
});
if (NEXT) location.href = NEXT;
"""

MOCK_DEVICES = {"SHELLKIT_MOCK_CAPTURE_DEVICES": "1"}


class PermissionPolicyTest(ShellTestCase):

    def test_panel_host_gets_camera_microphone_and_location_and_another_host_does_not(self):
        # The panel, the panel host on another port, then another host, in one main window:
        # each request is judged by the page shown when it is made.
        stops = [
            ("panel", self.config.panel_url, True),
            ("other-port", self.standin.alt_url("/app/dutyforms/media"), True),
            ("other-host", self.standin.ip_url("/app/dutyforms"), False),
        ]
        addresses = [with_scn(address, key) for key, address, _ in stops]
        for i, (key, _, _) in enumerate(stops):
            following = addresses[i + 1] if i + 1 < len(stops) else ""
            self.scenario(script(ASK, NEXT=following), key=key)
        self.scenario(script("location.href = NEXT;", NEXT=addresses[0]), key="/app/dutyforms", once=True)
        self.start_shell(env=MOCK_DEVICES)

        for (key, _, allowed), address in zip(stops, addresses):
            with self.subTest(page=key):
                data = wait_result(self, scn=key, timeout=90)["data"]
                self.assertEqual(data["href"], address)
                if allowed:
                    self.assertEqual(data["media"], {"allowed": True, "kinds": ["audio", "video"]})
                    self.assertTrue(data["location"]["allowed"], data["location"])
                else:
                    self.assertEqual(data["media"], {"allowed": False, "name": "NotAllowedError"})
                    self.assertEqual(data["location"], {"allowed": False, "code": 1})


if __name__ == "__main__":
    unittest.main()
