// The framework's own commands ("plugin:AREA|NAME"). Only the queries and the few
// operations that make sense for a GTK web-view application are implemented; the areas
// that mean nothing here answer that they are not supported.
#include <filesystem>

#include "internal.h"
#include "shellkit/text.h"

namespace shellkit {
namespace {

// Answers framework commands: run_builtin_command splits a command into area and name, finds the
// area's handler in kAreas and passes its result, value or error, to the reply. Handlers share one
// signature and compare the name against a chain of cases, ending in an error for an unknown one.
// Window and webview queries first pick their target with target_window, while event commands work
// on the caller or on core's windows. The window map is read under windows_mutex. Sizes and
// positions sent to the page are GTK's values times the scale factor.
constexpr char kShellkitVersion[] = "0.1.0";

using Handler = Result<Json> (*)(AppCore&, WindowState& caller, const Body& body, const std::string& command);

// A body of bytes, or JSON that is not an object, counts as an object without members, so handlers
// can call find and value without a type check. The empty object is static because a reference to
// it is returned.
const Json& args_of(const Body& body) {
  static const Json empty = Json::object();
  const Json* json = std::get_if<Json>(&body);
  return json && json->is_object() ? *json : empty;
}

// The window named by a string `label` argument, or the caller's own when there is none. An
// unknown label, a dead window or one without a GtkWindow gives null. The shared_ptr is copied
// under the lock, so the state outlives the lock's release.
std::shared_ptr<WindowState> target_window(AppCore& core, WindowState& caller, const Body& body) {
  const Json& args = args_of(body);
  std::string label = caller.label;
  if (auto it = args.find("label"); it != args.end() && it->is_string()) label = it->get<std::string>();
  std::lock_guard lock(core.windows_mutex);
  auto found = core.windows.find(label);
  if (found == core.windows.end() || !found->second->alive || !found->second->window) return nullptr;
  return found->second;
}

// A null monitor becomes JSON null, so callers can pass on what GDK returns without a check. GDK
// measures in application pixels: a 1920x1080 geometry at scale 2 is reported as 3840x2160.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // The model may be null, and a Json built from a null char pointer would be invalid, hence the
  // explicit choice.
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
          {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
          {"workArea",
           {{"position", {{"x", work.x * scale}, {"y", work.y * scale}}},
            {"size", {{"width", work.width * scale}, {"height", work.height * scale}}}}},
          {"scaleFactor", scale}};
}

GdkDisplay* display() { return gdk_display_get_default(); }

// The target is looked up before the name is compared, so even queries that don't concern a
// window, such as the monitor list, fail with "window not found" when the label matches no live
// window.
Result<Json> window_query(AppCore& core, WindowState& caller, const Body& body, const std::string& name) {
  auto target = target_window(core, caller, body);
  if (!target) return make_error("window not found");
  GtkWindow* w = target->window;
  GtkWidget* widget = GTK_WIDGET(w);
  // Null until the widget is realized. The flags then read as 0 and positions and the outer size
  // stay 0, while inner_size still works because it asks the GtkWindow.
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  int scale = gtk_widget_get_scale_factor(widget);
  auto state_flags = gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState(0);

  // GTK returns null for a window without a title, and a std::string must not be built from null.
  if (name == "title") return std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (name == "scale_factor") return scale;
  // gboolean is an int; without the cast the page would get 1 or 0 instead of true or false.
  if (name == "is_visible") return bool(gtk_widget_get_visible(widget));
  if (name == "is_focused") return bool(gtk_window_is_active(w));
  if (name == "is_decorated") return bool(gtk_window_get_decorated(w));
  // All three are answered from the one resizable flag, so a fixed-size window reports false for
  // each.
  if (name == "is_resizable" || name == "is_maximizable" || name == "is_minimizable")
    return bool(gtk_window_get_resizable(w));
  if (name == "is_closable") return bool(gtk_window_get_deletable(w));
  if (name == "is_enabled") return bool(gtk_widget_get_sensitive(widget));
  if (name == "is_maximized") return bool(gtk_window_is_maximized(w));
  if (name == "is_minimized") return (state_flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (name == "is_fullscreen") return target->fullscreen;
  if (name == "is_always_on_top") return (state_flags & GDK_WINDOW_STATE_ABOVE) != 0;
  if (name == "inner_size" || name == "outer_size") {
    int width = 0, height = 0;
    if (name == "inner_size") {
      gtk_window_get_size(w, &width, &height);
    } else if (gdk_window) {
      // Frame extents include the window manager's decorations, which gtk_window_get_size leaves
      // out.
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk_window, &frame);
      width = frame.width, height = frame.height;
    }
    return Json{{"width", width * scale}, {"height", height * scale}};
  }
  if (name == "inner_position" || name == "outer_position") {
    int x = 0, y = 0;
    if (gdk_window) {
      // The origin is the root-window position of the content's top left corner; the frame's
      // corner below also counts the decorations.
      if (name == "inner_position") gdk_window_get_origin(gdk_window, &x, &y);
      else {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk_window, &frame);
        x = frame.x, y = frame.y;
      }
    }
    return Json{{"x", x * scale}, {"y", y * scale}};
  }
  if (name == "current_monitor")
    return monitor_json(gdk_window ? gdk_display_get_monitor_at_window(display(), gdk_window) : nullptr);
  if (name == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display()));
  if (name == "available_monitors") {
    Json list = Json::array();
    for (int i = 0, n = gdk_display_get_n_monitors(display()); i < n; ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display(), i)));
    return list;
  }
  // The point arrives in scaled pixels and is divided back for GDK: x = 3001 at scale 2 gives 1500
  // after truncation. The scale is the target window's, and a missing coordinate counts as 0.
  if (name == "monitor_from_point") {
    const Json& args = args_of(body);
    double x = args.value("x", 0.0), y = args.value("y", 0.0);
    return monitor_json(gdk_display_get_monitor_at_point(display(), int(x / scale), int(y / scale)));
  }
  // Without a seat or pointer the answer is 0, 0 rather than an error.
  if (name == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return Json{{"x", x * scale}, {"y", y * scale}};
  }
  // Only GTK's dark preference is consulted, not the name of the theme in use.
  if (name == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return std::string(dark ? "dark" : "light");
  }
  // A window that can't be resized is left as it is, and the page still gets a null success.
  if (name == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(w)) {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
    }
    return nullptr;
  }
  if (name == "activity_name" || name == "scene_identifier") return make_error(name + " is not supported on this platform");
  return make_error("unknown window command");
}

// Needs no target window, so run_builtin_command routes it here instead of through window_query.
Result<Json> get_all_windows(AppCore& core, WindowState&, const Body&, const std::string&) {
  Json labels = Json::array();
  std::lock_guard lock(core.windows_mutex);
  for (auto& [label, state] : core.windows)
    if (state->alive) labels.push_back(label);
  return labels;
}

Result<Json> webview_query(AppCore& core, WindowState& caller, const Body& body, const std::string& name) {
  // Answered before the target lookup because it covers all live windows. A window and its web
  // view share one label, so it appears twice in each entry.
  if (name == "get_all_webviews") {
    Json list = Json::array();
    std::lock_guard lock(core.windows_mutex);
    for (auto& [label, state] : core.windows)
      if (state->alive) list.push_back({{"label", label}, {"windowLabel", label}});
    return list;
  }
  auto target = target_window(core, caller, body);
  if (!target || !target->webview) return make_error("webview not found");
  GtkWidget* view = GTK_WIDGET(target->webview);
  int scale = gtk_widget_get_scale_factor(view);
  GtkAllocation allocation;
  gtk_widget_get_allocation(view, &allocation);
  if (name == "webview_size") return Json{{"width", allocation.width * scale}, {"height", allocation.height * scale}};
  // An allocation is relative to the surrounding GTK window, so this is not a screen position.
  if (name == "webview_position") return Json{{"x", allocation.x * scale}, {"y", allocation.y * scale}};
  if (name == "internal_toggle_devtools") {
    // The inspector is available only with developer extras on, so they are enabled before it is
    // shown.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(target->webview), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(target->webview);
    // The inspector has a web view of its own only once it is open, which makes this the test for
    // which way to toggle.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return nullptr;
  }
  return make_error("unknown webview command");
}

Result<Json> app_query(AppCore& core, WindowState&, const Body& body, const std::string& name) {
  const auto& settings = core.manifest.settings;
  if (name == "name") return settings.product_name;
  if (name == "version") return settings.version;
  if (name == "identifier") return settings.identifier;
  if (name == "shellkit_version") return std::string(kShellkitVersion);
  if (name == "bundle_type") return nullptr;  // not run from an installer bundle
  if (name == "supports_multiple_windows") return true;
  if (name == "register_listener" || name == "remove_listener") {
    // App-level events (such as a back button) do not exist on this platform; accept quietly.
    (void)body;
    return nullptr;
  }
  return make_error(name + " is not supported on this platform");
}

// `listen` adds the event to the caller's listened_events, which deliver_event_to_page checks
// before running any script; `unlisten` leaves the entry there. Every name needs a string `event`,
// checked first.
Result<Json> event_command(AppCore& core, WindowState& caller, const Body& body, const std::string& name) {
  const Json& args = args_of(body);
  auto event = args.find("event");
  if (event == args.end() || !event->is_string()) return make_error("invalid args `event` for command `" + name + "`");
  std::string event_name = event->get<std::string>();
  if (name == "listen") {
    caller.listened_events.insert(event_name);
    return args.value("handler", Json(nullptr));
  }
  if (name == "unlisten") return nullptr;  // the page drops its handler; delivery stays cheap
  Json payload = args.value("payload", Json(nullptr));
  // Invalid UTF-8 is replaced, since dump would otherwise throw. A missing payload becomes the
  // text "null".
  std::string payload_text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Pages get the serialized text first, then the application's listeners get the parsed value.
  if (name == "emit") {
    broadcast_event(core, event_name, payload_text);
    notify_listeners(core, event_name, payload);
    return nullptr;
  }
  if (name == "emit_to") {
    std::string target = args.value("target", "");
    // Held during delivery, which takes no lock itself; broadcast_event would lock this mutex
    // again. An unknown target is answered with null, like a delivered event.
    std::lock_guard lock(core.windows_mutex);
    auto it = core.windows.find(target);
    if (it != core.windows.end()) deliver_event_to_page(*it->second, event_name, payload_text);
    return nullptr;
  }
  return make_error("unknown event command");
}

// Handlers receive the name without its prefix, so the full command is rebuilt here: "basename"
// becomes "plugin:path|basename".
Result<std::string> path_arg(const Body& body, const std::string& command, const char* key) {
  return read_text(body, "plugin:path|" + command, key);
}

// Paths are handled as text: nothing is created or checked for existence, and symbolic links are
// not followed.
Result<Json> path_command(AppCore& core, WindowState&, const Body& body, const std::string& name) {
  namespace fs = std::filesystem;
  if (name == "join" || name == "resolve") {
    const Json& args = args_of(body);
    auto paths = args.find("paths");
    if (paths == args.end() || !paths->is_array()) return make_error("invalid args `paths` for command `" + name + "`");
    fs::path joined = name == "resolve" ? fs::current_path() : fs::path();
    for (const auto& part : *paths) {
      if (!part.is_string()) return make_error("invalid args `paths` for command `" + name + "`");
      // An absolute part replaces what came before: "a", "/b", "c" join to "/b/c". With /home/u as
      // current directory, resolving "x", "../y" gives "/home/u/y" after normalizing.
      joined /= part.get<std::string>();
    }
    return joined.lexically_normal().string();
  }
  if (name == "resolve_directory") {
    const Json& args = args_of(body);
    std::string directory = args.value("directory", "");
    std::string base;
    if (directory == "home") base = g_get_home_dir();
    else if (directory == "temp") base = g_get_tmp_dir();
    else if (directory == "data") base = g_get_user_data_dir();
    else if (directory == "cache") base = g_get_user_cache_dir();
    else if (directory == "config") base = g_get_user_config_dir();
    else if (directory == "appData") base = (fs::path(g_get_user_data_dir()) / core.manifest.settings.identifier).string();
    else if (directory == "appCache") base = (fs::path(g_get_user_cache_dir()) / core.manifest.settings.identifier).string();
    else if (directory == "appConfig") base = (fs::path(g_get_user_config_dir()) / core.manifest.settings.identifier).string();
    else return make_error("unknown directory");
    fs::path result(base);
    if (auto p = args.find("path"); p != args.end() && p->is_string()) result /= p->get<std::string>();
    return result.string();
  }
  // The remaining names all take one `path`, so a missing one is reported before an unknown name
  // is.
  auto path = path_arg(body, name, "path");
  if (!path) return make_error(path.error());
  fs::path p(*path);
  // A trailing slash leaves no file name: "a/b/" gives an empty string.
  if (name == "basename") return p.filename().string();
  if (name == "dirname") return p.parent_path().string();
  if (name == "extname") {
    // The extension includes its dot, which is cut off: "a.tar.gz" gives "gz". A name like
    // ".profile" has no extension and gives an empty string.
    auto ext = p.extension().string();
    return ext.empty() ? ext : ext.substr(1);
  }
  if (name == "is_absolute") return p.is_absolute();
  if (name == "normalize") return p.lexically_normal().string();
  return make_error("unknown path command");
}

// Keeps these areas known, so the page hears "not supported" rather than "command not found".
Result<Json> unsupported(AppCore&, WindowState&, const Body&, const std::string& name) {
  return make_error(name + " is not supported in this application");
}

struct Area {
  const char* name;
  Handler handler;
};

constexpr Area kAreas[] = {
    {"app", app_query},         {"event", event_command}, {"path", path_command},
    {"webview", webview_query}, {"window", window_query}, {"image", unsupported},
    {"menu", unsupported},      {"tray", unsupported},    {"resources", unsupported},
};

}  // namespace

// Expects the "plugin:" prefix, which on_message has checked. The return value says whether a
// handler was found, not whether it succeeded.
bool run_builtin_command(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowState>& caller,
                         const std::string& command, const Body& body, Reply reply) {
  // "plugin:AREA|NAME"
  auto bar = command.find('|');
  if (bar == std::string::npos) {
    reply.reject(command_not_found(command));
    return false;
  }
  // 7 is the length of "plugin:". In "plugin:window|title" the bar is at 13, so the area is the 6
  // characters "window" and the name is "title". Later bars stay in the name.
  std::string area = command.substr(7, bar - 7);
  std::string name = command.substr(bar + 1);
  Handler handler = nullptr;
  for (const auto& a : kAreas)
    if (area == a.name) handler = a.handler;
  if (area == "window" && name == "get_all_windows") handler = get_all_windows;
  if (!handler) {
    reply.reject(command_not_found(command));
    return false;
  }
  reply.answer(handler(*core, *caller, body, name));
  return true;
}

}  // namespace shellkit
