#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

namespace varlo {

// Reports on standard error and aborts at once: no clean-up runs after a fatal error.
[[noreturn]] inline void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace varlo
