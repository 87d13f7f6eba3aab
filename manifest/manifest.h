#pragma once
// The application's constant manifest: settings, package identity, embedded page,
// default window icon and permission tables. Pure data; no GTK.
#include "shellkit/manifest.h"

namespace varlo {

// The embedded pages: one placeholder "/index.html", stored Brotli-compressed.
shellkit::AssetTable varlo_asset_table();

// Builds the manifest from constants; it keeps its own copy of `assets`.
shellkit::Manifest build_app_manifest(const shellkit::AssetTable& assets);

}  // namespace varlo
