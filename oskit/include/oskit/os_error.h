#pragma once
// The system's error text as pages see it: the operating system's description of an
// errno value followed by " (os error N)", e.g. "No such file or directory (os error 2)".
#include <string>

#include "shellkit/result.h"

namespace oskit {

std::string os_error_text(int error_number);
inline shellkit::Error os_error(int error_number) { return shellkit::make_error(os_error_text(error_number)); }

}  // namespace oskit
