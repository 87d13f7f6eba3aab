#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace varlo::signin {

void signin_log(std::string_view message) {
  std::string line = "[varlo-signin] ";
  line += message;
  line += '\n';
  ssize_t n = 0;
  do {
    n = ::write(STDERR_FILENO, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace varlo::signin
