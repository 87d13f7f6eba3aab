#pragma once
// The sign-in folder that all of the user's desktop shells share, and its signed-out
// marker "signed-out-at".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varlo::signin {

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

// Joins a folder and a file name the way a path join does (an empty folder gives the name).
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace varlo::signin
