#pragma once
// Framework internals shared by its translation units. Everything that touches GTK or
// WebKit here is used on the main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oskit/glib_ptr.h"
#include "shellkit/app.h"
#include "shellkit/committed_document.h"

namespace shellkit {

using oskit::from_c_owner;
using oskit::GCharPtr;
using oskit::GObjectPtr;
using oskit::release_c_owner;
using oskit::release_c_owner_notify;
using oskit::to_c_owner;

// The script world of the framework's half of the page API and of its message handler.
inline constexpr char kScriptWorld[] = "shellkit";

struct WindowState {
  WindowState() = default;
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;
  // A handle may be dropped last on any thread; the GTK and WebKit objects are released on
  // the main thread all the same.
  ~WindowState();

  std::string label;
  std::weak_ptr<AppCore> app;
  std::atomic<bool> alive{true};

  // Main thread only.
  GtkWindow* window = nullptr;  // owned by GTK once shown; cleared on destroy
  WebKitWebView* webview = nullptr;
  GObjectPtr<WebKitUserContentManager> content_manager;
  std::vector<std::function<void(const WindowEvent&)>> event_handlers;
  std::set<std::string> listened_events;  // events this page asked for through the API
  bool fullscreen = false;
  // The inner size last asked for, until the window has it: GTK applies a resize later,
  // so centring right after one must use this size rather than the current one.
  std::optional<std::pair<int, int>> requested_size;
  bool awaiting_file_drop = false;  // a file drop was taken from WebKit; its data is on the way
  CommittedDocument document;       // the sender of every message of this view
  CrashReload crash_reload;

  // Window operations run one after another; an operation may finish later (clearing
  // browsing data does), and the ones behind it wait for it.
  std::deque<std::function<void(std::function<void()>)>> pending_ops;
  bool op_running = false;
};

struct AppCore {
  Manifest manifest;
  CommandHandler handler;
  std::set<std::string, std::less<>> text_argument_commands;  // their arguments stay text
  StateRegistry states;
  std::string invoke_key;
  std::string bundle_script;  // the API bundle with the key written in, for the framework's world

  // Main thread only.
  GtkApplication* gtk_app = nullptr;
  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<GdkPixbuf> default_icon;
  int exit_code = 0;

  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowState>> windows;

  std::mutex listeners_mutex;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const Json&)>>> listeners;
};

// Main-loop queue.
void main_queue_open();
void main_queue_close();  // drops what was not run, on the main thread

// Runs `op` on the main thread in the window's operation order. `op` gets a callback to
// call when it has finished; most call it at once.
Result<void> post_window_op(const std::shared_ptr<WindowState>& state,
                            std::function<void(WindowState&, std::function<void()>)> op);

Result<Window> create_window_on_main(const std::shared_ptr<AppCore>& core, WindowAttributes attributes);
void register_local_scheme(const std::shared_ptr<AppCore>& core, WebKitWebContext* context);
// Files dropped on the web view become "shellkit://drag-drop" events for its page.
void install_drag_drop_handler(const std::shared_ptr<WindowState>& state);
std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris);
void connect_bridge(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowState>& state);
// Framework commands ("plugin:AREA|NAME"); false when there is no such command.
bool run_builtin_command(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowState>& caller,
                         const std::string& command, const Body& body, Reply reply);
void deliver_event_to_page(WindowState& state, const std::string& event, const std::string& payload_json);
// To every page that listens (main thread), and to the in-app listeners (any thread).
void broadcast_event(AppCore& core, const std::string& event, const std::string& payload_json);
void notify_listeners(AppCore& core, const std::string& event, const Json& payload);

// Runs `work` on the main thread and waits for its result; runs it at once on the main thread.
template <class T>
Result<T> ask_main(std::function<Result<T>()> work);

}  // namespace shellkit

#include <future>

namespace shellkit {

template <class T>
Result<T> ask_main(std::function<Result<T>()> work) {
  if (on_main_thread()) return work();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  if (!post_to_main([promise, work = std::move(work)]() mutable { promise->set_value(work()); }))
    return make_error("the event loop no longer takes work");
  try {
    return future.get();
  } catch (const std::future_error&) {
    return make_error("the event loop ended before the request ran");
  }
}

}  // namespace shellkit
