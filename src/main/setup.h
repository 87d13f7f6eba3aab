#pragma once
#include <string>

#include "shellkit/app.h"

namespace varlo {

// What start-up hands to the setup step.
struct SetupArgs {
  std::string title;
  const std::string* start_url;  // lives for the whole process
};

shellkit::Result<void> setup_shell(SetupArgs args, shellkit::AppHandle& app);

// The web-view hooks of the main window.
void enable_webview_media(WebKitWebView* webview);
void install_permission_handler(WebKitWebView* webview, std::optional<std::string> allowed_host);

}  // namespace varlo
