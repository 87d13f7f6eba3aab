#include "main/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

#include "oskit/os_error.h"
#include "oskit/process.h"
#include "shellkit/text.h"

namespace varlo {

using oskit::ChildProcess;
using oskit::ClaimedDownload;
using oskit::Lookup;
using oskit::Output;
using oskit::path_text;
using oskit::ProgramLaunch;
using oskit::run_command;

namespace {

using shellkit::Json;
using shellkit::make_error;
using shellkit::Result;

std::string lower_file_name(const std::filesystem::path& download) {
  return shellkit::ascii_lower(shellkit::utf8_lossy(download.filename().native()));
}

bool is_appimage(const std::filesystem::path& download) { return lower_file_name(download).ends_with(".appimage"); }

void make_executable(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) ::chmod(file.c_str(), 0755);  // a failure shows at the start
}

ProgramLaunch installer_for(const std::filesystem::path& download) {
  const std::string name = lower_file_name(download);
  if (name.ends_with(".exe") || name.ends_with(".msi")) {
    return ProgramLaunch(download.string(), {"/S", "/UPDATE", "/R"}, Lookup::AsGiven, Output::Null);
  }
  if (is_appimage(download)) {
    make_executable(download);
    return ProgramLaunch(download.string(), {}, Lookup::AsGiven, Output::Null);
  }
  return ProgramLaunch("xdg-open", {download.string()}, Lookup::SearchPath, Output::Null);
}

// Asks for the update exit; when the event loop no longer takes the request, nothing
// else would end the process, so it ends here after flushing the standard streams.
void exit_now(const ExitRequester& request_exit) {
  bool delivered = false;
  try {
    delivered = request_exit && request_exit(kUpdateExitCode).ok();
  } catch (...) {
  }
  if (delivered) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(kUpdateExitCode);
}

void start_quit_thread(const ExitRequester& request_exit) {
  try {
    std::thread(quit_after_delay, request_exit).detach();
  } catch (const std::system_error&) {
    // The installer runs already and expects the shell to go: without a thread for
    // the delay, ask for the exit at once.
    exit_now(request_exit);
  }
}

}  // namespace

std::int32_t update_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  const double share = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<std::int32_t>(std::min(share, 100.0));
}

UpdateProgress make_update_progress(std::uint64_t received, std::uint64_t total) {
  return UpdateProgress{received, total, update_percent(received, total)};
}

std::string update_progress_text(const UpdateProgress& progress) {
  nlohmann::ordered_json json;
  json["received"] = progress.received;
  json["total"] = progress.total;
  json["percent"] = progress.percent;
  return json.dump();
}

Json update_progress_json(const UpdateProgress& progress) {
  return Json{{"received", progress.received}, {"total", progress.total}, {"percent", progress.percent}};
}

Result<void> emit_update_progress(const EventEmitter& emit, const UpdateProgress& progress) {
  if (!emit) return make_error("no event channel");
  try {
    return emit(std::string(kUpdateProgressEvent), update_progress_text(progress));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Result<Json> varlo_update_begin(UpdateSlot& slot, const std::string& filename, std::optional<std::uint64_t> total) {
  return run_command([&] { return oskit::begin_download(slot, UpdateSlot::folder_name, filename, total); });
}

Result<Json> varlo_update_chunk(UpdateSlot& slot, std::string_view data, const EventEmitter& emit) {
  oskit::DownloadCounts counts;
  auto answer = run_command([&] { return oskit::append_download(slot, data, &counts); });
  if (answer) {
    // A lost progress event never fails the piece that was written.
    (void)emit_update_progress(emit, make_update_progress(counts.received, counts.total));
  }
  return answer;
}

Result<Json> varlo_update_install(UpdateSlot& slot, ExitRequester request_exit) {
  return run_command([&]() -> Result<Json> {
    std::filesystem::path download;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    std::optional<ClaimedDownload> claimed;
    {
      auto guard = slot.lock();
      if (guard.poisoned()) return make_error(std::string(oskit::kStatePoisoned));
      if (!guard->path) return make_error(std::string(oskit::kNoDownload));
      download = *guard->path;
      total = guard->total;
      received = guard->received;
      // The installer runs a copy of its own, out of reach of every later download:
      // the slot keeps its file, so the same download can be installed again.
      auto claim = ClaimedDownload::claim(download, ClaimedDownload::How::Copy);
      if (!claim) return make_error("incomplete download");
      claimed.emplace(std::move(*claim));
    }

    struct stat info {};
    if (::stat(claimed->path().c_str(), &info) != 0 || info.st_size == 0 ||
        static_cast<std::uint64_t>(info.st_size) != received) {
      return make_error("incomplete download");
    }
    if (total != 0 && total != received) return make_error("size mismatch");

    if (is_appimage(download)) make_executable(download);
    // Not waited for: the installer outlives the shell, and is reaped by the main loop
    // should it end first. Its copy stays for as long as it may need it.
    auto installer = ChildProcess::spawn(installer_for(claimed->path()));
    if (!installer) return make_error("Failed to start installer: " + installer.error());
    claimed->keep();
    start_quit_thread(request_exit);
    return Json(path_text(download));
  });
}

void quit_after_delay(ExitRequester request_exit) {
  std::this_thread::sleep_for(kQuitDelay);
  exit_now(request_exit);
}

}  // namespace varlo
