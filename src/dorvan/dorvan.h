#pragma once
// Catalogue commands: stream a package into DorvanSlot, install it, list installed
// AppImages and start installed programs of the platform.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskit/download_slot.h"
#include "shellkit/json.h"
#include "shellkit/reply.h"
#include "shellkit/result.h"

namespace varlo {

using shellkit::Completion;

// The catalogue's download slot; a type of its own, so the application registers it and
// finds it by type.
struct DorvanSlot : oskit::DownloadSlot {
  static constexpr std::string_view folder_name = "varlo-dorvan";
};

struct InstallResult {
  int exit = 0;                     // pkexec's exit code, -1 for a signal, 0 for an AppImage
  std::optional<std::string> path;  // AppImage only: where it was installed
};
shellkit::Json to_json(const InstallResult& result);

struct InstalledApp {
  std::string key;
  std::string location;
  std::string name;
  std::string version;
};
shellkit::Json to_json(const InstalledApp& app);

// `HOME` joined with "Applications"; absent when `HOME` is unset or not UTF-8.
std::optional<std::filesystem::path> applications_folder();

// The naming rules of the installed list, on one file name (as text).
std::string installed_app_name(std::string_view file_name);
std::string version_from_file_name(std::string_view file_name);
// Null when the entry is not an AppImage by its name.
std::optional<InstalledApp> installed_app_entry(const std::filesystem::path& folder, const std::string& file_name);

// Blocking jobs; the commands run them on the runtime's blocking pool.
shellkit::Result<InstallResult> install_package_task(const std::filesystem::path& download, const std::string& kind);
std::vector<InstalledApp> list_installed_apps_task();

// The program `varlo_dorvan_launch` starts for `path`: quotes trimmed from both ends,
// the product word in the text and in the resolved path ("not a Varlo program"), and
// the path resolved, ".." and symbolic links included ("not installed" when it cannot be).
shellkit::Result<std::filesystem::path> launch_target(std::string_view path);

// Synchronous commands (main thread).
shellkit::Result<shellkit::Json> varlo_dorvan_begin(DorvanSlot& slot, const std::string& filename,
                                                    std::optional<std::uint64_t> total);
shellkit::Result<shellkit::Json> varlo_dorvan_chunk(DorvanSlot& slot, std::string_view data);
shellkit::Result<shellkit::Json> varlo_dorvan_cancel(DorvanSlot& slot);
shellkit::Result<shellkit::Json> varlo_dorvan_launch(const std::string& path);

// Asynchronous commands: called from a task on a worker; `done` is called exactly once,
// from a worker, when the blocking job has ended.
void varlo_dorvan_install(std::shared_ptr<DorvanSlot> slot, std::optional<std::string> kind, Completion done);
void varlo_dorvan_installed(Completion done);

}  // namespace varlo
