// The manifest's constant content: permission tables, settings and identity, the
// embedded placeholder page and the default window icon.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "access_rules.h"
#include "manifest.h"
#include "shellkit/api_bundle.h"
#include "varlo/build_config.h"

namespace {

const shellkit::Manifest& manifest() {
  static const shellkit::AssetTable assets = varlo::varlo_asset_table();
  static const shellkit::Manifest built = varlo::build_app_manifest(assets);
  return built;
}

const shellkit::AccessRules& rules() { return manifest().access_rules; }

std::string dashed(const std::string& command) {
  std::string out = command;
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// --- permission components ---

TEST(ManifestTables, ComponentsWithTheirPermissionsAndDefaultGroups) {
  struct Row {
    const char* key;
    std::size_t permissions;
    std::size_t default_members;  // 0: no default group
  };
  const Row rows[] = {
      {"__app-acl__", 60, 0}, {"core", 0, 9},         {"core:app", 30, 8},   {"core:event", 8, 4},
      {"core:image", 10, 5},  {"core:menu", 44, 22},  {"core:path", 16, 8},  {"core:resources", 2, 1},
      {"core:tray", 24, 12},  {"core:webview", 36, 4}, {"core:window", 156, 28},
  };
  ASSERT_EQ(rules().components.size(), std::size(rows));
  std::size_t total = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    auto it = rules().components.find(row.key);
    ASSERT_NE(it, rules().components.end());
    const shellkit::PermissionComponent& component = it->second;
    EXPECT_EQ(component.key, row.key);
    EXPECT_EQ(component.permissions.size(), row.permissions);
    EXPECT_TRUE(component.other_groups.empty());
    total += component.permissions.size();
    if (row.default_members == 0) {
      EXPECT_FALSE(component.default_group.has_value());
    } else {
      ASSERT_TRUE(component.default_group.has_value());
      EXPECT_EQ(component.default_group->identifier, "default");
      EXPECT_EQ(component.default_group->description, "");
      EXPECT_EQ(component.default_group->members.size(), row.default_members);
    }
  }
  EXPECT_EQ(total, 386u);
}

TEST(ManifestTables, EveryCommandHasOneAllowAndOneDenyPermission) {
  for (const auto& [key, component] : rules().components) {
    SCOPED_TRACE(key);
    std::set<std::string> allowed, denied;
    for (const auto& [id, entry] : component.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(entry.identifier, id);
      if (id.starts_with("allow-")) {
        ASSERT_EQ(entry.allow.size(), 1u);
        EXPECT_TRUE(entry.deny.empty());
        EXPECT_EQ(id, "allow-" + dashed(entry.allow[0]));
        allowed.insert(entry.allow[0]);
      } else {
        ASSERT_TRUE(id.starts_with("deny-"));
        ASSERT_EQ(entry.deny.size(), 1u);
        EXPECT_TRUE(entry.allow.empty());
        EXPECT_EQ(id, "deny-" + dashed(entry.deny[0]));
        denied.insert(entry.deny[0]);
      }
    }
    EXPECT_EQ(allowed, denied);
    EXPECT_EQ(allowed.size() * 2, component.permissions.size());
  }
}

TEST(ManifestTables, DefaultGroupsKeepTheirOrderAndNameOwnAllowPermissions) {
  const std::vector<std::string> core{"core:path:default",      "core:event:default",     "core:window:default",
                                      "core:webview:default",   "core:app:default",       "core:image:default",
                                      "core:resources:default", "core:menu:default",      "core:tray:default"};
  EXPECT_EQ(rules().components.at("core").default_group->members, core);

  const std::vector<std::string> app{"allow-version",           "allow-name",
                                     "allow-shellkit-version",  "allow-identifier",
                                     "allow-bundle-type",       "allow-register-listener",
                                     "allow-remove-listener",   "allow-supports-multiple-windows"};
  EXPECT_EQ(rules().components.at("core:app").default_group->members, app);

  const std::vector<std::string> webview{"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                                         "allow-internal-toggle-devtools"};
  EXPECT_EQ(rules().components.at("core:webview").default_group->members, webview);

  const auto& window = rules().components.at("core:window").default_group->members;
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");

  for (const auto& [key, component] : rules().components) {
    if (key == "core" || !component.default_group) continue;
    SCOPED_TRACE(key);
    for (const std::string& member : component.default_group->members) {
      EXPECT_TRUE(member.starts_with("allow-")) << member;
      EXPECT_TRUE(component.permissions.contains(member)) << member;
    }
  }
}

// --- granted-command table ---

TEST(ManifestTables, GrantedKeysPerArea) {
  EXPECT_EQ(rules().allowed.size(), 122u);
  EXPECT_TRUE(rules().denied.empty());

  std::map<std::string, std::size_t> per_area;
  for (const auto& [key, grants] : rules().allowed) {
    const auto bar = key.find('|');
    per_area[key.starts_with("plugin:") && bar != std::string::npos ? key.substr(7, bar - 7) : "(shell)"]++;
  }
  const std::map<std::string, std::size_t> expected{
      {"(shell)", 30}, {"app", 8},  {"event", 4},   {"image", 5},   {"menu", 22},
      {"path", 8},     {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
  };
  EXPECT_EQ(per_area, expected);

  // Every allow- permission of "__app-acl__" is granted under its bare command name.
  for (const auto& [id, entry] : rules().components.at("__app-acl__").permissions) {
    for (const std::string& command : entry.allow) EXPECT_TRUE(rules().allowed.contains(command)) << command;
  }

  struct Row {
    const char* key;
    bool granted;
  };
  const Row rows[] = {
      {"plugin:app|shellkit_version", true},
      {"plugin:app|version", true},
      {"plugin:app|app_hide", false},
      {"plugin:window|is_maximized", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|close", false},
      {"plugin:window|set_size", false},
      {"plugin:window|maximize", false},
      {"plugin:webview|create_webview_window", false},
      {"plugin:webview|internal_toggle_devtools", true},
      {"plugin:menu|set_as_help_menu_for_nsapp", true},
      {"plugin:resources|close", true},
      {"tuvo_devtools", true},
      {"varlo_window_ctl", true},
      {"window|is_maximized", false},
      {"plugin:window|allow-is-maximized", false},
  };
  for (const Row& row : rows) EXPECT_EQ(rules().allowed.contains(row.key), row.granted) << row.key;
}

TEST(ManifestTables, EveryKeyHasTheSameFourGrantsInOrder) {
  const std::vector<std::string> windows{"main", "varlo-battle-*", "private-*"};
  const std::string patterns[] = {std::string("https://") + VARLO_WEB_HOST, std::string("https://") + VARLO_SECOND_HOST,
                                  std::string("https://*.") + VARLO_DOMAIN};
  for (const auto& [key, grants] : rules().allowed) {
    SCOPED_TRACE(key);
    ASSERT_EQ(grants.size(), 4u);
    EXPECT_EQ(grants[0].context.kind, shellkit::Origin::Kind::Local);
    EXPECT_FALSE(grants[0].context.pattern.has_value());
    for (std::size_t i = 0; i < 3; ++i) {
      const shellkit::GrantContext& context = grants[i + 1].context;
      EXPECT_EQ(context.kind, shellkit::Origin::Kind::Remote);
      ASSERT_TRUE(context.pattern.has_value());
      EXPECT_EQ(context.pattern->source(), patterns[i]);
    }
    for (const shellkit::CommandGrant& grant : grants) {
      EXPECT_EQ(grant.windows, windows);
      EXPECT_TRUE(grant.webviews.empty());
    }
  }
}

TEST(ManifestTables, AHostThatIsNoPatternFailsTheBuild) {
  auto built = varlo::build_access_rules({"bad host", VARLO_SECOND_HOST, VARLO_DOMAIN});
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().find("https://bad host"), std::string::npos) << built.error();
}

// --- settings and identity ---

TEST(ManifestSettings, SettingsAndPackageIdentity) {
  const shellkit::AppSettings& settings = manifest().settings;
  EXPECT_EQ(settings.product_name, "Varlo-dutyforms");
  EXPECT_EQ(settings.version, "1.1.0");
  EXPECT_EQ(settings.identifier, "io.varlo.desktop.dutyforms");
  EXPECT_EQ(settings.identifier.size(), 26u);
  EXPECT_EQ(settings.frontend_dir, "../dist-stub");
  EXPECT_TRUE(settings.global_api);
  EXPECT_FALSE(settings.gtk_app_id);
  EXPECT_FALSE(settings.freeze_prototype);
  EXPECT_FALSE(settings.asset_protocol);
  EXPECT_FALSE(settings.csp.has_value());

  const shellkit::PackageIdentity& package = manifest().package;
  EXPECT_EQ(package.name, "Varlo-dutyforms");
  EXPECT_EQ(package.version.major, 1u);
  EXPECT_EQ(package.version.minor, 1u);
  EXPECT_EQ(package.version.patch, 0u);
  EXPECT_EQ(package.version.pre_release, "");
  EXPECT_EQ(package.version.build, "");
  EXPECT_EQ(package.authors, "Varlo");
  EXPECT_EQ(package.description, "Varlo desktop standalone \xE2\x80\x94 dutyforms");
  EXPECT_EQ(package.description.size(), 38u);
  EXPECT_EQ(package.internal_name, "varlo_dutyforms");

  ASSERT_EQ(manifest().global_api_scripts.size(), 1u);
  EXPECT_EQ(manifest().global_api_scripts[0], shellkit::api_bundle_template());
}

TEST(ManifestSettings, BundleIconsAreTheFilesOfDesktopIcons) {
  const char* names[] = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico"};
  const auto& icons = manifest().settings.bundle_icons;
  ASSERT_EQ(icons.size(), std::size(names));
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const std::filesystem::path path(icons[i]);
    EXPECT_TRUE(path.is_absolute()) << icons[i];
    EXPECT_EQ(path.filename(), names[i]);
    EXPECT_EQ(path.parent_path().filename(), "desktop-icons");
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << icons[i];
  }
}

TEST(ManifestSettings, TheManifestOwnsACopyOfTheAssets) {
  shellkit::AssetTable assets = varlo::varlo_asset_table();
  shellkit::Manifest built = varlo::build_app_manifest(assets);
  ASSERT_TRUE(built.assets);
  assets.files.clear();  // the caller's table may go away
  EXPECT_TRUE(built.assets->get("/index.html").has_value());
}

// --- placeholder page ---

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ManifestPage, PlaceholderUnpacksToAnEmptyDocumentWithoutScript) {
  const shellkit::AssetTable table = varlo::varlo_asset_table();
  ASSERT_EQ(table.files.size(), 1u);
  ASSERT_TRUE(table.files.contains("/index.html"));
  EXPECT_TRUE(table.global_csp_hashes.empty());
  EXPECT_TRUE(table.page_csp_hashes.empty());
  EXPECT_TRUE(table.csp_hashes("/index.html").empty());

  const auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_LT(table.files.at("/index.html").size(), page->size());  // stored packed

  // Byte for byte the file in dist-stub.
  std::ifstream source(VARLO_TEST_DIST_STUB_INDEX, std::ios::binary);
  ASSERT_TRUE(source);
  const std::string expected{std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()};
  const std::string text = as_text(*page);
  EXPECT_EQ(text, expected);

  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* tag : {"<script", "<style", "<link", "<title", "<meta", "<img", "<iframe"})
    EXPECT_EQ(lower.find(tag), std::string::npos) << tag;

  // Without its comment and white space between tags, nothing is left but the doctype
  // and an empty html with an empty body.
  std::string bare = std::regex_replace(text, std::regex("<!--[\\s\\S]*?-->"), "");
  bare = std::regex_replace(bare, std::regex(">\\s+"), ">");
  bare = std::regex_replace(bare, std::regex("\\s+<"), "<");
  EXPECT_EQ(bare, "<!DOCTYPE html><html><body></body></html>");
  EXPECT_NE(text.find("<!--"), std::string::npos);
}

TEST(ManifestPage, EveryLocalPathIsAnsweredWithThePlaceholder) {
  const shellkit::AssetTable table = varlo::varlo_asset_table();
  const auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  for (const char* path : {"/", "/index.html", "index.html", "/app/dutyforms", "/a/b/c.js", ""}) {
    EXPECT_EQ(table.resolve(path), page) << path;
  }
  EXPECT_FALSE(table.get("/other.html").has_value());
}

// --- default window icon ---

TEST(ManifestIcon, ThirtyTwoSquareBluePageOnATransparentGround) {
  ASSERT_TRUE(manifest().default_window_icon.has_value());
  const shellkit::WindowIcon& icon = *manifest().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);

  int opaque_blue = 0, partial = 0, visible = 0;
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const std::uint8_t* px = &icon.rgba[(y * 32 + x) * 4];
      const int r = px[0], g = px[1], b = px[2], a = px[3];
      if (a == 0) continue;
      ++visible;
      if (a < 255) ++partial;
      if (a == 255 && b > r + 60 && b > g + 40) ++opaque_blue;
      EXPECT_TRUE(x >= 6 && x <= 29 && y >= 3 && y <= 30) << "visible pixel at " << x << "," << y;
    }
  }
  EXPECT_GT(opaque_blue, 200);
  EXPECT_GT(partial, 20);  // anti-aliased edges
  EXPECT_LT(visible, 1024);
  for (std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u}) EXPECT_EQ(icon.rgba[corner * 4 + 3], 0) << corner;
}

}  // namespace
