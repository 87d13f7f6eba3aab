// Application builder and running handle.
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

#include "internal.h"
#include "shellkit/api_bundle.h"

namespace shellkit {
namespace {

// Gives 64 lowercase hex characters made from 32 random bytes. Without a random source the process
// aborts, so no caller ever sees a short or predictable key.
std::string random_key() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `filled` until the buffer is full.
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("shellkit: no random source for the invoke key");
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

std::string with_key(std::string_view bundle, const std::string& key) {
  std::string text(bundle);
  // The search resumes behind the inserted key, so replaced text is not scanned again and the loop
  // ends.
  for (auto pos = text.find(kInvokeKeyPlaceholder); pos != std::string::npos;
       pos = text.find(kInvokeKeyPlaceholder, pos + key.size()))
    text.replace(pos, kInvokeKeyPlaceholder.size(), key);
  return text;
}

GObjectPtr<GdkPixbuf> icon_pixbuf(const WindowIcon& icon) {
  // Four bytes per pixel with no row padding: a 32 by 32 icon must hold exactly 4096 bytes. On a
  // mismatch the result is an empty pointer. The cast comes first so that the product is computed
  // in size_t.
  if (icon.rgba.size() != std::size_t(icon.width) * icon.height * 4 || icon.width == 0) return {};
  // The pixels are program constants, so the pixbuf may refer to them without a copy.
  return GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                               int(icon.width), int(icon.height),
                                                               int(icon.width) * 4, nullptr, nullptr));
}

GObjectPtr<WebKitWebContext> make_web_context(const AppCore& core) {
  GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), core.manifest.settings.identifier.c_str(), nullptr));
  GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), core.manifest.settings.identifier.c_str(), nullptr));
  // The directory is readable by the user alone, and it is made before the cookie database is
  // placed inside it.
  g_mkdir_with_parents(data_dir.get(), 0700);
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
  auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  GCharPtr cookies(g_build_filename(data_dir.get(), "cookies.sqlite", nullptr));
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context.get()), cookies.get(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return context;
}

// Lives on the stack of `AppBuilder::run` and reaches `on_activate` as a raw pointer, which holds
// because g_application_run does not return until the loop has ended.
struct RunState {
  std::shared_ptr<AppCore> core;
  SetupStep setup;
  std::vector<std::pair<std::string, std::string>> trusted;
  bool activated = false;
};

void on_activate(GApplication*, gpointer data) {
  auto* run = static_cast<RunState*>(data);
  // GApplication can emit "activate" again, for instance when a second launch with the same id is
  // forwarded to this process. The context and the setup step belong to the first one only.
  if (run->activated) return;
  run->activated = true;
  auto& core = *run->core;

  // The context, its certificates and the local scheme come before the setup step, because that
  // step may already open windows.
  core.web_context = make_web_context(core);
  for (const auto& [pem, host] : run->trusted) {
    GError* error = nullptr;
    auto cert = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(pem.c_str(), -1, &error));
    if (!cert) {
      std::fprintf(stderr, "shellkit: bad trusted certificate: %s\n", error->message);
      g_error_free(error);
      // A certificate that does not parse is reported and skipped; the remaining ones are still
      // installed.
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(core.web_context.get(), cert.get(), host.c_str());
  }
  register_local_scheme(run->core, core.web_context.get());
  if (core.manifest.default_window_icon) core.default_icon = icon_pixbuf(*core.manifest.default_window_icon);

  // The application stays alive until its last window closes, but not while the setup
  // step runs and before it has made one.
  g_application_hold(G_APPLICATION(core.gtk_app));
  if (run->setup) {
    AppHandle app(run->core);
    auto result = run->setup(app);
    // Drops the step and whatever it captured, since it runs once.
    run->setup = nullptr;
    if (!result) {
      std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
      // abort does not promise to flush streams, so the message is pushed out first.
      std::fflush(stderr);
      std::abort();
    }
  }
  // Balances the hold above. If nothing else keeps the application in use by now, the loop ends.
  g_application_release(G_APPLICATION(core.gtk_app));
}

}  // namespace

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  m_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  m_setup = std::move(step);
  return *this;
}

AppBuilder& AppBuilder::arguments_as_text(std::vector<std::string> commands) {
  m_text_argument_commands = std::move(commands);
  return *this;
}

// Adds to the list, so several hosts can be trusted, while the other builder calls replace their
// earlier value.
AppBuilder& AppBuilder::trust_certificate(std::string pem, std::string host) {
  m_trusted.emplace_back(std::move(pem), std::move(host));
  return *this;
}

// Blocks until the event loop ends. It moves the handler, setup step and certificates out of the
// builder, so a builder serves for one run.
Result<int> AppBuilder::run(Manifest manifest) {
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open a display");

  auto core = std::make_shared<AppCore>();
  core->manifest = std::move(manifest);
  core->handler = std::move(m_handler);
  core->text_argument_commands.insert(m_text_argument_commands.begin(), m_text_argument_commands.end());
  core->invoke_key = random_key();
  // Only the first API script is used, with the key written into it.
  if (core->manifest.settings.global_api && !core->manifest.global_api_scripts.empty())
    core->bundle_script = with_key(core->manifest.global_api_scripts.front(), core->invoke_key);

  // Without an id GTK does no single-instance handling; the identifier still names the data and
  // cache directories.
  const char* app_id = core->manifest.settings.gtk_app_id ? core->manifest.settings.identifier.c_str() : nullptr;
  // A valid id needs at least one dot: "notes" is refused, "org.example.notes" passes.
  if (app_id && !g_application_id_is_valid(app_id)) return make_error("invalid application identifier");
  GtkApplication* gtk_app = gtk_application_new(app_id, G_APPLICATION_DEFAULT_FLAGS);
  if (!gtk_app) return make_error("cannot create the GTK application");
  core->gtk_app = gtk_app;

  RunState run{core, std::move(m_setup), std::move(m_trusted)};
  g_signal_connect(gtk_app, "activate", G_CALLBACK(on_activate), &run);

  main_queue_open();
  int status = g_application_run(G_APPLICATION(gtk_app), 0, nullptr);
  main_queue_close();

  // A failing loop status wins over the requested code: status 1 with exit code 0 gives 1, status
  // 0 with exit code 3 gives 3.
  int code = status != 0 ? status : core->exit_code;
  {
    std::lock_guard lock(core->windows_mutex);
    core->windows.clear();
  }
  // Handles can outlive the run; the null pointer makes their later window requests return an
  // error.
  core->gtk_app = nullptr;
  g_object_unref(gtk_app);
  return code;
}

AppHandle AppHandle::detached() { return AppHandle(std::make_shared<AppCore>()); }

StateRegistry& AppHandle::states() const { return m_core->states; }
const Manifest& AppHandle::manifest() const { return m_core->manifest; }

Result<Window> AppHandle::create_window(WindowAttributes attributes) const {
  auto core = m_core;
  if (!core || !core->gtk_app) return make_error("the application is not running");
  return ask_main<Window>([core, attributes = std::move(attributes)]() mutable {
    return create_window_on_main(core, std::move(attributes));
  });
}

Result<AppHandle::OpenedWindow> AppHandle::open_window(WindowAttributes attributes) const {
  auto core = m_core;
  if (!core || !core->gtk_app) return make_error("the application is not running");
  return ask_main<OpenedWindow>([core, attributes = std::move(attributes)]() mutable -> Result<OpenedWindow> {
    // An existing window is returned as it is, and the other attributes are ignored. The label is
    // read here, before the attributes are moved below.
    if (auto existing = AppHandle(core).get_window(attributes.label)) return OpenedWindow{*existing, false};
    auto made = create_window_on_main(core, std::move(attributes));
    if (!made) return std::move(made).take_error();
    return OpenedWindow{*made, true};
  });
}

std::optional<Window> AppHandle::get_window(const std::string& label) const {
  if (!m_core) return std::nullopt;
  std::lock_guard lock(m_core->windows_mutex);
  auto it = m_core->windows.find(label);
  // A window still in the map but no longer alive counts as absent.
  if (it == m_core->windows.end() || !it->second->alive) return std::nullopt;
  return Window(it->second);
}

Result<void> AppHandle::emit(const std::string& event, const Json& payload) const {
  // Compact output; invalid UTF-8 in a string is replaced instead of making dump throw.
  return emit_text(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<void> AppHandle::emit_text(const std::string& event, std::string payload_json) const {
  auto core = m_core;
  if (!core) return make_error("the application is not running");
  // Parsing without exceptions checks the text before anything is sent. Pages receive the original
  // text, and the parsed tree serves the in-app listeners.
  Json payload = Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return make_error("the event payload is not JSON");
  // On the main thread the pages get the event at once, so it reaches them before the
  // answer of the command that sent it.
  if (on_main_thread()) {
    broadcast_event(*core, event, payload_json);
  } else if (!post_to_main([core, event, text = std::move(payload_json)] { broadcast_event(*core, event, text); })) {
    // Returning here means listeners are not told of an event that the pages cannot get.
    return make_error("the event loop no longer takes work");
  }
  // Called on the emitting thread, so off the main thread listeners may hear of the event before
  // the pages do.
  notify_listeners(*core, event, payload);
  return {};
}

std::uint64_t AppHandle::listen(const std::string& event, std::function<void(const Json&)> handler) const {
  std::lock_guard lock(m_core->listeners_mutex);
  std::uint64_t id = m_core->next_listener++;
  m_core->listeners.emplace(id, std::make_pair(event, std::move(handler)));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) const {
  std::lock_guard lock(m_core->listeners_mutex);
  // An unknown or already removed id does nothing.
  m_core->listeners.erase(id);
}

Result<void> AppHandle::exit(int code) const {
  auto core = m_core;
  if (!core) return make_error("the application is not running");
  // Success means only that the request was queued. The code is stored on the main thread before
  // quitting, and `run` reads it once the loop has returned.
  bool posted = post_to_main([core, code] {
    core->exit_code = code;
    if (core->gtk_app) g_application_quit(G_APPLICATION(core->gtk_app));
  });
  if (!posted) return make_error("the event loop no longer takes work");
  return {};
}

}  // namespace shellkit
