#pragma once
// The application's constant description of itself, handed whole to the framework.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shellkit/acl.h"

namespace shellkit {

// Pages served from inside the program under the local scheme. Entries are stored
// Brotli-compressed and unpacked on every get.
struct AssetTable {
  std::map<std::string, std::span<const std::uint8_t>> files;
  std::vector<std::string> global_csp_hashes;
  std::map<std::string, std::vector<std::string>> page_csp_hashes;

  std::optional<std::vector<std::uint8_t>> get(const std::string& path) const;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries() const;
  std::vector<std::string> csp_hashes(const std::string& path) const;
  // The local scheme's lookup: the path, then path + ".html", path + "/index.html",
  // and finally "/index.html".
  std::optional<std::vector<std::uint8_t>> resolve(std::string path) const;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, not premultiplied
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  static std::optional<SemVer> parse(std::string_view text);
};

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  bool global_api = true;
  bool gtk_app_id = false;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::optional<std::string> csp;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string internal_name;
};

struct Manifest {
  AppSettings settings;
  std::unique_ptr<AssetTable> assets;
  std::optional<WindowIcon> default_window_icon;
  PackageIdentity package;
  AccessRules access_rules;
  std::vector<std::string> global_api_scripts;
};

}  // namespace shellkit
