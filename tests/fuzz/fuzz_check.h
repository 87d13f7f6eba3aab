#pragma once
// What the fuzz targets share: a failed property ends the run as a crash, which libFuzzer
// and the corpus replay both report, with the input that caused it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first line break and the text after it (absent without one).
struct Split {
  std::string_view first;
  std::string_view rest;
  bool has_rest = false;
};
inline Split split_line(std::string_view input) {
  const auto cut = input.find('\n');
  if (cut == std::string_view::npos) return {input, {}, false};
  return {input.substr(0, cut), input.substr(cut + 1), true};
}

}  // namespace fuzz
