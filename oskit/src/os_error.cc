#include "oskit/os_error.h"

#include <string.h>

namespace oskit {
namespace {

// strerror_r comes in a GNU flavour (returns the text) and a POSIX one (fills the
// buffer); overloads pick whichever the C library declares.
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }
[[maybe_unused]] const char* pick(int rc, const char* buffer) { return rc == 0 ? buffer : "Unknown error"; }

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256] = {};
  const char* description = pick(strerror_r(error_number, buffer, sizeof buffer), buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace oskit
