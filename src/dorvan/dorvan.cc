#include "dorvan/dorvan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "oskit/os_error.h"
#include "oskit/process.h"
#include "oskit/unique_fd.h"
#include "shellkit/runtime.h"
#include "shellkit/text.h"

namespace varlo {

using oskit::ChildProcess;
using oskit::ClaimedDownload;
using oskit::os_error;
using oskit::path_text;
using oskit::ProgramLaunch;
using oskit::run_command;
using oskit::UniqueFd;

namespace {

using shellkit::Json;
using shellkit::make_error;
using shellkit::Result;

constexpr std::string_view kAppImageEnding = ".AppImage";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool holds_product_word(std::string_view path) {
  const std::string low = shellkit::to_lower_full(shellkit::utf8_lossy(path));
  return low.find("varlo") != std::string::npos || low.find("وارلو") != std::string::npos;
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// Writes a copy of `from` beside `to` and renames it over `to`, so that `to` is either
// the old file, untouched, or the whole new one: also over a copy that is running, and
// on a disk that fills up half-way. No temporary file stays behind on a failure.
Result<void> replace_with_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return os_error(errno);
  const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return os_error(errno);

  std::string temp_name;
  UniqueFd out;
  for (int attempt = 0; !out; ++attempt) {
    auto suffix = oskit::random_hex(6);
    if (!suffix) return std::move(suffix).take_error();
    temp_name = "." + to.filename().string() + "." + *suffix;
    out.reset(::openat(folder_fd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0755));
    if (!out && (errno != EEXIST || attempt == 16)) return os_error(errno);
  }
  auto written = [&]() -> Result<void> {
    if (::fchmod(out.get(), 0755) != 0) return os_error(errno);  // the umask had its say at the open
    if (auto copied = oskit::copy_bytes(in.get(), out.get()); !copied) return copied;
    if (::fsync(out.get()) != 0) return os_error(errno);
    if (const int error = out.close(); error != 0) return os_error(error);
    if (::renameat(folder_fd.get(), temp_name.c_str(), folder_fd.get(), to.filename().c_str()) != 0) {
      return os_error(errno);
    }
    return {};
  }();
  if (!written) ::unlinkat(folder_fd.get(), temp_name.c_str(), 0);
  return written;
}

Result<InstallResult> install_appimage(const std::filesystem::path& download) {
  const auto apps = applications_folder();
  if (!apps) return make_error("no home");
  if (auto made = oskit::create_dirs(*apps, 0777); !made) return std::move(made).take_error();
  const auto name = download.filename();
  if (name.empty() || name == "." || name == "..") return make_error("bad name");

  const auto destination = *apps / name;
  if (auto replaced = replace_with_copy(download, destination); !replaced) return std::move(replaced).take_error();
  remove_quietly(download);
  return InstallResult{0, path_text(destination)};
}

Result<InstallResult> install_debian_package(const std::filesystem::path& download) {
  // apt-get takes an argument without '/' for a package name, so it always gets the
  // absolute path of the file we made.
  std::error_code ec;
  std::filesystem::path file = download.is_absolute() ? download : std::filesystem::absolute(download, ec);
  if (ec) return os_error(ec.value());
  auto child = ChildProcess::spawn(ProgramLaunch("pkexec", {"apt-get", "install", "-y", file.string()}, oskit::Lookup::SearchPath));
  if (!child) return std::move(child).take_error();
  auto exit_code = child->wait();
  if (!exit_code) return std::move(exit_code).take_error();
  remove_quietly(download);
  return InstallResult{*exit_code, std::nullopt};
}

}  // namespace

Json to_json(const InstallResult& result) {
  Json json = Json::object();
  json["exit"] = result.exit;
  if (result.path) json["path"] = *result.path;
  return json;
}

Json to_json(const InstalledApp& app) {
  return Json{{"key", app.key}, {"location", app.location}, {"name", app.name}, {"version", app.version}};
}

std::optional<std::filesystem::path> applications_folder() {
  auto home = shellkit::env_text("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / "Applications";
}

std::string installed_app_name(std::string_view file_name) {
  while (file_name.ends_with(kAppImageEnding)) file_name.remove_suffix(kAppImageEnding.size());
  return std::string(file_name);
}

std::string version_from_file_name(std::string_view file_name) {
  std::size_t i = 0;
  while (i < file_name.size()) {
    if (!is_digit(file_name[i]) && file_name[i] != '.') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < file_name.size() && (is_digit(file_name[end]) || file_name[end] == '.')) ++end;
    std::string_view run = file_name.substr(i, end - i);
    if (is_digit(run.front()) && run.find('.') != std::string_view::npos) {
      while (run.ends_with('.')) run.remove_suffix(1);
      return std::string(run);
    }
    i = end;
  }
  return {};
}

std::optional<InstalledApp> installed_app_entry(const std::filesystem::path& folder, const std::string& file_name) {
  std::string name = shellkit::utf8_lossy(file_name);
  if (!shellkit::ascii_lower(name).ends_with(".appimage")) return std::nullopt;
  InstalledApp app;
  app.name = installed_app_name(name);
  app.version = version_from_file_name(name);
  app.location = path_text(folder / file_name);
  app.key = std::move(name);
  return app;
}

Result<InstallResult> install_package_task(const std::filesystem::path& download, const std::string& kind) {
  const std::string lower = shellkit::ascii_lower(path_text(download));
  if (lower.ends_with(".appimage") || shellkit::ascii_lower(kind) == "appimage") return install_appimage(download);
  if (lower.ends_with(".deb")) return install_debian_package(download);
  return make_error("unknown package kind");
}

std::vector<InstalledApp> list_installed_apps_task() {
  std::vector<InstalledApp> apps;
  const auto folder = applications_folder();
  if (!folder) return apps;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder->c_str()), ::closedir);
  if (!dir) return apps;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;  // the end, or a read error: keep what was found
    const std::string file_name = entry->d_name;
    if (file_name == "." || file_name == "..") continue;
    if (auto app = installed_app_entry(*folder, file_name)) apps.push_back(std::move(*app));
  }
  return apps;
}

Result<Json> varlo_dorvan_begin(DorvanSlot& slot, const std::string& filename, std::optional<std::uint64_t> total) {
  return run_command([&] { return oskit::begin_download(slot, DorvanSlot::folder_name, filename, total); });
}

Result<Json> varlo_dorvan_chunk(DorvanSlot& slot, std::string_view data) {
  return run_command([&] { return oskit::append_download(slot, data); });
}

Result<Json> varlo_dorvan_cancel(DorvanSlot& slot) {
  return run_command([&]() -> Result<Json> {
    auto guard = slot.lock();
    if (guard.poisoned()) return make_error(std::string(oskit::kStatePoisoned));
    if (auto path = std::exchange(guard->path, std::nullopt)) remove_quietly(*path);
    guard->total = 0;
    guard->received = 0;
    return Json(nullptr);
  });
}

Result<std::filesystem::path> launch_target(std::string_view path) {
  while (path.starts_with('"')) path.remove_prefix(1);
  while (path.ends_with('"')) path.remove_suffix(1);
  if (!holds_product_word(path)) return make_error("not a Varlo program");
  // No file name holds a NUL; looked up as a C string, the text after one would be
  // dropped and a shorter path, one without the product word, found instead.
  const std::string program(path);
  if (program.find('\0') != std::string::npos) return make_error("not installed");
  // Judged where it really is: ".." and symbolic links can lead out of any folder
  // whose name the text shows.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(program.c_str(), nullptr), &std::free);
  if (!resolved) return make_error("not installed");
  std::filesystem::path target(resolved.get());
  if (!holds_product_word(target.native())) return make_error("not a Varlo program");
  return target;
}

Result<Json> varlo_dorvan_launch(const std::string& path) {
  return run_command([&]() -> Result<Json> {
    auto target = launch_target(path);
    if (!target) return std::move(target).take_error();
    // Started exactly as resolved (never searched on PATH); it runs on its own and is
    // reaped by the main loop when it ends.
    auto child = ChildProcess::spawn(ProgramLaunch(target->string()));
    if (!child) return std::move(child).take_error();
    return Json(nullptr);
  });
}

void varlo_dorvan_install(std::shared_ptr<DorvanSlot> slot, std::optional<std::string> kind, Completion done) {
  std::optional<ClaimedDownload> claimed;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  auto taken = run_command([&]() -> Result<Json> {
    auto guard = slot->lock();
    if (guard.poisoned()) return make_error(std::string(oskit::kStatePoisoned));
    // The slot is emptied before any check: whatever follows, it names no download.
    auto path = std::exchange(guard->path, std::nullopt);
    if (!path) return make_error(std::string(oskit::kNoDownload));
    total = guard->total;
    received = guard->received;
    // Claimed while the lock is held, so no piece of ours lands in it afterwards, and
    // a later download of the same name gets a file of its own.
    auto claim = ClaimedDownload::claim(*path, ClaimedDownload::How::Move);
    if (!claim) return make_error("incomplete download");
    claimed.emplace(std::move(*claim));
    return Json(nullptr);
  });
  if (!taken) {
    done(std::move(taken));
    return;
  }

  struct stat info {};
  const bool complete = ::stat(claimed->path().c_str(), &info) == 0 && info.st_size > 0 &&
                        static_cast<std::uint64_t>(info.st_size) == received && (total == 0 || total == received);
  if (!complete) {
    done(make_error("incomplete download"));
    return;
  }

  try {
    // The job owns the claimed file: it is removed once the install has ended, however
    // it ended.
    auto download = std::make_shared<ClaimedDownload>(std::move(*claimed));
    shellkit::Runtime::global().spawn_blocking<Result<InstallResult>>(
        "install_package_task",
        [download, kind = kind.value_or("")] {
          auto result = install_package_task(download->path(), kind);
          download->remove();
          return result;
        },
        [done](Result<Result<InstallResult>> outcome) {
          if (!outcome) return done(std::move(outcome).take_error());
          Result<InstallResult> result = std::move(outcome).value();
          if (!result) return done(std::move(result).take_error());
          done(to_json(*result));
        });
  } catch (const std::exception& e) {
    done(make_error(e.what()));
  }
}

void varlo_dorvan_installed(Completion done) {
  try {
    shellkit::Runtime::global().spawn_blocking<std::vector<InstalledApp>>(
        "list_installed_apps_task", [] { return list_installed_apps_task(); },
        [done](Result<std::vector<InstalledApp>> outcome) {
          if (!outcome) return done(std::move(outcome).take_error());
          Json list = Json::array();
          for (const auto& app : *outcome) list.push_back(to_json(app));
          done(std::move(list));
        });
  } catch (const std::exception& e) {
    done(make_error(e.what()));
  }
}

}  // namespace varlo
