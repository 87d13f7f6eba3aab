#include "manifest.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "access_rules.h"
#include "bundle_icons.h"
#include "embedded.h"
#include "shellkit/api_bundle.h"

namespace varlo {
namespace {

constexpr const char* kProductName = "Varlo-dutyforms";
constexpr const char* kVersion = "1.1.0";
constexpr const char* kIdentifier = "io.varlo.desktop.dutyforms";
constexpr const char* kFrontendDir = "../dist-stub";
constexpr const char* kAuthors = "Varlo";
constexpr const char* kDescription = "Varlo desktop standalone \u2014 dutyforms";
constexpr const char* kInternalName = "varlo_dutyforms";

// The manifest is made from constants only; if one of them is wrong the program
// cannot run at all, so it stops here with the reason.
[[noreturn]] void broken_constant(const std::string& what) {
  std::fprintf(stderr, "application manifest: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

shellkit::AssetTable varlo_asset_table() {
  shellkit::AssetTable table;
  table.files.emplace("/index.html", std::span<const std::uint8_t>(embedded::index_html_br,
                                                                   embedded::index_html_br_size));
  return table;
}

shellkit::Manifest build_app_manifest(const shellkit::AssetTable& assets) {
  shellkit::Manifest manifest;

  shellkit::AppSettings& settings = manifest.settings;
  settings.product_name = kProductName;
  settings.version = kVersion;
  settings.identifier = kIdentifier;
  settings.frontend_dir = kFrontendDir;
  settings.bundle_icons.assign(kBundleIconPaths.begin(), kBundleIconPaths.end());
  settings.global_api = true;
  settings.gtk_app_id = false;
  settings.freeze_prototype = false;
  settings.asset_protocol = false;
  settings.csp = std::nullopt;

  manifest.assets = std::make_unique<shellkit::AssetTable>(assets);

  const std::size_t icon_bytes = std::size_t{embedded::window_icon_width} * embedded::window_icon_height * 4;
  manifest.default_window_icon = shellkit::WindowIcon{
      std::span<const std::uint8_t>(embedded::window_icon_rgba, icon_bytes),
      embedded::window_icon_width,
      embedded::window_icon_height,
  };

  shellkit::PackageIdentity& package = manifest.package;
  package.name = settings.product_name;
  const auto version = shellkit::SemVer::parse(std::string(kVersion));
  if (!version) broken_constant(std::string("version ") + kVersion + " does not parse");
  package.version = *version;
  package.authors = kAuthors;
  package.description = kDescription;
  package.internal_name = kInternalName;

  auto rules = build_access_rules(build_remote_hosts());
  if (!rules) broken_constant(rules.error());
  manifest.access_rules = std::move(*rules);

  manifest.global_api_scripts.emplace_back(shellkit::api_bundle_template());
  return manifest;
}

}  // namespace varlo
