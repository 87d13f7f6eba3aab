// Which window, on which page, may call which command: the real tables through the
// framework's own check. Addresses are formed from this build's hosts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest.h"
#include "shellkit/acl.h"
#include "shellkit/url.h"
#include "varlo/build_config.h"

namespace {

const shellkit::AccessRules& rules() {
  static const shellkit::AssetTable assets = varlo::varlo_asset_table();
  static const shellkit::Manifest built = varlo::build_app_manifest(assets);
  return built.access_rules;
}

const std::string kWeb = std::string("https://") + VARLO_WEB_HOST;
const std::string kSecond = std::string("https://") + VARLO_SECOND_HOST;
const std::string kDomain = VARLO_DOMAIN;

// The bare domain is refused unless this build also names it as one of its hosts.
bool bare_domain_is_named() { return kDomain == VARLO_WEB_HOST || kDomain == VARLO_SECOND_HOST; }

struct Case {
  std::string window;
  std::string address;
  std::string key;
  bool admitted;
};

bool admits(const Case& c) {
  auto url = shellkit::Url::parse(c.address);
  EXPECT_TRUE(url.ok()) << c.address;
  if (!url) return false;
  return shellkit::acl_admits(rules(), c.key, c.window, c.window, shellkit::Origin::remote(*url));
}

TEST(ManifestAcl, RemoteCallsByWindowPageAndCommand) {
  const std::string panel = VARLO_PANEL_URL;
  const std::vector<Case> cases = {
      // The panel in the main window reaches the shell's and the framework's commands.
      {"main", panel, "varlo_signin_state", true},
      {"main", kWeb + "/", "varlo_app_ready", true},
      {"main", kWeb + "/any/path?q=1#frag", "plugin:window|is_maximized", true},
      {"main", panel, "plugin:window|internal_toggle_maximize", true},
      {"main", panel, "plugin:app|shellkit_version", true},
      // Names without a command behind them are still admitted; the dispatcher answers.
      {"main", panel, "tuvo_devtools", true},
      {"main", panel, "tuvo_private_window", true},
      {"main", panel, "tuvo_set_options", true},
      // Framework commands outside the default groups, and unknown keys.
      {"main", panel, "plugin:window|close", false},
      {"main", panel, "plugin:window|set_size", false},
      {"main", panel, "plugin:window|set_fullscreen", false},
      {"main", panel, "plugin:webview|create_webview_window", false},
      {"main", panel, "plugin:app|app_hide", false},
      {"main", panel, "varlo_no_such_command", false},
      {"main", panel, "", false},
      // The default label of further windows gets nothing.
      {"varlo-game", panel, "varlo_signin_state", false},
      {"varlo-game", panel, "plugin:window|is_maximized", false},
      {"varlo-game", panel, "tts_speak", false},
      // Window-label patterns: whole label, case-sensitive, '*' also empty.
      {"varlo-battle-", panel, "varlo_signin_state", true},
      {"varlo-battle-7", panel, "varlo_signin_state", true},
      {"private-", panel, "varlo_signin_state", true},
      {"private-tab-2", panel, "plugin:event|listen", true},
      {"Main", panel, "varlo_signin_state", false},
      {"MAIN", panel, "varlo_signin_state", false},
      {"main2", panel, "varlo_signin_state", false},
      {"xmain", panel, "varlo_signin_state", false},
      {"varlo-battle", panel, "varlo_signin_state", false},
      {"Private-x", panel, "varlo_signin_state", false},
      {"", panel, "varlo_signin_state", false},
      // Page origins: the three patterns, https only.
      {"main", kSecond + "/", "varlo_signin_state", true},
      {"main", kSecond + "/deep/page.html?x#y", "plugin:path|join", true},
      {"main", "https://cdn." + kDomain + "/", "varlo_signin_state", true},
      {"main", "https://a.b.c." + kDomain + "/x", "varlo_signin_state", true},
      {"main", "https://" + kDomain + "/", "varlo_signin_state", bare_domain_is_named()},
      {"main", "http://cdn." + kDomain + "/", "varlo_signin_state", false},
      {"main", "http://" + std::string(VARLO_WEB_HOST) + "/", "varlo_signin_state", false},
      {"main", "http://" + std::string(VARLO_SECOND_HOST) + "/", "varlo_signin_state", false},
      {"main", "https://evil" + kDomain + "/", "varlo_signin_state", false},
      {"main", "https://" + kDomain + ".evil.example/", "varlo_signin_state", false},
      {"main", "https://unrelated.example/", "varlo_signin_state", false},
      {"main", "wss://cdn." + kDomain + "/", "varlo_signin_state", false},
      {"main", "file:///home/user/index.html", "varlo_signin_state", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admits(c), c.admitted) << c.window << " | " << c.address << " | " << c.key;
  }
}

TEST(ManifestAcl, LocalPagesReachEveryGrantedKeyFromThePanelWindowsOnly) {
  for (const auto& [key, grants] : rules().allowed) {
    for (const char* window : {"main", "varlo-battle-1", "private-a"}) {
      EXPECT_TRUE(shellkit::acl_admits(rules(), key, window, window, shellkit::Origin::local())) << window << " " << key;
    }
    EXPECT_FALSE(shellkit::acl_admits(rules(), key, "varlo-game", "varlo-game", shellkit::Origin::local())) << key;
  }
  EXPECT_FALSE(shellkit::acl_admits(rules(), "plugin:window|close", "main", "main", shellkit::Origin::local()));
}

}  // namespace
