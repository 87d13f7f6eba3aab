#pragma once
// The application: builder, running handle, managed state, events and exit request.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "shellkit/args.h"
#include "shellkit/json.h"
#include "shellkit/manifest.h"
#include "shellkit/reply.h"
#include "shellkit/result.h"
#include "shellkit/window.h"

namespace shellkit {

struct AppCore;
class AppHandle;

// The arguments of a call as the page sent them (JSON text; empty for a bytes body), kept
// alive with the call, so a command may read a large member straight from the text.
struct ArgumentsText {
  std::string_view text;
  std::shared_ptr<const void> owner;
};

// One page call of a command that the permission check admitted.
struct CommandCall {
  std::string command;
  Body body;
  Window window;  // the window holding the calling web view
  Reply reply;
  std::string page_url;  // the address of the calling document, as it committed
  ArgumentsText arguments_text;
};

// Returns true when the call was taken (answered now or later through its reply);
// false hands it back unanswered and the framework answers "Command {} not found".
using CommandHandler = std::function<bool(CommandCall&, AppHandle&)>;
using SetupStep = std::function<Result<void>(AppHandle&)>;

// Application state looked up by type.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_mutex);
    m_values[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(std::type_index(typeid(T)));
    if (it == m_values.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::type_index, std::any> m_values;
};

// Handle of the running application; cheap to copy, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
  // A handle with managed state but no event loop, for tests of command bodies.
  static AppHandle detached();

  bool valid() const { return m_core != nullptr; }

  template <class T>
  void manage(std::shared_ptr<T> value) { states().manage<T>(std::move(value)); }
  template <class T>
  std::shared_ptr<T> state() const { return states().get<T>(); }

  Result<Window> create_window(WindowAttributes attributes) const;
  // The live window with the attributes' label, or else a new one made with them. Looking up
  // and making are one step on the main thread, so callers racing with one new label get one
  // window between them; `created` tells whether this call made it.
  struct OpenedWindow {
    Window window;
    bool created = false;
  };
  Result<OpenedWindow> open_window(WindowAttributes attributes) const;
  std::optional<Window> get_window(const std::string& label) const;

  // Sends a named event with a JSON payload to every page and to in-app listeners.
  Result<void> emit(const std::string& event, const Json& payload) const;
  // The same with the payload already written as JSON text, which keeps its member order.
  Result<void> emit_text(const std::string& event, std::string payload_json) const;
  // In-app listener; returns an id for unlisten.
  std::uint64_t listen(const std::string& event, std::function<void(const Json&)> handler) const;
  void unlisten(std::uint64_t id) const;

  // Asks the event loop to end with `code`; fails when the loop no longer takes work.
  Result<void> exit(int code) const;

  const Manifest& manifest() const;
  StateRegistry& states() const;
  std::shared_ptr<AppCore> core() const { return m_core; }

 private:
  std::shared_ptr<AppCore> m_core;
};

class AppBuilder {
 public:
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupStep step);
  // Commands that read their JSON arguments from the call's text themselves
  // (`read_text_argument`): the bridge builds no JSON tree for them, and their body is an
  // object without members. For a command whose one argument is megabytes of text.
  AppBuilder& arguments_as_text(std::vector<std::string> commands);
  // Trusts a PEM certificate for one host in every web view (local builds only).
  AppBuilder& trust_certificate(std::string pem, std::string host);

  // Builds the application and runs the event loop; gives its exit code, or an error
  // when the application cannot be built.
  Result<int> run(Manifest manifest);

 private:
  CommandHandler m_handler;
  SetupStep m_setup;
  std::vector<std::string> m_text_argument_commands;
  std::vector<std::pair<std::string, std::string>> m_trusted;
};

// Posts work to the main loop; false once the loop no longer takes work.
bool post_to_main(std::function<void()> work);
bool on_main_thread();

}  // namespace shellkit
