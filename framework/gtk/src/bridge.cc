// The bridge from a page's script message to a command call: key check, permission
// check, then a framework command or the application's handler; exactly one answer.
#include <jsc/jsc.h>

#include <cstdio>
#include <cstring>

#include "internal.h"
#include "shellkit/url.h"

namespace shellkit {
namespace {

// The WebKit reply and the JavaScript context it answers into. Main thread only; an
// answer made elsewhere is posted here first.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  GObjectPtr<JSCContext> context;

  ~PendingReply() {
    if (reply) webkit_script_message_reply_unref(reply);
  }

  void send(const Result<Json>& result) {
    Json answer = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
    std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
  }
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = GObjectPtr<JSCContext>::ref(context);
  return Reply([pending](Result<Json> result) mutable {
    if (on_main_thread()) {
      pending->send(result);
      return;
    }
    auto holder = std::move(pending);
    if (!post_to_main([holder, result = std::move(result)] { holder->send(result); })) {
      // The loop has ended: nobody is left to answer, and the WebKit objects must not be
      // released off the main thread.
      std::make_unique<std::shared_ptr<PendingReply>>(std::move(holder)).release();
    }
  });
}

// The UTF-8 text of a string property as GLib hands it over; null when it is no string.
GCharPtr string_property_text(JSCValue* object, const char* name) {
  auto value = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return nullptr;
  return GCharPtr(jsc_value_to_string(value.get()));
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  auto text = string_property_text(object, name);
  if (!text) return std::nullopt;
  return std::string(text.get());
}

// Constant-time comparison, so the key cannot be guessed byte by byte.
bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Origin calling_origin(WebKitWebView* webview, bool* parsed) {
  const char* uri = webkit_web_view_get_uri(webview);
  auto url = Url::parse(uri ? uri : "");
  *parsed = url.ok();
  if (!url) return Origin::remote(Url{});
  if (url->scheme() == "shellkit" && url->host() == std::optional<std::string>("localhost")) return Origin::local();
  return Origin::remote(std::move(url).value());
}

struct BridgeData {
  std::weak_ptr<AppCore> core;
  std::weak_ptr<WindowState> state;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* webkit_reply,
                    gpointer data) noexcept {
  try {
    auto* bridge = static_cast<BridgeData*>(data);
    auto core = bridge->core.lock();
    auto state = bridge->state.lock();
    if (!core || !state || !state->alive || !jsc_value_is_object(message)) return FALSE;

    auto key = string_property(message, "key");
    if (!key || !same_key(*key, core->invoke_key)) return FALSE;  // dropped: not our bundle
    auto command = string_property(message, "cmd");
    if (!command) return FALSE;

    Reply reply = make_reply(webkit_reply, jsc_value_get_context(message));

    Body body = Json::object();
    auto bytes = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, "bytes"));
    if (bytes && jsc_value_is_typed_array(bytes.get())) {
      gsize length = 0;
      auto* ptr = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(bytes.get(), &length));
      body = Bytes(ptr, ptr + length);
    } else if (auto args = string_property_text(message, "args")) {
      // Parsed straight from GLib's buffer: a download piece is megabytes of text, and
      // one more copy of it would be made for nothing.
      const char* text = args.get();
      Json parsed = Json::parse(text, text + std::strlen(text), nullptr, false);
      args.reset();
      if (parsed.is_discarded()) {
        reply.reject("invalid args for command `" + *command + "`: not JSON");
        return TRUE;
      }
      body = std::move(parsed);
    }

    bool parsed = false;
    Origin origin = calling_origin(state->webview, &parsed);
    if (!parsed ||
        !acl_admits(core->manifest.access_rules, *command, state->label, state->label, origin)) {
      reply.reject(acl_refusal(*command));
      return TRUE;
    }

    if (command->rfind("plugin:", 0) == 0) {
      run_builtin_command(core, state, *command, body, std::move(reply));
      return TRUE;
    }

    CommandCall call{*command, std::move(body), Window(state), std::move(reply)};
    AppHandle app(core);
    bool taken = core->handler && core->handler(call, app);
    if (!taken && call.reply && !call.reply.answered()) call.reply.reject(command_not_found(*command));
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shellkit: command call failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "shellkit: command call failed\n");
  }
  return TRUE;
}

}  // namespace

void connect_bridge(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowState>& state) {
  WebKitUserContentManager* ucm = state->content_manager.get();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "shellkit", nullptr);
  g_signal_connect_data(ucm, "script-message-with-reply-received::shellkit", G_CALLBACK(on_message),
                        to_c_owner(BridgeData{core, state}), release_c_owner<BridgeData>, GConnectFlags(0));
}

void deliver_event_to_page(WindowState& state, const std::string& event, const std::string& text) {
  if (!state.alive || !state.webview || !state.listened_events.count(event)) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", text.c_str());
  GVariant* arguments = g_variant_dict_end(&dict);
  static constexpr char kDeliver[] =
      "var i = window.__SHELLKIT_INTERNALS__; if (i) i.__deliver(name, payload);";
  webkit_web_view_call_async_javascript_function(state.webview, kDeliver, -1, arguments, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace shellkit

namespace shellkit {

void broadcast_event(AppCore& core, const std::string& event, const std::string& payload_json) {
  std::vector<std::shared_ptr<WindowState>> windows;
  {
    std::lock_guard lock(core.windows_mutex);
    for (auto& [label, state] : core.windows) windows.push_back(state);
  }
  for (auto& state : windows) deliver_event_to_page(*state, event, payload_json);
}

void notify_listeners(AppCore& core, const std::string& event, const Json& payload) {
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(core.listeners_mutex);
    for (auto& [id, listener] : core.listeners)
      if (listener.first == event) handlers.push_back(listener.second);
  }
  for (auto& handler : handlers) handler(payload);
}

}  // namespace shellkit
