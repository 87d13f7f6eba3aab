#include "dorvan/dorvan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dorvan/os_error.h"
#include "dorvan/process.h"
#include "dorvan/unique_fd.h"
#include "shellkit/runtime.h"
#include "shellkit/text.h"

namespace varlo {
namespace {

using shellkit::Json;
using shellkit::make_error;
using shellkit::Result;

constexpr std::string_view kAppImageEnding = ".AppImage";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// Copies the bytes and the permission bits of `from` to `to`, creating or overwriting it.
Result<void> copy_with_mode(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return os_error(errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return os_error(errno);
  const mode_t mode = info.st_mode & 07777;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return os_error(errno);
  if (::fchmod(out.get(), mode) != 0) return os_error(errno);

  bool use_sendfile = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n = 0;
    if (use_sendfile) {
      n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        use_sendfile = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      n = ::read(in.get(), buffer.data(), buffer.size());
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return os_error(errno);
        }
        done += w;
      }
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
  }
  if (int error = out.close(); error != 0) return os_error(error);
  return {};
}

Result<InstallResult> install_appimage(const std::filesystem::path& download) {
  const auto apps = applications_folder();
  if (!apps) return make_error("no home");
  if (auto made = create_dir_all(*apps); !made) return std::move(made).take_error();
  const auto name = download.filename();
  if (name.empty() || name == "." || name == "..") return make_error("bad name");

  const auto destination = *apps / name;
  if (auto copied = copy_with_mode(download, destination); !copied) return std::move(copied).take_error();
  remove_quietly(download);

  struct stat info {};
  if (::stat(destination.c_str(), &info) != 0) return os_error(errno);
  if (::chmod(destination.c_str(), 0755) != 0) return os_error(errno);
  return InstallResult{0, path_text(destination)};
}

Result<InstallResult> install_debian_package(const std::filesystem::path& download) {
  // apt-get takes an argument without '/' for a package name, so it always gets the
  // absolute path of the file we made.
  std::error_code ec;
  std::filesystem::path file = download.is_absolute() ? download : std::filesystem::absolute(download, ec);
  if (ec) return os_error(ec.value());
  auto child = ChildProcess::spawn(ProgramLaunch("pkexec", {"apt-get", "install", "-y", file.string()}, Lookup::SearchPath));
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
  return run_command([&] { return begin_download(slot, DorvanSlot::folder_name, filename, total); });
}

Result<Json> varlo_dorvan_chunk(DorvanSlot& slot, std::string_view data) {
  return run_command([&] { return append_download(slot, data); });
}

Result<Json> varlo_dorvan_cancel(DorvanSlot& slot) {
  return run_command([&]() -> Result<Json> {
    auto guard = slot.lock();
    if (guard.poisoned()) return make_error(std::string(kStatePoisoned));
    if (auto path = std::exchange(guard->path, std::nullopt)) remove_quietly(*path);
    guard->total = 0;
    guard->received = 0;
    return Json(nullptr);
  });
}

Result<Json> varlo_dorvan_launch(const std::string& path) {
  return run_command([&]() -> Result<Json> {
    std::string_view p = path;
    while (p.starts_with('"')) p.remove_prefix(1);
    while (p.ends_with('"')) p.remove_suffix(1);

    const std::string low = shellkit::to_lower_full(shellkit::utf8_lossy(p));
    if (low.find("varlo") == std::string::npos && low.find("وارلو") == std::string::npos) {
      return make_error("not a Varlo program");
    }
    const std::string program(p);
    // No file name holds a NUL; looked up as a C string, the text after one would be
    // dropped and a shorter path, one without the product word, found instead.
    struct stat info {};
    if (program.find('\0') != std::string::npos || ::stat(program.c_str(), &info) != 0) {
      return make_error("not installed");
    }

    // Started exactly as looked up (never searched on PATH); it runs on its own and
    // is reaped in the background when it ends.
    auto child = ChildProcess::spawn(ProgramLaunch(program));
    if (!child) return std::move(child).take_error();
    return Json(nullptr);
  });
}

void varlo_dorvan_install(std::shared_ptr<DorvanSlot> slot, std::optional<std::string> kind, Completion done) {
  std::filesystem::path download;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  auto taken = run_command([&]() -> Result<Json> {
    auto guard = slot->lock();
    if (guard.poisoned()) return make_error(std::string(kStatePoisoned));
    // The slot is emptied before any check: whatever follows, it names no download.
    auto path = std::exchange(guard->path, std::nullopt);
    if (!path) return make_error(std::string(kNoDownload));
    download = std::move(*path);
    total = guard->total;
    received = guard->received;
    return Json(nullptr);
  });
  if (!taken) {
    done(std::move(taken));
    return;
  }

  struct stat info {};
  const bool complete = ::stat(download.c_str(), &info) == 0 && info.st_size > 0 &&
                        static_cast<std::uint64_t>(info.st_size) == received && (total == 0 || total == received);
  if (!complete) {
    remove_quietly(download);
    done(make_error("incomplete download"));
    return;
  }

  try {
    shellkit::Runtime::global().spawn_blocking<Result<InstallResult>>(
        "install_package_task",
        [download, kind = kind.value_or("")] { return install_package_task(download, kind); },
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
