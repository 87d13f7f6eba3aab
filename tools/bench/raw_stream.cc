// The plain way to stream a download from a page into a file, with WebKitGTK alone: the
// yardstick of scripts/bench. The page fetches the package, turns each 2 MiB piece into
// base64 with btoa over 32 KiB slices and posts it as JSON text to a script message
// handler; this side parses the JSON, decodes the base64 one character at a time, appends
// the bytes to the file and replies with the count so far. After the last piece it prints
// {"ms": ..., "received": ...} on standard output, and ends once its standard input has
// ended (so that the caller can read the peak memory of its processes first).
//
//   varlo-bench-raw URL OUT_FILE DATA_DIR [CERT_PEM HOST] < /dev/null
#include <fcntl.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

constexpr char kPage[] = R"(<!DOCTYPE html><meta charset="utf-8"><title>raw stream</title><script>
(async function () {
  const handlers = window.webkit.messageHandlers;
  const PIECE = 2 << 20;
  function encode(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  try {
    const t0 = performance.now();
    const response = await fetch(__URL__, { credentials: "include" });
    if (!response.ok) throw new Error("download " + response.status);
    const reader = response.body.getReader();
    let parts = [], buffered = 0, received = 0;
    async function send(length) {
      const joined = new Uint8Array(length);
      let offset = 0;
      while (offset < length) {
        const head = parts[0], take = Math.min(head.length, length - offset);
        joined.set(head.subarray(0, take), offset);
        offset += take;
        if (take === head.length) parts.shift(); else parts[0] = head.subarray(take);
      }
      buffered -= length;
      received = await handlers.chunk.postMessage(JSON.stringify({ data: encode(joined) }));
    }
    for (;;) {
      const read = await reader.read();
      if (read.done) break;
      parts.push(read.value);
      buffered += read.value.length;
      while (buffered >= PIECE) await send(PIECE);
    }
    if (buffered > 0) await send(buffered);
    handlers.done.postMessage(JSON.stringify({ ms: performance.now() - t0, received: received }));
  } catch (e) {
    handlers.done.postMessage(JSON.stringify({ error: String(e && e.message || e) }));
  }
})();
</script>)";

struct Run {
  std::string out_path;
  std::uint64_t received = 0;
  int status = 1;
  GMainLoop* loop = nullptr;
};

// The textbook decoder: one character at a time through an accumulator.
bool decode_plain(const std::string& text, std::string& bytes) {
  std::uint32_t bits = 0;
  int waiting = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') break;
    else return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    waiting += 6;
    if (waiting >= 8) {
      waiting -= 8;
      bytes.push_back(static_cast<char>((bits >> waiting) & 0xFF));
    }
  }
  return true;
}

std::string message_text(JSCValue* value) {
  g_autofree char* text = jsc_value_to_string(value);
  return text ? text : "";
}

gboolean on_chunk(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* run = static_cast<Run*>(data);
  auto parsed = nlohmann::json::parse(message_text(message), nullptr, false);
  std::string bytes;
  if (parsed.is_discarded() || !parsed["data"].is_string() || !decode_plain(parsed["data"].get<std::string>(), bytes)) {
    webkit_script_message_reply_return_error_message(reply, "bad piece");
    return TRUE;
  }
  int fd = ::open(run->out_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) ::close(fd);
  if (!written) {
    webkit_script_message_reply_return_error_message(reply, "write failed");
    return TRUE;
  }
  run->received += bytes.size();
  g_autoptr(JSCValue) answer = jsc_value_new_number(jsc_value_get_context(message), static_cast<double>(run->received));
  webkit_script_message_reply_return_value(reply, answer);
  return TRUE;
}

void on_done(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* run = static_cast<Run*>(data);
  std::string text = message_text(webkit_javascript_result_get_js_value(message));
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  run->status = !parsed.is_discarded() && parsed.contains("received") ? 0 : 1;
  g_main_loop_quit(run->loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s URL OUT_FILE DATA_DIR [CERT_PEM HOST]\n", argv[0]);
    return 2;
  }
  // The same WebKit switches as the shell.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  gtk_init(&argc, &argv);

  Run run;
  run.out_path = argv[2];
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  run.loop = loop;
  ::unlink(run.out_path.c_str());

  std::string data_dir = argv[3];
  std::string cache_dir = data_dir + "/cache";
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(manager);
  if (argc == 6) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) cert = g_tls_certificate_new_from_file(argv[4], &error);
    if (!cert) {
      std::fprintf(stderr, "bad certificate: %s\n", error->message);
      return 2;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, cert, argv[5]);
  }

  g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "chunk", nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "done");
  g_signal_connect(ucm, "script-message-with-reply-received::chunk", G_CALLBACK(on_chunk), &run);
  g_signal_connect(ucm, "script-message-received::done", G_CALLBACK(on_done), &run);

  auto* webview = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
  gtk_widget_show_all(window);

  // The page lives on the package's own origin, so its fetch is a same-origin one, as the
  // shell's catalogue page's is.
  std::string url = argv[1];
  std::string page = kPage;
  page.replace(page.find("__URL__"), 7, nlohmann::json(url).dump());
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  std::string origin = uri ? std::string("https://") + g_uri_get_host(uri) +
                                 (g_uri_get_port(uri) > 0 ? ":" + std::to_string(g_uri_get_port(uri)) : "") + "/"
                           : url;
  webkit_web_view_load_html(webview, page.c_str(), origin.c_str());

  g_main_loop_run(loop);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  gtk_widget_destroy(window);
  return run.status;
}
