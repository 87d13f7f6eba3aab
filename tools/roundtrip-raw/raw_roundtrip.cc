// A plain WebKitGTK program: one window, one web view, one script message handler "raw"
// that reads each message as JSON text and answers by reply. scripts/bench runs it beside
// the shell on the same page to measure what the shell's bridge adds to a round trip.
//
//   roundtrip-raw URL [CERT.pem HOST]   (trusts the certificate for HOST, as a local build does)
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(message);
  auto request = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  nlohmann::json answer = {{"ok", false}, {"error", "unknown"}};
  if (request.is_object() && request.value("cmd", "") == "plugin:app|version")
    answer = {{"ok", true}, {"value", "1.1.0"}};
  std::string out = answer.dump();
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), out.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL [CERT.pem HOST]\n", argv[0]);
    return 2;
  }
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  if (argc == 4) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(argv[2], &error);
    if (!cert) {
      std::fprintf(stderr, "roundtrip-raw: %s\n", error->message);
      return 2;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, cert, argv[3]);
    g_object_unref(cert);
  }
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "raw", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::raw", G_CALLBACK(on_message), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(manager);
  g_object_unref(context);
  return 0;
}
