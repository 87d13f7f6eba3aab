// Web-view windows: one GtkWindow holding one WebKitWebView with its own user content
// manager, so a script message names exactly the view that sent it.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal.h"
#include "shellkit/api_bundle.h"
#include "shellkit/url.h"

namespace shellkit {
namespace {

// Window calls become work on the main thread: those that change a window pass through
// post_window_op into a queue kept per window, where one operation finishes before the next
// begins, while questions such as url() go through ask_main and wait for the answer.
// create_window_on_main builds the widgets, adds the scripts, connects the signals and enters the
// state under its label. Every signal connection there holds a shared reference to that state. The
// destroy signal marks the state dead, empties its queue and takes it out of the window map, so
// operations that arrive later find it dead and do nothing.
const std::string kEmptyLabel;

// Starts the front operation unless one is running, and gives it a callback that clears the flag
// and starts the next. Operations that call back at once therefore nest: three quick ones run
// three calls deep. Main thread only, since neither the queue nor the flag is locked.
void run_next_op(const std::shared_ptr<WindowState>& state) {
  if (state->op_running || state->pending_ops.empty()) return;
  auto op = std::move(state->pending_ops.front());
  state->pending_ops.pop_front();
  // Set before the call because the operation may finish inside op() itself; set afterwards, the
  // flag would stay true with nothing running and block the queue.
  state->op_running = true;
  // Weak, so that a callback kept by a slow operation does not by itself keep the state alive; if
  // the state has gone, the callback does nothing.
  std::weak_ptr<WindowState> weak = state;
  op([weak] {
    if (auto s = weak.lock()) {
      s->op_running = false;
      run_next_op(s);
    }
  });
}

// For operations that are complete when they return. The result tells only whether the job was
// queued, not whether the window still existed when its turn came.
Result<void> window_op(const std::shared_ptr<WindowState>& state, std::function<void(WindowState&)> op) {
  return post_window_op(state, [op = std::move(op)](WindowState& s, std::function<void()> done) {
    op(s);
    done();
  });
}

// Handlers run in the order they were registered; one added during this call first sees the next
// event.
void emit_window_event(WindowState& state, const WindowEvent& event) {
  // Handlers may register further handlers; iterate over a copy.
  auto handlers = state.event_handlers;
  for (auto& handler : handlers) {
    // An exception must not travel up through GTK's C signal code. It is reported here and the
    // remaining handlers still run.
    try {
      handler(event);
    } catch (...) {
      std::fprintf(stderr, "shellkit: window event handler failed\n");
    }
  }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*static_cast<WindowState*>(data), {WindowEvent::Kind::Focused, true});
  // FALSE lets GTK carry on with its own handling of the event; TRUE would stop it here.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*static_cast<WindowState*>(data), {WindowEvent::Kind::Focused, false});
  return FALSE;
}

// Forgets the size noted by set_inner_size once the window has exactly that size. After a request
// for 800x600, an event that arrives while the window is still 640x480 leaves the request in place
// for center().
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (state->requested_size && state->window) {
    int width = 0, height = 0;
    gtk_window_get_size(state->window, &width, &height);
    if (std::pair(width, height) == *state->requested_size) state->requested_size.reset();
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // Taken from the state GTK reports, so the flag also follows changes made by the user or the
  // window manager, not just set_fullscreen().
  static_cast<WindowState*>(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // Cleared before the handlers run, so an operation posted from a Destroyed handler is dropped
  // when it reaches the main loop.
  state->alive = false;
  emit_window_event(*state, {WindowEvent::Kind::Destroyed, false});
  // Emptied only after the Destroyed event has gone out. Handlers and waiting operations can hold
  // shared references to this very state (post_window_op captures one), and clearing them breaks
  // that ring.
  state->event_handlers.clear();
  state->pending_ops.clear();
  state->window = nullptr;
  state->webview = nullptr;
  if (auto core = state->app.lock()) {
    std::lock_guard lock(core->windows_mutex);
    auto it = core->windows.find(state->label);
    // Removes the entry only if it is this state's own. That drops one shared reference; the one
    // held by the signal connection keeps `state` valid until this call returns.
    if (it != core->windows.end() && it->second.get() == state) core->windows.erase(it);
  }
}

// WebKitUserScript is a boxed type with its own reference count, not a GObject.
using UserScriptPtr = oskit::CPtr<WebKitUserScript, webkit_user_script_unref>;

// In the page's own world, or in the named one.
UserScriptPtr top_frame_script(const std::string& source, const char* world = nullptr) {
  constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  // The two null arguments at the end are the lists of allowed and blocked addresses; without them
  // the script is added to pages of every address.
  if (!world) return UserScriptPtr(webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr));
  return UserScriptPtr(webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr, nullptr));
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, WindowState& state) {
  // The new document speaks from here on; until now every message was the old one's.
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(webview);
    // A std::string cannot be built from null, so a view without an address commits an empty one.
    state.document.commit(uri ? uri : "");
  }
}

void on_web_process_terminated(WebKitWebView* webview, WebKitWebProcessTerminationReason reason,
                               WindowState& state) {
  state.document.lose();
  const std::string address = state.document.address();
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "hit its memory limit" : "crashed";
  // The address is tested first, so should_reload() is not consulted when there is nothing to load
  // again. In both refused cases the window stays open and only the message is written.
  if (address.empty() || !state.crash_reload.should_reload(CrashReload::Clock::now())) {
    std::fprintf(stderr, "shellkit: the web process of window `%s` %s\n", state.label.c_str(), why);
    return;
  }
  std::fprintf(stderr, "shellkit: the web process of window `%s` %s; loading the page again\n", state.label.c_str(),
               why);
  webkit_web_view_load_uri(webview, address.c_str());
}

}  // namespace

WindowState::~WindowState() {
  // On the main thread nothing needs doing here: the member's own destructor releases the manager
  // right after this body.
  if (!content_manager || on_main_thread()) return;
  // Dropped elsewhere: the user content manager goes back to the main thread to be released.
  // Once the loop has ended nobody may release it any more, and it is left to the process.
  WebKitUserContentManager* manager = content_manager.release();
  (void)post_to_main([manager] { g_object_unref(manager); });
}

// Works in two stages: the job travels to the main thread, then joins the window's queue. A call
// from the main thread is posted as well, so it takes effect only after the caller has returned to
// the main loop, in the order of posting. Success means the job was accepted; if the window is
// gone by then, the operation is skipped silently.
Result<void> post_window_op(const std::shared_ptr<WindowState>& state,
                            std::function<void(WindowState&, std::function<void()>)> op) {
  if (!state) return make_error("no such window");
  bool posted = post_to_main([state, op = std::move(op)]() mutable {
    // Keeps the queue of a destroyed window from filling again after on_destroy has emptied it.
    if (!state->alive || !state->window) return;
    state->pending_ops.push_back([state, op = std::move(op)](std::function<void()> done) mutable {
      // Checked again because the turn may come much later, behind a slow operation. done() is
      // called even when the work is skipped, or the queue would stay marked as running.
      if (!state->alive || !state->window) return done();
      op(*state, std::move(done));
    });
    run_next_op(state);
  });
  if (!posted) return make_error("the event loop no longer takes work");
  return {};
}

// A default-made Window has no state; the static string gives the returned reference something
// that outlives the call.
const std::string& Window::label() const { return m_state ? m_state->label : kEmptyLabel; }

// GTK 3 widgets start out hidden, so the web view has to be shown along with its window.
Result<void> Window::show() const { return window_op(m_state, [](WindowState& s) { gtk_widget_show_all(GTK_WIDGET(s.window)); }); }
Result<void> Window::hide() const { return window_op(m_state, [](WindowState& s) { gtk_widget_hide(GTK_WIDGET(s.window)); }); }
Result<void> Window::focus() const {
  return window_op(m_state, [](WindowState& s) {
    gtk_window_present(s.window);
    // Presenting raises the window; this also sends typed keys to the page.
    if (s.webview) gtk_widget_grab_focus(GTK_WIDGET(s.webview));
  });
}
// Asks for closing as the title bar's button does. The state is marked dead only when the destroy
// signal arrives.
Result<void> Window::close() const { return window_op(m_state, [](WindowState& s) { gtk_window_close(s.window); }); }
Result<void> Window::maximize() const { return window_op(m_state, [](WindowState& s) { gtk_window_maximize(s.window); }); }
Result<void> Window::unmaximize() const { return window_op(m_state, [](WindowState& s) { gtk_window_unmaximize(s.window); }); }
// Centres within the monitor's work area, which leaves out panels and docks. For an area of
// 1920x1050 at (0, 30) and a window of 800x600, the position is x = 0 + 1120 / 2 = 560 and y = 30
// + 450 / 2 = 255.
Result<void> Window::center() const {
  return window_op(m_state, [](WindowState& s) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(s.window));
    // A window that is not realized yet has no GdkWindow, so the primary monitor stands in. A
    // display need not name a primary one, hence the fall back to the first monitor, and with none
    // at all the window stays where it is.
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    // Right after a resize the current size may still be the old one. Centring by 640x480 a window
    // that is about to become 800x600 would put it 80 pixels too far right and 60 too low.
    if (s.requested_size) std::tie(width, height) = *std::exchange(s.requested_size, std::nullopt);
    else gtk_window_get_size(s.window, &width, &height);
    gtk_window_move(s.window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  });
}
Result<void> Window::set_inner_size(double width, double height) const {
  return window_op(m_state, [width, height](WindowState& s) {
    // Fractions are cut off, not rounded: 800.9 becomes 800.
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    gtk_window_resize(s.window, w, h);
    // The window will not get smaller than its content's minimum size.
    GtkRequisition minimum{0, 0};
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(s.window))) gtk_widget_get_preferred_size(child, &minimum, nullptr);
    // Notes the size the window can really reach. With content that needs 400x300, a request for
    // 200x500 is kept as 400x500; a kept width of 200 would never match in on_configure.
    s.requested_size = std::pair(std::max(w, minimum.width), std::max(h, minimum.height));
  });
}
Result<void> Window::set_fullscreen(bool on) const {
  return window_op(m_state, [on](WindowState& s) {
    if (on) gtk_window_fullscreen(s.window);
    else gtk_window_unfullscreen(s.window);
  });
}
Result<void> Window::set_decorations(bool on) const {
  return window_op(m_state, [on](WindowState& s) { gtk_window_set_decorated(s.window, on); });
}
Result<void> Window::navigate(std::string url) const {
  return window_op(m_state, [url = std::move(url)](WindowState& s) { webkit_web_view_load_uri(s.webview, url.c_str()); });
}

// Finishes later than it returns: `done` travels with the request as callback data and is called
// when WebKit reports the end. A navigate() posted right after this therefore starts only once the
// clearing is over.
Result<void> Window::clear_all_browsing_data() const {
  return post_window_op(m_state, [](WindowState& s, std::function<void()> done) {
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(s.webview);
    // A time span of 0 means data of any age, not just recent data.
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the function handed over by to_c_owner below; it is freed when this
          // callback returns.
          auto done = from_c_owner<std::function<void()>>(data);
          GError* error = nullptr;
          // A failure is only logged. `done` is called either way, since the operations behind
          // this one wait for it.
          if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
            std::fprintf(stderr, "shellkit: clearing browsing data failed: %s\n", error->message);
            g_error_free(error);
          }
          (*done)();
        },
        to_c_owner<std::function<void()>>(std::move(done)));
  });
}

// Blocks until the main thread answers. The question does not join the window's queue, so a
// navigate() posted earlier may still be waiting there and the address given is then the old one.
Result<std::string> Window::url() const {
  auto state = m_state;
  if (!state) return make_error("no such window");
  return ask_main<std::string>([state]() -> Result<std::string> {
    if (!state->alive || !state->webview) return make_error("the window is gone");
    const char* uri = webkit_web_view_get_uri(state->webview);
    return std::string(uri ? uri : "");
  });
}

// The hook runs on the main thread while the caller waits, and is not ordered with queued window
// operations. Whatever prevented it, a window that is gone or a loop that has ended, is reported
// with the same message. std::monostate serves as the value ask_main carries where there is
// nothing to return.
Result<void> Window::with_webview(std::function<void(WebKitWebView*)> hook) const {
  auto state = m_state;
  if (!state) return make_error("no such window");
  return ask_main<std::monostate>([state, hook = std::move(hook)]() -> Result<std::monostate> {
           if (!state->alive || !state->webview) return make_error("the window is gone");
           hook(state->webview);
           return std::monostate{};
         }).ok()
             ? Result<void>{}
             : Result<void>{make_error("the web view hook could not be run")};
}

// Waits until the handler is in the list, so events after a successful return reach it. It is
// called on the main thread and kept until the window is destroyed.
Result<void> Window::on_event(std::function<void(const WindowEvent&)> handler) const {
  auto state = m_state;
  if (!state) return make_error("no such window");
  auto r = ask_main<std::monostate>([state, handler = std::move(handler)]() mutable -> Result<std::monostate> {
    if (!state->alive) return make_error("the window is gone");
    state->event_handlers.push_back(std::move(handler));
    return std::monostate{};
  });
  if (!r) return make_error(r.error());
  return {};
}

// Main thread only, as it makes widgets and fills state that has no lock. The two checks that can
// fail, a label in use and an address that does not parse, come before anything is built, so a
// failed call leaves nothing to undo.
Result<Window> create_window_on_main(const std::shared_ptr<AppCore>& core, WindowAttributes attributes) {
  {
    std::lock_guard lock(core->windows_mutex);
    if (core->windows.count(attributes.label))
      return make_error("a window with the label `" + attributes.label + "` already exists");
  }

  std::string address;
  if (attributes.url.kind == WindowUrl::Kind::Local) {
    std::string path = attributes.url.value;
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    address = "shellkit://localhost" + path;
  } else {
    auto parsed = Url::parse(attributes.url.value);
    if (!parsed) return make_error("invalid window address: " + parsed.error());
    address = parsed->href();
  }

  auto state = std::make_shared<WindowState>();
  state->label = attributes.label;
  // Weak, because the core's window map holds this state; a shared pointer back would keep both
  // alive.
  state->app = core;
  state->content_manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());

  WebKitUserContentManager* ucm = state->content_manager.get();
  if (core->manifest.settings.global_api && !core->bundle_script.empty()) {
    // The half with the key and the message handler lives in the framework's world; the
    // page's own world gets the API that hands calls over to it.
    auto bundle = top_frame_script(core->bundle_script, kScriptWorld);
    webkit_user_content_manager_add_script(ucm, bundle.get());
    auto page_api = top_frame_script(std::string(page_api_script()));
    webkit_user_content_manager_add_script(ucm, page_api.get());
  }
  // These follow the API scripts, and scripts run in the order they were added, so with the global
  // API on they can already use it.
  for (const auto& source : attributes.init_scripts) {
    auto script = top_frame_script(source);
    webkit_user_content_manager_add_script(ucm, script.get());
  }

  // Context and content manager can be set only while the view is being constructed, so they are
  // passed as properties here.
  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context.get(),
                                               "user-content-manager", ucm, nullptr));
  // Test seam: fake camera and microphone devices, so tests can tell an allowed user-media
  // request from a denied one on machines without real devices.
  if (const char* mock = g_getenv("SHELLKIT_MOCK_CAPTURE_DEVICES"); mock && std::string_view(mock) == "1")
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(webview), TRUE);
  auto* window = GTK_WINDOW(gtk_application_window_new(core->gtk_app));
  state->window = window;
  state->webview = webview;
  gtk_window_set_title(window, attributes.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(attributes.width), static_cast<int>(attributes.height));
  // -1 means no minimum for that side: a min_width of 400 alone gives 400 by -1. The limit sits on
  // the web view and so applies to the inner size; set_inner_size reads it back as the content's
  // minimum.
  if (attributes.min_width || attributes.min_height)
    gtk_widget_set_size_request(GTK_WIDGET(webview), static_cast<int>(attributes.min_width.value_or(-1)),
                                static_cast<int>(attributes.min_height.value_or(-1)));
  if (core->default_icon) gtk_window_set_icon(window, core->default_icon.get());
  // The window takes over the new view's floating reference. The state's two widget pointers own
  // nothing, which is why on_destroy must null them.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));

  using StateRef = std::shared_ptr<WindowState>;
  // Each connection gets a shared reference of its own on the heap, which `release` frees along
  // with the closure. One block passed to several connections would be freed several times.
  auto data = [&] { return to_c_owner<StateRef>(state); };
  auto release = release_c_owner<StateRef>;
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer d) {
                          on_destroy(w, static_cast<StateRef*>(d)->get());
                        }),
                        data(), release, GConnectFlags(0));
  g_signal_connect_data(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent* e, gpointer d) {
                          return on_focus_in(w, e, static_cast<StateRef*>(d)->get());
                        }),
                        data(), release, GConnectFlags(0));
  g_signal_connect_data(window, "focus-out-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent* e, gpointer d) {
                          return on_focus_out(w, e, static_cast<StateRef*>(d)->get());
                        }),
                        data(), release, GConnectFlags(0));
  g_signal_connect_data(window, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* e, gpointer d) {
                          return on_configure(w, e, static_cast<StateRef*>(d)->get());
                        }),
                        data(), release, GConnectFlags(0));
  g_signal_connect_data(window, "window-state-event",
                        G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer d) {
                          return on_window_state(w, e, static_cast<StateRef*>(d)->get());
                        }),
                        data(), release, GConnectFlags(0));

  g_signal_connect_data(webview, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
                          on_load_changed(v, e, *static_cast<StateRef*>(d)->get());
                        }),
                        data(), release, GConnectFlags(0));
  g_signal_connect_data(webview, "web-process-terminated",
                        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer d) {
                          on_web_process_terminated(v, r, *static_cast<StateRef*>(d)->get());
                        }),
                        data(), release, GConnectFlags(0));
  connect_bridge(core, state);
  if (attributes.drag_drop_handler) install_drag_drop_handler(state);
  {
    // Entered after the signals and the bridge are connected and before the page starts loading.
    // The lock covers just this insertion; on_destroy takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(core->windows_mutex);
    core->windows[state->label] = state;
  }

  if (attributes.maximized) gtk_window_maximize(window);
  webkit_web_view_load_uri(webview, address.c_str());
  // A window created hidden still loads its page; show() can reveal it later.
  if (attributes.visible) {
    gtk_widget_show_all(GTK_WIDGET(window));
    if (attributes.focused) {
      gtk_window_present(window);
      gtk_widget_grab_focus(GTK_WIDGET(webview));
    }
  }
  return Window(state);
}

}  // namespace shellkit
