#pragma once
#include <string_view>

namespace varlo::signin {

// Writes "[varlo-signin] <message>\n" to standard error in one write(2), so lines of
// concurrent jobs never mix.
void signin_log(std::string_view message);

}  // namespace varlo::signin
