// The framework's file drag-and-drop handler: files dropped on a web view become a
// "shellkit://drag-drop" event for its page instead of a navigation to the file. Other
// drags (text, links, in-page moves) stay WebKit's own.
#include <string_view>

#include "internal.h"

namespace shellkit {

std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    char* host = nullptr;
    GCharPtr path(g_filename_from_uri(uri.c_str(), &host, nullptr));
    GCharPtr host_owner(host);
    // A file URI naming another machine is no path here.
    bool local = !host || std::string_view(host) == "localhost";
    if (path && local) paths.emplace_back(path.get());
  }
  return paths;
}

namespace {

constexpr char kDragDropEvent[] = "shellkit://drag-drop";

GdkAtom uri_list_target(GtkWidget* widget, GdkDragContext* context) {
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkAtom atom = gtk_drag_dest_find_target(widget, context, targets);
  gtk_target_list_unref(targets);
  return atom;
}

// TRUE claims the drop, which obliges the data handler to call gtk_drag_finish.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* state = static_cast<std::shared_ptr<WindowState>*>(data)->get();
  GdkAtom target = uri_list_target(widget, context);
  if (target == GDK_NONE) return FALSE;  // not files: WebKit's drop
  // Raised before the request, so it is already set when the data arrives.
  state->awaiting_file_drop = true;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto* state = static_cast<std::shared_ptr<WindowState>*>(data)->get();
  if (!state->awaiting_file_drop) return;
  state->awaiting_file_drop = false;
  // Keeps WebKit's default handler from processing the same data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");

  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = list; *uri; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
  }
  auto paths = local_paths_from_uris(uris);
  // Called even without usable paths, so the source learns the outcome; FALSE tells it not to
  // delete its files.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  Json payload{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
  // File names need not be valid UTF-8, so bad bytes are replaced instead of making dump throw.
  deliver_event_to_page(*state, kDragDropEvent, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// Each connection owns its own reference to the state, dropped when the handler is disconnected.
void install_drag_drop_handler(const std::shared_ptr<WindowState>& state) {
  using StateRef = std::shared_ptr<WindowState>;
  g_signal_connect_data(state->webview, "drag-drop", G_CALLBACK(on_drag_drop), to_c_owner<StateRef>(state),
                        release_c_owner<StateRef>, GConnectFlags(0));
  g_signal_connect_data(state->webview, "drag-data-received", G_CALLBACK(on_drag_data_received),
                        to_c_owner<StateRef>(state), release_c_owner<StateRef>, GConnectFlags(0));
}

}  // namespace shellkit
