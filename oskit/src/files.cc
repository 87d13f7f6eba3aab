#include "oskit/files.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "oskit/os_error.h"
#include "shellkit/text.h"

namespace oskit {
namespace {

using shellkit::Result;

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> copy_bytes(int from, int to) {
  // In the kernel where it can (tmpfs, ext4, btrfs, which may share the blocks), else
  // through a buffer.
  bool in_kernel = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n = 0;
    if (in_kernel) {
      n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      n = ::read(from, buffer.data(), buffer.size());
      if (n > 0) {
        if (auto written = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
          return written;
        }
      }
    }
    if (n == 0) return {};
    if (n < 0 && errno != EINTR) return os_error(errno);
  }
}

Result<void> create_dirs(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  if (errno != ENOENT) {
    const int error = errno;
    if (is_existing_directory(path)) return {};
    return os_error(error);
  }
  const auto parent = path.parent_path();
  if (parent == path || parent.empty()) return os_error(ENOENT);
  if (auto made = create_dirs(parent, mode); !made) return made;
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const int error = errno;
  if (is_existing_directory(path)) return {};
  return os_error(error);
}

Result<std::string> random_hex(std::size_t bytes) {
  std::array<unsigned char, 32> buffer{};
  bytes = std::min(bytes, buffer.size());
  std::size_t filled = 0;
  while (filled < bytes) {
    const ssize_t n = ::getrandom(buffer.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) {
    text.push_back(kDigits[buffer[i] >> 4]);
    text.push_back(kDigits[buffer[i] & 0xF]);
  }
  return text;
}

std::string path_text(const std::filesystem::path& path) { return shellkit::utf8_lossy(path.native()); }

}  // namespace oskit
