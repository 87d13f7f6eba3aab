#include "oskit/download_slot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "oskit/os_error.h"
#include "shellkit/base64.h"
#include "shellkit/text.h"

namespace oskit {
namespace {

using shellkit::make_error;
using shellkit::Result;

constexpr std::size_t kMaxInstallerName = 128;
constexpr std::array<std::string_view, 4> kInstallerSuffixes = {".exe", ".msi", ".appimage", ".deb"};

bool kept_in_name(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

Result<DownloadFolder> unsafe_folder(const std::filesystem::path& folder, std::string_view reason) {
  return make_error("unsafe download folder " + path_text(folder) + ": " + std::string(reason));
}

}  // namespace

std::filesystem::path temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

Result<std::string> check_installer_name(std::string_view proposed) {
  const auto slash = proposed.find_last_of("/\\");
  if (slash != std::string_view::npos) proposed.remove_prefix(slash + 1);

  std::string name;
  name.reserve(proposed.size());
  for (unsigned char c : proposed) {
    if (kept_in_name(c)) name.push_back(static_cast<char>(c));
  }
  const auto first = name.find_first_not_of('.');
  if (first == std::string::npos) {
    name.clear();
  } else {
    name = name.substr(first, name.find_last_not_of('.') - first + 1);
  }
  if (name.empty() || name.size() > kMaxInstallerName) return make_error("bad installer name");

  const std::string lower = shellkit::ascii_lower(name);
  for (auto suffix : kInstallerSuffixes) {
    if (lower.ends_with(suffix)) return name;
  }
  return make_error("unsupported installer kind");
}

Result<DownloadFolder> open_download_folder(std::string_view folder_name) {
  const std::filesystem::path tmp = temp_folder();
  const std::filesystem::path folder = tmp / folder_name;
  if (auto made = create_dirs(tmp, 0777); !made) return std::move(made).take_error();
  // Private from the first moment: the mode is given to mkdir itself, not fixed later.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return open_private_folder(folder);
}

Result<DownloadFolder> open_private_folder(const std::filesystem::path& folder) {
  struct stat link_info {};
  if (::lstat(folder.c_str(), &link_info) != 0) return os_error(errno);
  if (S_ISLNK(link_info.st_mode)) return unsafe_folder(folder, "it is a symbolic link");
  if (!S_ISDIR(link_info.st_mode)) return unsafe_folder(folder, "it is not a directory");

  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return unsafe_folder(folder, "it is a symbolic link");
    return os_error(errno);
  }
  // Judge the folder that is open, not whatever the name pointed at a moment ago.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  if (!S_ISDIR(info.st_mode)) return unsafe_folder(folder, "it is not a directory");
  if (info.st_uid != ::geteuid()) return unsafe_folder(folder, "it is not owned by the current user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unsafe_folder(folder, "it is writable by group or others");
  return DownloadFolder{folder, std::move(fd)};
}

Result<ClaimedDownload> ClaimedDownload::claim(const std::filesystem::path& download, How how) {
  const auto name = download.filename();
  if (name.empty() || name == "." || name == "..") return os_error(EINVAL);
  auto folder = open_private_folder(download.has_parent_path() ? download.parent_path() : ".");
  if (!folder) return std::move(folder).take_error();

  std::string claim_name;
  for (int attempt = 0;; ++attempt) {
    auto suffix = random_hex(8);
    if (!suffix) return std::move(suffix).take_error();
    claim_name = ".claimed-" + *suffix;
    if (::mkdirat(folder->fd.get(), claim_name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 16) return os_error(errno);
  }
  UniqueFd claim_fd(::openat(folder->fd.get(), claim_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // From here on the claim's folder goes again on every failure.
  ClaimedDownload claimed(folder->path / claim_name / name);
  if (!claim_fd) return os_error(errno);

  if (how == How::Move) {
    if (::renameat(folder->fd.get(), name.c_str(), claim_fd.get(), name.c_str()) != 0) return os_error(errno);
    return claimed;
  }
  UniqueFd in(::openat(folder->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return os_error(errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return os_error(EINVAL);
  UniqueFd out(::openat(claim_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return os_error(errno);
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) return os_error(errno);
  if (auto copied = copy_bytes(in.get(), out.get()); !copied) return std::move(copied).take_error();
  if (const int error = out.close(); error != 0) return os_error(error);
  return claimed;
}

ClaimedDownload::ClaimedDownload(ClaimedDownload&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

ClaimedDownload::~ClaimedDownload() { remove(); }

void ClaimedDownload::remove() {
  if (m_path.empty()) return;
  ::unlink(m_path.c_str());
  ::rmdir(m_path.parent_path().c_str());
  m_path.clear();
}

Result<shellkit::Json> begin_download(DownloadSlot& slot, std::string_view folder_name, const std::string& filename,
                                      std::optional<std::uint64_t> total) {
  auto name = check_installer_name(filename);
  if (!name) return std::move(name).take_error();
  auto folder = open_download_folder(folder_name);
  if (!folder) return std::move(folder).take_error();

  const std::filesystem::path file = folder->path / *name;
  UniqueFd fd(::openat(folder->fd.get(), name->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return os_error(errno);
  fd.reset();

  auto guard = slot.lock();
  if (guard.poisoned()) return make_error(std::string(kStatePoisoned));
  guard->path = file;
  guard->total = total.value_or(0);
  guard->received = 0;
  return shellkit::Json(path_text(file));
}

Result<shellkit::Json> append_download(DownloadSlot& slot, std::string_view data, DownloadCounts* counts) {
  // Decoded before the lock is taken, into the one buffer that is then written. A buffer of
  // a usual piece's size stays for the next piece (fresh megabytes for every piece would be
  // fresh pages too); one for an unusually large piece goes with it.
  constexpr std::size_t kKeptBuffer = 8 << 20;
  thread_local std::vector<std::uint8_t> kept;
  std::vector<std::uint8_t> once;
  const std::size_t capacity = shellkit::base64_decoded_capacity(data.size());
  std::vector<std::uint8_t>& buffer = capacity <= kKeptBuffer ? kept : once;
  if (buffer.size() < capacity) buffer.resize(capacity);
  const auto decoded = shellkit::decode_base64_into(data, buffer);
  if (!decoded) return make_error("bad base64");
  const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), *decoded);

  auto guard = slot.lock();
  if (guard.poisoned()) return make_error(std::string(kStatePoisoned));
  if (!guard->path) return make_error(std::string(kNoDownload));

  // Reopened for every piece, so that no descriptor outlives the command.
  UniqueFd fd(::open(guard->path->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error(errno);
  if (auto written = write_all(fd.get(), bytes); !written) {
    return std::move(written).take_error();
  }
  guard->received += bytes.size();
  fd.reset();
  if (counts != nullptr) *counts = DownloadCounts{guard->received, guard->total};
  return shellkit::Json(guard->received);
}

}  // namespace oskit
