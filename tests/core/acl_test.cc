#include "shellkit/acl.h"

#include <gtest/gtest.h>

namespace shellkit {
namespace {

TEST(LabelMatches, Table) {
  const struct {
    const char* pattern;
    const char* label;
    bool expected;
  } rows[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"varlo-battle-*", "varlo-battle-", true},
      {"varlo-battle-*", "varlo-battle-7", true},
      {"varlo-battle-*", "varlo-battle-a-b-c", true},
      {"varlo-battle-*", "varlo-battle", false},
      {"varlo-battle-*", "VARLO-battle-1", false},
      {"varlo-battle-*", "x-varlo-battle-1", false},
      {"private-*", "private-", true},
      {"private-*", "private-window", true},
      {"private-*", "varlo-game", false},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "main", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc-", false},
      {"*-end", "a-b-end", true},
      {"*-end", "a-b-end-", false},
      {"**", "x", true},
      // Only '*' is special.
      {"main?", "mainx", false},
      {"m[a]in", "main", false},
      {"m.in", "main", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(label_matches(row.pattern, row.label), row.expected) << row.pattern << " vs " << row.label;
  }
}

UrlPattern pattern(const char* text) {
  auto parsed = UrlPattern::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return std::move(parsed).value();
}

Origin remote(const char* url) {
  auto parsed = Url::parse(url);
  EXPECT_TRUE(parsed) << url << ": " << (parsed ? "" : parsed.error());
  return Origin::remote(std::move(parsed).value());
}

const std::vector<std::string> kPanelWindows = {"main", "varlo-battle-*", "private-*"};

CommandGrant local_grant(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
  return CommandGrant{GrantContext{Origin::Kind::Local, std::nullopt}, std::move(windows), std::move(webviews)};
}

CommandGrant remote_grant(const char* url_pattern, std::vector<std::string> windows) {
  return CommandGrant{GrantContext{Origin::Kind::Remote, pattern(url_pattern)}, std::move(windows), {}};
}

// A small table shaped like the shipped one, plus a few keys that isolate one rule each.
AccessRules rules() {
  AccessRules r;
  r.allowed["panel_cmd"] = {local_grant(kPanelWindows), remote_grant("https://app.varlo.test", kPanelWindows),
                            remote_grant("https://*.varlo.test", kPanelWindows)};
  r.allowed["local_only"] = {local_grant({"main"})};
  r.allowed["remote_only"] = {remote_grant("https://app.varlo.test", {"main"})};
  r.allowed["by_webview"] = {local_grant({}, {"panel-*"})};
  // A later grant still admits when an earlier one does not match.
  r.allowed["second_grant"] = {local_grant({"other"}), local_grant({"main"})};
  r.allowed["no_grants"] = {};
  r.allowed["denied_private"] = {local_grant(kPanelWindows)};
  r.denied["denied_private"] = {local_grant({"private-*"})};
  r.allowed["denied_remote"] = {local_grant(kPanelWindows), remote_grant("https://app.varlo.test", kPanelWindows)};
  r.denied["denied_remote"] = {remote_grant("https://app.varlo.test", {"*"})};
  r.denied["only_denied"] = {local_grant({"nobody"})};
  return r;
}

TEST(AclAdmits, Table) {
  const AccessRules r = rules();
  const Origin local = Origin::local();
  const Origin panel = remote("https://app.varlo.test/app/dutyforms?standalone=1#x");
  const Origin deep = remote("https://a.b.varlo.test/");
  const Origin bare = remote("https://varlo.test/");
  const Origin plain_http = remote("http://app.varlo.test/");
  const Origin other = remote("https://app.varlo.test.evil.example/");
  const Origin no_address{Origin::Kind::Remote, std::nullopt};

  const struct {
    const char* key;
    const char* window;
    const char* webview;
    const Origin* origin;
    bool expected;
  } rows[] = {
      {"panel_cmd", "main", "main", &local, true},
      {"panel_cmd", "main", "main", &panel, true},
      {"panel_cmd", "varlo-battle-", "varlo-battle-", &panel, true},
      {"panel_cmd", "private-1", "private-1", &deep, true},
      {"panel_cmd", "varlo-game", "varlo-game", &panel, false},
      {"panel_cmd", "Main", "Main", &local, false},
      {"panel_cmd", "main", "main", &bare, false},
      {"panel_cmd", "main", "main", &plain_http, false},
      {"panel_cmd", "main", "main", &other, false},
      {"panel_cmd", "main", "main", &no_address, false},
      {"unknown_cmd", "main", "main", &local, false},
      {"PANEL_CMD", "main", "main", &local, false},
      {"no_grants", "main", "main", &local, false},
      // The origin kind must agree with the grant's context.
      {"local_only", "main", "main", &local, true},
      {"local_only", "main", "main", &panel, false},
      {"remote_only", "main", "main", &panel, true},
      {"remote_only", "main", "main", &local, false},
      // Either label may match: the web view's patterns or the window's.
      {"by_webview", "anything", "panel-7", &local, true},
      {"by_webview", "panel-7", "anything", &local, false},
      {"second_grant", "main", "main", &local, true},
      // A matching denied grant wins over an allowed one; a non-matching one changes nothing.
      {"denied_private", "private-x", "private-x", &local, false},
      {"denied_private", "main", "main", &local, true},
      {"denied_remote", "main", "main", &panel, false},
      {"denied_remote", "main", "main", &local, true},
      {"only_denied", "main", "main", &local, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(acl_admits(r, row.key, row.window, row.webview, *row.origin), row.expected)
        << row.key << " from window " << row.window << ", web view " << row.webview << ", "
        << (row.origin->url ? row.origin->url->href() : std::string(row.origin == &local ? "local" : "no address"));
  }
}

TEST(AclTexts, NameTheKeyAsCalled) {
  EXPECT_EQ(acl_refusal("varlo_signin_state"), "Command varlo_signin_state not allowed by ACL");
  EXPECT_EQ(acl_refusal("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(command_not_found("tuvo_private_window"), "Command tuvo_private_window not found");
}

}  // namespace
}  // namespace shellkit
