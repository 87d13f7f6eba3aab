#pragma once
// Handle of a web-view window. Copies refer to the same window. Every operation may be
// asked from any thread: it is posted to the main loop (in order) and fails only when
// the loop no longer takes work or the window is gone.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shellkit/result.h"

typedef struct _WebKitWebView WebKitWebView;

namespace shellkit {

struct WindowState;

struct WindowEvent {
  enum class Kind { Focused, Destroyed };
  Kind kind;
  bool focused = false;  // for Focused: gained (true) or lost (false)
};

struct WindowUrl {
  enum class Kind { External, Local };
  Kind kind = Kind::External;
  std::string value;  // an absolute address, or a local page path such as "index.html"

  static WindowUrl external(std::string url) { return {Kind::External, std::move(url)}; }
  static WindowUrl local(std::string path) { return {Kind::Local, std::move(path)}; }
};

struct WindowAttributes {
  std::string label;
  WindowUrl url = WindowUrl::local("index.html");
  std::string title;
  double width = 800, height = 600;  // inner size, logical pixels
  std::optional<double> min_width, min_height;
  bool maximized = false;
  bool visible = true;
  bool focused = true;
  // On: files dropped on the web view become a "shellkit://drag-drop" event ({paths,
  // position}) for its page. Off: drops are WebKit's own.
  bool drag_drop_handler = true;
  std::vector<std::string> init_scripts;  // main frame only, after the framework's own
};

class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowState> state) : m_state(std::move(state)) {}

  bool valid() const { return m_state != nullptr; }
  const std::string& label() const;

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> focus() const;
  Result<void> close() const;
  Result<void> maximize() const;
  Result<void> unmaximize() const;
  Result<void> center() const;
  Result<void> set_inner_size(double width, double height) const;
  Result<void> set_fullscreen(bool on) const;
  Result<void> set_decorations(bool on) const;
  Result<void> navigate(std::string url) const;
  Result<void> clear_all_browsing_data() const;

  // The web view's current address. From the main thread it is read at once; from any
  // other thread the main thread is asked and the caller waits.
  Result<std::string> url() const;

  // Runs `hook` with the native web view on the main thread; asked on the main thread
  // it runs before the call returns, elsewhere the call waits for it.
  Result<void> with_webview(std::function<void(WebKitWebView*)> hook) const;

  // Registers a handler for this window's events; it runs on the main thread.
  Result<void> on_event(std::function<void(const WindowEvent&)> handler) const;

  std::shared_ptr<WindowState> state() const { return m_state; }

 private:
  std::shared_ptr<WindowState> m_state;
};

}  // namespace shellkit
