/*
 * Assembles the complete line in memory first, so prefix, message and newline go out together.
 */
#include "log.h"

#include <unistd.h>

#include <string>

#include "oskit/files.h"

namespace varlo::signin {

void signin_log(std::string_view message) {
  std::string line = "[varlo-signin] ";
  line += message;
  line += '\n';
  (void)oskit::write_all(STDERR_FILENO, line);
}

}  // namespace varlo::signin
