#pragma once
// The sign-in folder that all of the user's desktop shells share, and its signed-out
// marker "signed-out-at".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oskit/unique_fd.h"

namespace varlo::signin {

using oskit::UniqueFd;

inline constexpr std::string_view kSignedOutMarkerName = "signed-out-at";

// The environment values that decide the folder; absent means unset.
struct SigninDirEnv {
  std::optional<std::string> varlo_signin_dir;
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> tmpdir;
  std::optional<std::string> home;

  static SigninDirEnv from_process();
};

// The low 32 bits of 64-bit FNV-1a over the bytes of HOME (nothing hashed when absent
// or not UTF-8); every desktop shell of the platform derives the same name from it.
std::uint32_t home_hash(const std::optional<std::string>& home);
// "varlo-signin-" and the hash as eight lower-case hex digits.
std::string signin_dir_name(const std::optional<std::string>& home);

std::string signin_dir(const SigninDirEnv& env);
// Reads the environment anew at every call.
std::string signin_dir();

// Marker text as read: white space trimmed, then an optional sign and decimal digits in
// the signed 64-bit range; anything else reads as 0.
std::int64_t parse_signed_out_at(std::string_view text);
// The marker of `dir`, 0 when missing, unreadable or malformed.
std::int64_t read_signed_out_at(const std::string& dir);

// Every file of the folder is opened relative to a descriptor of the folder itself, so
// the folder cannot be swapped between the check and the use.

// Opens `dir` as a real directory owned by this user, without blocking. Nothing (and
// errno set) otherwise.
UniqueFd open_signin_folder(const std::string& dir);

// Opens the file `name` of the folder `dir_fd` without following a link and without
// blocking on a FIFO; gives it only when it is a regular file. Nothing (and errno set)
// otherwise.
UniqueFd open_folder_file(int dir_fd, std::string_view name, int flags, unsigned mode = 0);

// The whole content of the regular file `name` of the folder, if it has at most
// `max_bytes` bytes and can be read.
std::optional<std::string> read_folder_file(int dir_fd, std::string_view name, std::size_t max_bytes);

// The marker of an opened folder, 0 when missing, unreadable or malformed.
std::int64_t read_signed_out_at(int dir_fd);

// Joins a folder and a file name the way a path join does (an empty folder gives the name).
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace varlo::signin
