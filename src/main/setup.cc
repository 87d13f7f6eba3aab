#include "setup.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "commands.h"
#include "dorvan/dorvan.h"
#include "fatal.h"
#include "page_script.h"
#include "shell_logic.h"
#include "shellkit/url.h"
#include "update.h"

namespace varlo {
void enable_webview_media(WebKitWebView* webview) {
  // Held for the length of the hook, as the settings object is the view's.
  g_object_ref(webview);
  WebKitSettings* settings = webkit_web_view_get_settings(webview);
  if (settings) {
    g_object_ref_sink(settings);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    g_object_unref(settings);
  }
  g_object_unref(webview);
}

namespace {

struct PermissionPolicy {
  std::optional<std::string> allowed_host;
};

gboolean on_permission_request(WebKitWebView* webview, WebKitPermissionRequest* request, gpointer data) {
  const auto* policy = static_cast<const PermissionPolicy*>(data);
  bool allow = false;
  const char* uri = webkit_web_view_get_uri(webview);
  if (uri && policy->allowed_host) {
    auto page = shellkit::Url::parse(uri);
    if (page && page->host() && *page->host() == *policy->allowed_host) {
      GType type = G_TYPE_FROM_INSTANCE(request);
      allow = g_type_is_a(type, webkit_geolocation_permission_request_get_type()) ||
              g_type_is_a(type, webkit_user_media_permission_request_get_type());
    }
  }
  if (allow) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

void permission_policy_release(gpointer data, GClosure*) {
  std::unique_ptr<PermissionPolicy>(static_cast<PermissionPolicy*>(data));
}

}  // namespace

void install_permission_handler(WebKitWebView* webview, std::optional<std::string> allowed_host) {
  auto policy = std::make_unique<PermissionPolicy>(PermissionPolicy{std::move(allowed_host)});
  g_signal_connect_data(webview, "permission-request", G_CALLBACK(on_permission_request), policy.release(),
                        permission_policy_release, GConnectFlags(0));
}

shellkit::Result<void> setup_shell(SetupArgs args, shellkit::AppHandle& app) {
  app.manage(std::make_shared<UpdateSlot>());
  app.manage(std::make_shared<DorvanSlot>());

  const std::string& start_url = *args.start_url;
  std::string address = startup_signin_handoff(start_url);

  shellkit::WindowAttributes attributes;
  if (address.size() >= 4 && address.compare(0, 4, "http") == 0) {
    auto parsed = shellkit::Url::parse(address);
    if (!parsed) fatal("invalid start address: " + parsed.error());
    attributes.url = shellkit::WindowUrl::external(parsed->href());
  } else {
    attributes.url = shellkit::WindowUrl::local("index.html");
  }

  std::string boot_language = boot_language_from_env();
  attributes.label = std::string(kMainWindowLabel);
  attributes.title = args.title;
  attributes.width = 1280;
  attributes.height = 800;
  attributes.min_width = 480;
  attributes.min_height = 360;
  attributes.maximized = true;
  attributes.visible = true;
  attributes.drag_drop_handler = false;
  attributes.init_scripts.push_back(main_window_init_script(start_url, boot_language, SHELL_PAGE_SCRIPT));

  auto window = app.create_window(std::move(attributes));
  if (!window) return shellkit::make_error(window.error());

  (void)window->with_webview(enable_webview_media);
  if (start_url.size() >= 4 && start_url.compare(0, 4, "http") == 0) {
    std::optional<std::string> allowed_host;
    if (auto parsed = shellkit::Url::parse(start_url); parsed && parsed->host()) allowed_host = *parsed->host();
    (void)window->with_webview(
        [allowed_host](WebKitWebView* webview) { install_permission_handler(webview, allowed_host); });
  }

  if (shared_signin_enabled()) {
    shellkit::Window main_window = *window;
    (void)window->on_event([main_window, start = start_url](const shellkit::WindowEvent& event) {
      on_main_window_event(main_window, start, event);
    });
    try {
      std::thread(signin_watch_loop, main_window, start_url).detach();
    } catch (const std::system_error& e) {
      fatal(std::string("failed to spawn thread: ") + e.what());
    }
  }
  return {};
}

}  // namespace varlo
