#pragma once
// The shell's one command handler: matches a page call to one of its commands, reads the
// arguments in order, and runs the command on the main thread or as a task.
#include <string>
#include <vector>

#include "shellkit/app.h"

namespace varlo {

bool invoke_handler(shellkit::CommandCall& call, shellkit::AppHandle& app);

// The commands that read their arguments from the call's text (AppBuilder::arguments_as_text).
std::vector<std::string> text_argument_commands();

}  // namespace varlo
