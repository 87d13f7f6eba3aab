#include "window_commands.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "oskit/os_error.h"
#include "oskit/process.h"
#include "page_script.h"
#include "shell_logic.h"
#include "shellkit/url.h"
#include "varlo/build_config.h"

namespace varlo {

using shellkit::Json;
using shellkit::make_error;
using shellkit::Result;

bool is_own_panel_page(const shellkit::Window& window, std::string_view page_url) {
  // The sender's own address, not the one a load the shell started already shows.
  if (!window.valid() || window.label() != kMainWindowLabel) return false;
  return is_own_panel_address(page_url, VARLO_PANEL_URL);
}

Result<Json> varlo_gate_open(const shellkit::Window& window, std::string_view page_url) {
  if (!is_own_panel_page(window, page_url)) return make_error("gate: not the application's own page");
  if (auto shown = window.show(); !shown) return make_error(shown.error());
  return nullptr;
}

Result<Json> varlo_app_ready(const shellkit::Window& window, std::string_view page_url) {
  if (!is_own_panel_page(window, page_url)) return make_error("ready: not the application's own page");
  return nullptr;
}

Result<Json> varlo_window_ctl(const shellkit::Window& window, const std::string& op, std::optional<double> width,
                              std::optional<double> height) {
  auto answer = [](Result<void> r) -> Result<Json> {
    if (!r) return make_error(r.error());
    return nullptr;
  };
  if (op == "size") {
    WindowSize size = clamp_window_ctl_size(width, height);
    (void)window.set_fullscreen(false);
    (void)window.unmaximize();
    if (auto resized = window.set_inner_size(size.width, size.height); !resized) return make_error(resized.error());
    (void)window.center();
    return nullptr;
  }
  if (op == "close") return answer(window.close());
  if (op == "front") {
    (void)window.show();
    return answer(window.focus());
  }
  if (op == "framed") return answer(window.set_decorations(true));
  if (op == "frameless") return answer(window.set_decorations(false));
  if (op == "maximize") return answer(window.maximize());
  if (op == "fullscreen") return answer(window.set_fullscreen(true));
  return make_error("varlo_window_ctl: unknown op");
}

Result<Json> varlo_open_window(const shellkit::AppHandle& app, const std::string& url, std::optional<double> width,
                               std::optional<double> height, const std::optional<std::string>& label,
                               const std::optional<std::string>& title) {
  auto panel = shellkit::Url::parse(VARLO_PANEL_URL);
  if (!panel) return make_error("varlo_open_window: no panel address");
  auto target = shellkit::Url::parse(url);
  if (!target) return make_error("varlo_open_window: bad address");
  if (!same_host_https(*target, *panel)) return make_error("varlo_open_window: foreign host refused");

  std::string window_label = filter_window_label(label);
  WindowSize size = clamp_open_window_size(width, height);
  shellkit::WindowAttributes attributes;
  attributes.label = window_label;
  attributes.url = shellkit::WindowUrl::external(target->href());
  attributes.title = title ? *title : std::string(kDefaultWindowTitle);
  attributes.width = size.width;
  attributes.height = size.height;
  attributes.focused = true;
  attributes.init_scripts.push_back(further_window_init_script(panel->href(), SHELL_PAGE_SCRIPT));
  // One step: of two calls with one new label, the second fronts the window the first made.
  auto opened = app.open_window(std::move(attributes));
  if (!opened) return make_error(opened.error());
  if (!opened->created) (void)opened->window.show();
  (void)opened->window.focus();
  return nullptr;
}

Result<Json> varlo_open_app_window(const std::string& url) {
  auto panel = shellkit::Url::parse(VARLO_PANEL_URL);
  if (!panel) return make_error("varlo_open_app_window: no panel address");
  auto target = shellkit::Url::parse(url);
  if (!target) return make_error("bad address");
  if (!same_host_https(*target, *panel)) return make_error("foreign host refused");

  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return oskit::os_error(errno);
  exe[n] = '\0';

  auto child = oskit::ChildProcess::spawn(oskit::ProgramLaunch{exe, {target->href()}});
  if (!child) return make_error(child.error());
  // Dropping the handle leaves the copy running on its own; it is reaped in the background.
  return nullptr;
}

}  // namespace varlo
