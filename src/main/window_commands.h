#pragma once
// Commands that act on shell windows: the own-page gate, window control, further
// windows and copies of the shell.
#include <optional>
#include <string>

#include "shellkit/app.h"
#include "shellkit/json.h"
#include "shellkit/result.h"

namespace varlo {

// True only for the window "main" whose calling document (`page_url`, the address it
// committed with) is an https page of the panel host.
bool is_own_panel_page(const shellkit::Window& window, std::string_view page_url);

shellkit::Result<shellkit::Json> varlo_gate_open(const shellkit::Window& window, std::string_view page_url);
shellkit::Result<shellkit::Json> varlo_app_ready(const shellkit::Window& window, std::string_view page_url);

shellkit::Result<shellkit::Json> varlo_window_ctl(const shellkit::Window& window, const std::string& op,
                                                  std::optional<double> width, std::optional<double> height);

shellkit::Result<shellkit::Json> varlo_open_window(const shellkit::AppHandle& app, const std::string& url,
                                                   std::optional<double> width, std::optional<double> height,
                                                   const std::optional<std::string>& label,
                                                   const std::optional<std::string>& title);

shellkit::Result<shellkit::Json> varlo_open_app_window(const std::string& url);

}  // namespace varlo
