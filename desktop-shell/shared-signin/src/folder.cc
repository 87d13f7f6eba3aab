/*
 * Works out where the shared sign-in folder is and reads files from it defensively. The path comes
 * from the environment, with a name hashed from HOME unless an explicit folder is set. Reading
 * goes from a checked folder descriptor to a checked file descriptor to bounded text, which the
 * marker parser turns into a number. Failures on the marker path end as 0, so callers cannot tell
 * a missing marker from one that says 0.
 */
#include "folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "shellkit/text.h"

namespace varlo::signin {
namespace {

// Keeps unset apart from empty, which signin_dir() needs for TMPDIR.
std::optional<std::string> env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

SigninDirEnv SigninDirEnv::from_process() {
  return SigninDirEnv{env_bytes("VARLO_SIGNIN_DIR"), env_bytes("XDG_RUNTIME_DIR"), env_bytes("TMPDIR"),
                      env_bytes("HOME")};
}

std::uint32_t home_hash(const std::optional<std::string>& home) {
  std::uint32_t h = 0x84222325u;
  if (home && shellkit::is_valid_utf8(*home)) {
    for (unsigned char b : *home) {
      h ^= b;
      // The 64-bit FNV prime is 2^40 + 0x1b3; its high part cannot reach the low 32 bits, so
      // 32-bit arithmetic gives the same result as truncating at the end.
      h *= 0x1b3u;  // Wraps modulo 2^32.
    }
  }
  return h;
}

std::string signin_dir_name(const std::optional<std::string>& home) {
  char hex[9];
  // Zero padding keeps the name at a fixed length; with HOME unset the result is
  // "varlo-signin-84222325".
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(home_hash(home)));
  return std::string("varlo-signin-") + hex;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string signin_dir(const SigninDirEnv& env) {
  // An explicit folder is used as it stands, with no hashed name appended.
  if (set_and_not_empty(env.varlo_signin_dir)) return *env.varlo_signin_dir;
  std::string base;
  if (set_and_not_empty(env.xdg_runtime_dir)) {
    base = *env.xdg_runtime_dir;
  } else if (env.tmpdir) {
    // An empty base makes join_path() return the bare name, a path relative to the working
    // directory.
    base = *env.tmpdir;  // Even when empty: the temporary folder is TMPDIR as given.
  } else {
    base = "/tmp";
  }
  return join_path(base, signin_dir_name(env.home));
}

std::string signin_dir() { return signin_dir(SigninDirEnv::from_process()); }

std::int64_t parse_signed_out_at(std::string_view text) {
  if (!shellkit::is_valid_utf8(text)) return 0;
  std::string_view rest = shellkit::trim_unicode(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    // std::from_chars accepts no leading '+', so the sign is taken off here and only a minus is
    // put back.
    rest.remove_prefix(1);
  }
  if (rest.empty()) return 0;
  // Also refuses a second sign: "+-5" leaves "-5", which from_chars alone would read as -5.
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
  }
  // Parse with the sign so that the most negative value stays in range.
  const std::string digits = (negative ? "-" : "") + std::string(rest);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value outside the 64-bit range, such as 9223372036854775808, ends here as 0.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

UniqueFd open_signin_folder(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return UniqueFd();
  }
  // Another user's folder could hold anything, and its owner could change it at will.
  if (st.st_uid != ::geteuid()) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

UniqueFd open_folder_file(int dir_fd, std::string_view name, int flags, unsigned mode) {
  const std::string file(name);
  // O_NONBLOCK: opening a FIFO would otherwise wait for its other end, without bound.
  UniqueFd fd(::openat(dir_fd, file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return fd;
  struct stat st {};
  // Examines the opened descriptor, not the name, so the answer holds for the very file that will
  // be read.
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return fd;
}

std::optional<std::string> read_folder_file(int dir_fd, std::string_view name, std::size_t max_bytes) {
  const UniqueFd fd = open_folder_file(dir_fd, name, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  // The test is <= so that a file of exactly max_bytes gets one more read to see its end. With a
  // limit of 4096, a 4096-byte file is returned, while 4097 bytes leave the loop and give nothing.
  while (text.size() <= max_bytes) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;  // Far larger than anything this folder holds.
}

std::int64_t read_signed_out_at(int dir_fd) {
  // A marker is a few bytes; room for generous white space around it.
  constexpr std::size_t kMaxMarkerBytes = 64 * 1024;
  const auto text = read_folder_file(dir_fd, kSignedOutMarkerName, kMaxMarkerBytes);
  return text ? parse_signed_out_at(*text) : 0;
}

std::int64_t read_signed_out_at(const std::string& dir) {
  const UniqueFd folder = open_signin_folder(dir);
  return folder ? read_signed_out_at(folder.get()) : 0;
}

}  // namespace varlo::signin
