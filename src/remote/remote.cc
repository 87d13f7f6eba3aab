#include "remote/remote.h"

#include <sys/stat.h>

#include "oskit/process.h"
#include "shellkit/text.h"
#include "varlo/build_config.h"

namespace varlo {

using oskit::ChildProcess;
using oskit::Lookup;
using oskit::ProgramLaunch;

namespace {

using shellkit::Json;
using shellkit::make_error;
using shellkit::Result;

constexpr std::string_view kNotRemoteDesktop = "not the remote-desktop app";

// Runs a command body so that its one answer is always given, exceptions included.
template <class F>
void answer(const Completion& done, F&& body) {
  Result<Json> result = make_error("unexpected failure");
  try {
    result = body();
  } catch (const std::exception& e) {
    result = make_error(e.what());
  } catch (...) {
  }
  done(std::move(result));
}

Result<Json> run_waited(ProgramLaunch launch) {
  auto child = ChildProcess::spawn(launch);
  if (!child) return std::move(child).take_error();
  // The exit status says nothing the panel acts on: a refused authorization included.
  auto status = child->wait();
  if (!status) return std::move(status).take_error();
  return Json(nullptr);
}

}  // namespace

RemoteEnv RemoteEnv::shipped() {
  RemoteEnv env;
  env.panel_url = VARLO_PANEL_URL;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) env.exe_path = std::move(exe);
  return env;
}

bool is_remote_desktop_panel(std::string_view panel_url) {
  return panel_url.find(kRemoteDesktopMarker) != std::string_view::npos;
}

bool check_rd_password(std::string_view password) {
  if (!shellkit::is_valid_utf8(password)) return false;
  return shellkit::count_scalars(password) >= kRdPasswordMinChars && password.size() <= kRdPasswordMaxBytes &&
         password.find('"') == std::string_view::npos && password.find('\'') == std::string_view::npos;
}

std::string engine_not_installed_error() { return "engine not installed"; }

std::vector<std::filesystem::path> engine_candidates(const RemoteEnv& env) {
  std::vector<std::filesystem::path> candidates;
  if (env.exe_path && env.exe_path->has_parent_path()) {
    candidates.push_back(env.exe_path->parent_path() / "engine" / kEngineFileName);
  }
  candidates.insert(candidates.end(), env.fixed_places.begin(), env.fixed_places.end());
  return candidates;
}

std::optional<std::filesystem::path> find_remote_engine(const RemoteEnv& env) {
  for (const auto& candidate : engine_candidates(env)) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
  }
  return std::nullopt;
}

Result<std::string> run_remote_engine(const std::filesystem::path& engine, const std::string& argument) {
  ProgramLaunch launch(engine.string(), {argument});
  if (engine.has_parent_path()) launch.env_override.emplace("APPDIR", engine.parent_path().string());
  auto run = oskit::run_captured(launch);
  if (!run) return std::move(run).take_error();
  return std::string(shellkit::trim_unicode(shellkit::utf8_lossy(run->out)));
}

Json shape_engine_info(std::string_view output) {
  std::string_view state_line = "{}";
  for (std::size_t start = 0; start <= output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (shellkit::trim_unicode(line).starts_with('{')) {
      state_line = line;
      break;
    }
    start = end + 1;
  }

  Json info = Json::parse(state_line, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) info = Json::object();
  info["installed"] = true;
  const auto service = info.find("service");
  const bool service_running = service != info.end() && service->is_boolean() && service->get<bool>();
  if (!service_running) info["id"] = nullptr;
  return info;
}

void varlo_rd_start(Completion done, const RemoteEnv& env) {
  answer(done, [&]() -> Result<Json> {
    if (!is_remote_desktop_panel(env.panel_url)) return make_error(std::string(kNotRemoteDesktop));
    return run_waited(ProgramLaunch("systemctl", {"--user", "start", std::string(kEngineService)}, Lookup::SearchPath));
  });
}

void varlo_rd_set_password(const std::string& password, Completion done, const RemoteEnv& env) {
  answer(done, [&]() -> Result<Json> {
    if (!is_remote_desktop_panel(env.panel_url)) return make_error(std::string(kNotRemoteDesktop));
    if (!check_rd_password(password)) return make_error("bad password");
    const auto engine = find_remote_engine(env);
    if (!engine) return make_error(engine_not_installed_error());
    // The engine takes its password only as an argument; it is never logged here.
    return run_waited(ProgramLaunch("pkexec", {engine->string(), "--password", password}, Lookup::SearchPath));
  });
}

void varlo_rd_new_password(Completion done, const RemoteEnv& env) {
  answer(done, [&]() -> Result<Json> {
    if (!is_remote_desktop_panel(env.panel_url)) return make_error(std::string(kNotRemoteDesktop));
    const auto engine = find_remote_engine(env);
    if (!engine) return make_error(engine_not_installed_error());
    auto output = run_remote_engine(*engine, "--varlo-new-password");
    if (!output) return std::move(output).take_error();
    return Json(nullptr);
  });
}

void varlo_rd_info(Completion done, const RemoteEnv& env) {
  answer(done, [&]() -> Result<Json> {
    if (!is_remote_desktop_panel(env.panel_url)) return make_error(std::string(kNotRemoteDesktop));
    const auto engine = find_remote_engine(env);
    if (!engine) return Json{{"installed", false}};
    auto output = run_remote_engine(*engine, "--varlo-info");
    if (!output) return std::move(output).take_error();
    return shape_engine_info(*output);
  });
}

}  // namespace varlo
