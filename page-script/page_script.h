#pragma once
// The shell's page script: desktop bridge, launcher guard and install bridge, put into
// the top frame of every shell window after the page globals.
#include <string_view>

namespace varlo {

extern const std::string_view SHELL_PAGE_SCRIPT;

}  // namespace varlo
