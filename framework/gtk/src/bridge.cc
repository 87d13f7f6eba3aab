// The bridge from a page's script message to a command call: key check, permission
// check, then a framework command or the application's handler; exactly one answer.
#include <jsc/jsc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "shellkit/args.h"
#include "shellkit/base64.h"
#include "shellkit/call_message.h"

namespace shellkit {
namespace {

// The WebKit reply and the JavaScript context it answers into. Main thread only; an
// answer made elsewhere is posted here first.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  GObjectPtr<JSCContext> context;
  std::uint64_t callback = 0;

  ~PendingReply() {
    if (reply) webkit_script_message_reply_unref(reply);
  }

  // "[CALLBACK,true,VALUE]" or "[CALLBACK,false,ERROR]": the page API hands it on as it is
  // and reads it with one parse.
  void send(const Result<Json>& result) {
    std::string text = "[" + std::to_string(callback) + (result ? ",true," : ",false,");
    text += (result ? *result : Json(result.error())).dump(-1, ' ', false, Json::error_handler_t::replace);
    text += ']';
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
  }
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::uint64_t callback) {
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = GObjectPtr<JSCContext>::ref(context);
  pending->callback = callback;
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

// Constant-time comparison, so the key cannot be guessed byte by byte.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// The UTF-8 bytes of a JavaScript string, NUL characters included.
GBytesPtr string_bytes(JSCValue* value) { return GBytesPtr(jsc_value_to_string_as_bytes(value)); }

std::string_view bytes_view(GBytes* bytes) {
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  return {static_cast<const char*>(data), size};
}

// The page API sends a call text of up to 16384 UTF-16 units to the handler "shellkit",
// which reads it whole at once, and a longer one to "shellkit_large", which reads its header
// first. A text on the first that is longer than it can be is dropped.
constexpr char kHandler[] = "shellkit";
constexpr char kLargeHandler[] = "shellkit_large";
constexpr std::size_t kSmallMessageBytes = 16384 * 3;

struct BridgeData {
  std::weak_ptr<AppCore> core;
  std::weak_ptr<WindowState> state;
  bool large = false;
  // The header of a message is cut out in JavaScript first, so a call that is refused costs
  // no conversion of its arguments, and a text without a header line in its first 64 KiB is
  // dropped without being read further. Made once per JavaScript context of the UI process.
  GObjectPtr<JSCValue> header_of;
};

// The message's header line (through its line feed), or nothing.
GBytesPtr header_bytes(BridgeData& bridge, JSCValue* message) {
  JSCContext* context = jsc_value_get_context(message);
  if (!bridge.header_of || jsc_value_get_context(bridge.header_of.get()) != context) {
    static constexpr char kHeaderOf[] =
        "(function (s) { var h = s.slice(0, 65536), i = h.indexOf('\\n'); return i < 0 ? '' : h.slice(0, i + 1); })";
    bridge.header_of = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context, kHeaderOf, -1));
    if (!bridge.header_of || !jsc_value_is_function(bridge.header_of.get())) {
      bridge.header_of = {};
      return nullptr;
    }
  }
  auto header = GObjectPtr<JSCValue>::adopt(
      jsc_value_function_call(bridge.header_of.get(), JSC_TYPE_VALUE, message, G_TYPE_NONE));
  if (!header || !jsc_value_is_string(header.get())) return nullptr;
  return string_bytes(header.get());
}

// The arguments of an admitted call. A JSON body is parsed straight from GLib's buffer: a
// download piece is megabytes of text, and one more copy of it would be made for nothing.
Result<Body> read_body(const CallHeader& header) {
  if (header.kind == CallHeader::Kind::Bytes) {
    auto bytes = decode_base64(header.arguments);
    if (!bytes) return make_error("invalid args for command `" + header.command + "`: not base64");
    return Body(Bytes(bytes->begin(), bytes->end()));
  }
  if (header.arguments.empty()) return Body(Json::object());
  Json parsed = Json::parse(header.arguments.begin(), header.arguments.end(), nullptr, false);
  if (parsed.is_discarded()) return make_error(not_json_error(header.command));
  return Body(std::move(parsed));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* webkit_reply,
                    gpointer data) noexcept {
  try {
    auto* bridge = static_cast<BridgeData*>(data);
    // Only the page API's own text is expected; anything else is dropped before it is read.
    if (!jsc_value_is_string(message)) return FALSE;
    auto core = bridge->core.lock();
    auto state = bridge->state.lock();
    if (!core || !state || !state->alive) return FALSE;

    GBytesPtr whole;
    GBytesPtr head;
    if (bridge->large) {
      head = header_bytes(*bridge, message);
      if (!head) return FALSE;
    } else {
      whole = string_bytes(message);
      if (g_bytes_get_size(whole.get()) > kSmallMessageBytes) return FALSE;
    }
    std::string_view text = bytes_view(head ? head.get() : whole.get());
    if (!same_key(call_key(text), core->invoke_key)) return FALSE;  // not our bundle
    auto header = read_call_header(text);
    if (!header) return FALSE;

    Reply reply = make_reply(webkit_reply, jsc_value_get_context(message), header->callback);

    // Judged by the document committed in this view, which is the sender even while a new
    // load is pending; the command name is taken whole, NUL characters and all.
    const Origin* origin = state->document.origin();
    if (!origin || !acl_admits(core->manifest.access_rules, header->command, state->label, state->label, *origin)) {
      reply.reject(acl_refusal(header->command));
      return TRUE;
    }

    if (head) {
      head.reset();
      whole = string_bytes(message);
      auto full = read_call_header(bytes_view(whole.get()));
      if (!full) {
        reply.reject(acl_refusal(header->command));
        return TRUE;
      }
      header = std::move(full);
    }
    const CallHeader* full = &*header;
    // A command that reads its arguments from the text gets no tree built around them.
    const bool as_text =
        full->kind == CallHeader::Kind::Json && core->text_argument_commands.count(full->command) != 0;
    auto body = as_text ? Result<Body>(Body(Json::object())) : read_body(*full);
    if (!body) {
      reply.reject(body.error());
      return TRUE;
    }
    const std::string& command = full->command;

    if (command.rfind("plugin:", 0) == 0) {
      run_builtin_command(core, state, command, *body, std::move(reply));
      return TRUE;
    }

    ArgumentsText arguments_text;
    if (full->kind == CallHeader::Kind::Json)
      arguments_text = {full->arguments, std::shared_ptr<GBytes>(whole.release(), GBytesUnref{})};
    CommandCall call{command, std::move(body).value(), Window(state), std::move(reply), state->document.address(),
                     std::move(arguments_text)};
    AppHandle app(core);
    bool taken = core->handler && core->handler(call, app);
    if (!taken && call.reply && !call.reply.answered()) call.reply.reject(command_not_found(command));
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
  // In the framework's own script world: invisible to the page's scripts and to every frame
  // but the top one, where alone the world's script is injected.
  for (const char* name : {kHandler, kLargeHandler}) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, name, kScriptWorld);
    std::string signal = std::string("script-message-with-reply-received::") + name;
    g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(on_message),
                          to_c_owner(BridgeData{core, state, name == kLargeHandler, {}}), release_c_owner<BridgeData>,
                          GConnectFlags(0));
  }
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
