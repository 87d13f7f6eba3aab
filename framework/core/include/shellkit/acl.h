#pragma once
// Permission tables and the check made before any command runs: a call is admitted
// only when a grant matches both the calling window's label and the calling page.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shellkit/url.h"
#include "shellkit/urlpattern.h"

namespace shellkit {

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionComponent {
  std::string key;
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionGroup> other_groups;
};

// Where a call comes from: a page served from the application's own assets, or a
// remote page with its address.
struct Origin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::optional<Url> url;  // set for Remote

  static Origin local() { return Origin{}; }
  static Origin remote(Url url) { return Origin{Kind::Remote, std::move(url)}; }
};

struct GrantContext {
  Origin::Kind kind = Origin::Kind::Local;
  std::optional<UrlPattern> pattern;  // set for Remote
};

struct CommandGrant {
  GrantContext context;
  std::vector<std::string> windows;   // window-label patterns, '*' for any run
  std::vector<std::string> webviews;  // web-view-label patterns
};

using CommandGrantTable = std::map<std::string, std::vector<CommandGrant>>;

struct AccessRules {
  std::map<std::string, PermissionComponent> components;
  CommandGrantTable allowed;
  CommandGrantTable denied;
};

// Whole-label match; '*' stands for any run of characters, the empty one included.
bool label_matches(std::string_view pattern, std::string_view label);

// True when the call of `command_key` from this window, web view and origin is admitted.
bool acl_admits(const AccessRules& rules, std::string_view command_key, std::string_view window_label,
                std::string_view webview_label, const Origin& origin);

std::string acl_refusal(std::string_view command_key);     // "Command {} not allowed by ACL"
std::string command_not_found(std::string_view command_key);  // "Command {} not found"

}  // namespace shellkit
