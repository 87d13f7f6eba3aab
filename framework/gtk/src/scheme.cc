// The local scheme "shellkit://localhost/" serving the manifest's embedded assets.
#include "internal.h"

namespace shellkit {
namespace {

// Answers requests for the local scheme with assets from the app's manifest, or with a not-found
// error. The handler's data refers to the app core only weakly, as the core itself holds a web
// context and a strong reference back could keep both alive.
struct SchemeData {
  std::weak_ptr<AppCore> core;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto core = static_cast<SchemeData*>(data)->core.lock();
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::vector<std::uint8_t>> content;
  if (core && core->manifest.assets) content = core->manifest.assets->resolve(path ? path : "/");
  // An app that is gone, a manifest without assets and an unknown path all end here.
  if (!content) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(content->data(), content->size());
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference to the bytes, so this one can go.
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream.get(), gint64(content->size()), "text/html");
}

}  // namespace

void register_local_scheme(const std::shared_ptr<AppCore>& core, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "shellkit", serve, to_c_owner(SchemeData{core}),
                                         release_c_owner_notify<SchemeData>);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "shellkit");
}

}  // namespace shellkit
