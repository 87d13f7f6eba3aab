// The permission tables. The data below follows the tables' own layout: the commands
// of each component and its default group, in order; the code derives the permissions,
// the granted keys and their grants from it.
#include "access_rules.h"

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varlo/build_config.h"

namespace varlo {
namespace {

using Names = std::span<const std::string_view>;

// "__app-acl__": the shell's own commands; no default group.
constexpr std::array<std::string_view, 30> kShellCommands{
    "tuvo_devtools", "tuvo_private_window", "tuvo_set_options", "varlo_app_ready", "varlo_gate_open",
    "varlo_gate_show", "varlo_open_app_window", "varlo_open_window", "varlo_dorvan_begin",
    "varlo_dorvan_cancel", "varlo_dorvan_chunk", "varlo_dorvan_install", "varlo_dorvan_installed",
    "varlo_dorvan_launch", "varlo_rd_info", "varlo_rd_new_password", "varlo_rd_set_password",
    "varlo_rd_start", "varlo_signin_forget", "varlo_signin_forget_here", "varlo_signin_mint",
    "varlo_signin_share", "varlo_signin_state", "varlo_update_begin", "varlo_update_chunk",
    "varlo_update_install", "varlo_window_ctl", "tts_available", "tts_speak", "tts_stop"
};

// "core:app": its commands, then its default group in order; `shellkit_version` is the
// query of the framework's own version.
constexpr std::array<std::string_view, 15> kAppCommands{
    "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
    "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
    "set_dock_visibility", "shellkit_version", "supports_multiple_windows", "version"
};
// Entries are permission ids, not command names: each must equal "allow-" plus a command of the
// same component with '-' for '_', or framework_keys fails and no rules are built. This group
// leaves out 7 of the 15 commands, among them app_hide and set_app_theme.
constexpr std::array<std::string_view, 8> kAppDefault{
    "allow-version", "allow-name", "allow-shellkit-version", "allow-identifier", "allow-bundle-type",
    "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"
};

// "core:event": its commands, then its default group in order.
constexpr std::array<std::string_view, 4> kEventCommands{
    "emit", "emit_to", "listen", "unlisten"
};
// Covers all four commands of the component, in a different order from the list above.
constexpr std::array<std::string_view, 4> kEventDefault{
    "allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"
};

// "core:image": its commands, then its default group in order.
constexpr std::array<std::string_view, 5> kImageCommands{
    "from_bytes", "from_path", "new", "rgba", "size"
};
// The array size has to follow the entries. One too small does not compile, while one too large
// adds an empty name, which framework_keys rejects as an unknown permission.
constexpr std::array<std::string_view, 5> kImageDefault{
    "allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"
};

// "core:menu": its commands, then its default group in order.
constexpr std::array<std::string_view, 22> kMenuCommands{
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
    "set_text", "text"
};
// Names all 22 commands. A command added to the list above gets its permissions without further
// work, but is granted only once its id is added here too.
constexpr std::array<std::string_view, 22> kMenuDefault{
    "allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
    "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
    "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
    "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked", "allow-set-checked", "allow-set-icon"
};

// "core:path": its commands, then its default group in order.
constexpr std::array<std::string_view, 8> kPathCommands{
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"
};
// Also complete: eight commands, eight ids.
constexpr std::array<std::string_view, 8> kPathDefault{
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
    "allow-extname", "allow-basename", "allow-is-absolute"
};

// "core:resources": its commands, then its default group in order.
constexpr std::array<std::string_view, 1> kResourcesCommands{
    "close"
};
// The id "allow-close" also exists in "core:window". Ids are looked up within their own component,
// so the two do not clash.
constexpr std::array<std::string_view, 1> kResourcesDefault{
    "allow-close"
};

// "core:tray": its commands, then its default group in order.
constexpr std::array<std::string_view, 12> kTrayCommands{
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"
};
// Every tray command is listed. "allow-new" and "allow-set-icon" occur in the menu group as well,
// and the area in the final key keeps them apart: "plugin:tray|new" and "plugin:menu|new".
constexpr std::array<std::string_view, 12> kTrayDefault{
    "allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
    "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
    "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"
};

// "core:webview": its commands, then its default group in order.
constexpr std::array<std::string_view, 18> kWebviewCommands{
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show", "webview_size"
};
// Just 4 of the 18 commands: three queries and internal_toggle_devtools. The others, such as
// create_webview, still get permission entries but no granted key.
constexpr std::array<std::string_view, 4> kWebviewDefault{
    "allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"
};

// "core:window": its commands, then its default group in order.
constexpr std::array<std::string_view, 78> kWindowCommands{
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
    "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
    "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
    "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
    "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
    "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
    "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
    "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
    "theme", "title", "toggle_maximize", "unmaximize", "unminimize"
};
// 28 of the 78 commands, nearly all of them queries; internal_toggle_maximize is the one that
// acts. Commands such as close, set_size and start_dragging are left out and so get no key from
// this group.
constexpr std::array<std::string_view, 28> kWindowDefault{
    "allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
    "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
    "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
    "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
    "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
    "allow-scene-identifier", "allow-internal-toggle-maximize"
};

// Component "core" has no commands; its default group names the areas' default groups.
constexpr std::array<std::string_view, 9> kCoreDefault{
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default",
    "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
    "core:tray:default"
};

// One row of the table below. The views and spans own nothing and point at the constant arrays
// above, which live as long as the program; make_component copies the text into owned strings.
struct ComponentData {
  std::string_view key;
  Names commands;
  Names default_group;  // empty: the component has no default group
};

// Keys must be unique, since build_access_rules emplaces them into a map and a second row with the
// same key would be ignored. Every area named in kCoreDefault needs a row here with a default
// group, or building the rules fails.
constexpr std::array<ComponentData, 11> kComponents{{
    {"__app-acl__", kShellCommands, {}},
    {"core", {}, kCoreDefault},
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
}};

// Every granted key is open to these windows, in this order.
constexpr std::array<std::string_view, 3> kPanelWindows{"main", "varlo-battle-*", "private-*"};

// These three strings take a member of the core group apart in framework_keys, so they must agree
// with the spelling in kCoreDefault and in the component keys.
constexpr std::string_view kCoreKey = "core";
constexpr std::string_view kAreaPrefix = "core:";
constexpr std::string_view kDefaultSuffix = ":default";

// "allow-" or "deny-" and the command name with '-' for '_'.
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  // With the prefix "allow-", "inner_size" becomes "allow-inner-size". Two commands that differ
  // only in '_' and '-' would get the same id, and make_component would keep the first.
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// Turns one table row into owned data: two permissions for each command and, if the row has one,
// the default group. Members are copied without a check that they exist; framework_keys finds that
// out later for the areas it visits.
shellkit::PermissionComponent make_component(const ComponentData& data) {
  shellkit::PermissionComponent component;
  component.key = std::string(data.key);
  for (std::string_view command : data.commands) {
    std::string allow = permission_id("allow-", command);
    std::string deny = permission_id("deny-", command);
    // The entry keeps the command in its original spelling, with underscores. framework_keys reads
    // it from there, so the id never has to be turned back into a command name.
    component.permissions.emplace(allow, shellkit::PermissionEntry{allow, {std::string(command)}, {}});
    // Here the command goes into the second list and the allow list stays empty, so a deny id in a
    // default group would add no key.
    component.permissions.emplace(deny, shellkit::PermissionEntry{deny, {}, {std::string(command)}});
  }
  // An empty span leaves default_group unset rather than set to a group without members.
  // framework_keys tells the two apart: an unset group is an error, an empty one would just yield
  // nothing.
  if (!data.default_group.empty()) {
    shellkit::PermissionGroup group{"default", "", {}};
    for (std::string_view member : data.default_group) group.members.emplace_back(member);
    component.default_group = std::move(group);
  }
  return component;
}

// The framework keys that the default group of "core" allows: for each area default
// group it names, "plugin:" + area + "|" + every command its members allow.
shellkit::Result<std::vector<std::string>> framework_keys(
    const std::map<std::string, shellkit::PermissionComponent>& components) {
  // Keys come out in table order, area by area. Any name that cannot be resolved ends the whole
  // call with an error, so a slip in the tables cannot quietly shrink the granted set.
  std::vector<std::string> keys;
  const auto core = components.find(std::string(kCoreKey));
  if (core == components.end() || !core->second.default_group) return shellkit::make_error("no core default group");
  for (const std::string& member : core->second.default_group->members) {
    // Both ends are checked before the cuts below, which rely on the member having the form
    // "core:AREA:default".
    if (!member.starts_with(kAreaPrefix) || !member.ends_with(kDefaultSuffix))
      return shellkit::make_error("unexpected core group member " + member);
    // For "core:window:default" the 8 characters of ":default" come off the 19, which leaves the
    // component key "core:window"; dropping "core:" then gives the area "window".
    const std::string component_key = member.substr(0, member.size() - kDefaultSuffix.size());
    const std::string area = component_key.substr(kAreaPrefix.size());
    const auto component = components.find(component_key);
    if (component == components.end() || !component->second.default_group)
      return shellkit::make_error("no default group for " + member);
    for (const std::string& permission : component->second.default_group->members) {
      // Looked up in the area's own component only. "allow-inner-size" under "core:window" leads
      // to the command inner_size and so to the key "plugin:window|inner_size".
      const auto entry = component->second.permissions.find(permission);
      if (entry == component->second.permissions.end())
        return shellkit::make_error("unknown permission " + permission + " in " + member);
      for (const std::string& command : entry->second.allow) keys.push_back("plugin:" + area + "|" + command);
    }
  }
  return keys;
}

}  // namespace

// The host names are fixed at build time by the build configuration. build_access_rules takes them
// as an argument, so it can be run with other hosts as well.
RemoteHosts build_remote_hosts() { return RemoteHosts{VARLO_WEB_HOST, VARLO_SECOND_HOST, VARLO_DOMAIN}; }

// Builds the components first, then the list of keys, then one list of grants that every key
// receives. A failure at any step returns the error and no partly filled rules.
shellkit::Result<shellkit::AccessRules> build_access_rules(const RemoteHosts& hosts) {
  shellkit::AccessRules rules;
  // Has to come before framework_keys, which looks up "core" and each area in this map.
  for (const ComponentData& data : kComponents) rules.components.emplace(std::string(data.key), make_component(data));

  // The shell's own commands are granted under their bare names and do not depend on a default
  // group. These 30 and the 92 that the nine area groups yield make 122 keys.
  std::vector<std::string> keys(kShellCommands.begin(), kShellCommands.end());
  auto plugin_keys = framework_keys(rules.components);
  if (!plugin_keys) return std::move(plugin_keys).take_error();
  keys.insert(keys.end(), plugin_keys->begin(), plugin_keys->end());

  const std::array<std::string, 3> pattern_texts{
      "https://" + hosts.web_host,
      "https://" + hosts.second_host,
      "https://*." + hosts.domain,
  };
  std::vector<shellkit::CommandGrant> grants;
  const std::vector<std::string> windows(kPanelWindows.begin(), kPanelWindows.end());
  // The grant for local pages comes first and carries no address pattern. It names the same
  // windows as the remote ones.
  grants.push_back(shellkit::CommandGrant{{shellkit::Origin::Kind::Local, std::nullopt}, windows, {}});
  // One remote grant for each pattern, so each key ends up with four grants: one local and three
  // remote. A host that does not form a valid pattern stops the build, and the message quotes the
  // text that failed.
  for (const std::string& text : pattern_texts) {
    auto pattern = shellkit::UrlPattern::parse(text);
    if (!pattern) return shellkit::make_error("permission pattern " + text + ": " + pattern.error());
    grants.push_back(shellkit::CommandGrant{{shellkit::Origin::Kind::Remote, std::move(*pattern)}, windows, {}});
  }

  // Every key gets its own copy of the grants. A key that occurred twice would simply be written
  // again with the same value.
  for (const std::string& key : keys) rules.allowed.insert_or_assign(key, grants);
  return rules;
}

}  // namespace varlo
