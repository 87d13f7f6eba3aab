#include "folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "text_util.h"

namespace varlo::signin {
namespace {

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
  if (home && is_valid_utf8(*home)) {
    for (unsigned char b : *home) {
      h ^= b;
      h *= 0x1b3u;  // Wraps modulo 2^32.
    }
  }
  return h;
}

std::string signin_dir_name(const std::optional<std::string>& home) {
  char hex[9];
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
  if (set_and_not_empty(env.varlo_signin_dir)) return *env.varlo_signin_dir;
  std::string base;
  if (set_and_not_empty(env.xdg_runtime_dir)) {
    base = *env.xdg_runtime_dir;
  } else if (env.tmpdir) {
    base = *env.tmpdir;  // Even when empty: the temporary folder is TMPDIR as given.
  } else {
    base = "/tmp";
  }
  return join_path(base, signin_dir_name(env.home));
}

std::string signin_dir() { return signin_dir(SigninDirEnv::from_process()); }

std::int64_t parse_signed_out_at(std::string_view text) {
  if (!is_valid_utf8(text)) return 0;
  std::string_view rest = trim_white_space(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
  }
  // Parse with the sign so that the most negative value stays in range.
  const std::string digits = (negative ? "-" : "") + std::string(rest);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

std::int64_t read_signed_out_at(const std::string& dir) {
  const std::string path = join_path(dir, kSignedOutMarkerName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char buffer[4096];
  bool failed = false;
  // The marker is a few bytes; a file far larger than any marker is not one.
  constexpr std::size_t kMaxMarkerBytes = 1 << 20;
  while (text.size() <= kMaxMarkerBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed || text.size() > kMaxMarkerBytes) return 0;
  return parse_signed_out_at(text);
}

}  // namespace varlo::signin
