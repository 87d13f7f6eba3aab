#pragma once
// Control of the locally installed remote-desktop engine, for the remote-desktop panel
// only. The panel URL and the places searched are inputs, so the same logic runs as a
// remote-desktop build would in tests.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shellkit/json.h"
#include "shellkit/reply.h"
#include "shellkit/result.h"

namespace varlo {

inline constexpr std::string_view kRemoteDesktopMarker = "/app/remote-desktop";
inline constexpr std::string_view kEngineFileName = "varloremotedesktop";
inline constexpr std::string_view kEngineService = "varlo-remote-desktop.service";
inline constexpr std::size_t kRdPasswordMinChars = 8;
inline constexpr std::size_t kRdPasswordMaxBytes = 128;

struct RemoteEnv {
  std::string panel_url;
  // The running executable; its folder's "engine/varloremotedesktop" is searched first.
  std::optional<std::filesystem::path> exe_path;
  // Searched after that, in order.
  std::vector<std::filesystem::path> fixed_places = {"/opt/varlo-remote-desktop/varloremotedesktop",
                                                     "/usr/bin/varloremotedesktop"};

  // This build: its panel URL and /proc/self/exe.
  static RemoteEnv shipped();
};

bool is_remote_desktop_panel(std::string_view panel_url);
bool check_rd_password(std::string_view password);
std::string engine_not_installed_error();

std::vector<std::filesystem::path> engine_candidates(const RemoteEnv& env);
// The first candidate that is a regular file, following symbolic links.
std::optional<std::filesystem::path> find_remote_engine(const RemoteEnv& env);
// Runs the engine with one argument (APPDIR set to its folder); its standard output
// as text, trimmed. The exit status and standard error do not matter.
shellkit::Result<std::string> run_remote_engine(const std::filesystem::path& engine, const std::string& argument);
// RemoteEngineInfo from the engine's "--varlo-info" output.
shellkit::Json shape_engine_info(std::string_view output);

// The command bodies. They block until their child process ends, so they run on a
// worker; each answers through `done` exactly once.
using shellkit::Completion;
void varlo_rd_info(Completion done, const RemoteEnv& env = RemoteEnv::shipped());
void varlo_rd_start(Completion done, const RemoteEnv& env = RemoteEnv::shipped());
void varlo_rd_set_password(const std::string& password, Completion done, const RemoteEnv& env = RemoteEnv::shipped());
void varlo_rd_new_password(Completion done, const RemoteEnv& env = RemoteEnv::shipped());

}  // namespace varlo
