#include "dispatcher.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "shellkit/args.h"
#include "shellkit/runtime.h"
#include "commands.h"
#include "dorvan/dorvan.h"
#include "main/update.h"
#include "remote/remote.h"
#include "speech.h"
#include "window_commands.h"

// Reads one argument; the first that cannot be read answers the call and ends the command.
#define VARLO_TRY(var, expr)                                   \
  auto var##_result = (expr);                                  \
  if (!var##_result) return shellkit::make_error(var##_result.error()); \
  auto var = std::move(var##_result).value()

namespace varlo {
namespace {

using shellkit::Body;
using shellkit::Json;
using shellkit::Result;

// What a command sees of its call.
struct Call {
  std::string_view name;
  Body body;
  shellkit::Window window;
  shellkit::AppHandle app;
  std::string page_url;  // the calling document's address
  shellkit::ArgumentsText arguments_text;  // the arguments as sent, alive as long as the call
};

enum class Runs { Main, Task };


struct Command {
  std::string_view name;
  Runs runs;
  // A command either answers when `run` returns, or hands its answer to the completion
  // later (one that waits for a blocking job holds no worker meanwhile).
  Result<Json> (*run)(Call&) = nullptr;
  void (*start)(Call&, Completion) = nullptr;
};

// Reads an argument inside a command that answers through a completion.
#define VARLO_TRY_OR_DONE(var, expr, done)        \
  auto var##_result = (expr);                     \
  if (!var##_result) return done(shellkit::make_error(var##_result.error())); \
  auto var = std::move(var##_result).value()

template <class Slot>
Result<std::shared_ptr<Slot>> managed_slot(const Call& call) {
  auto slot = call.app.valid() ? call.app.state<Slot>() : nullptr;
  if (!slot) return shellkit::make_error("state not managed for field `slot` on command `" + std::string(call.name) + "`");
  return slot;
}

Result<shellkit::Window> calling_window(const Call& call) {
  if (!call.window.valid()) return shellkit::make_error("the calling web view has no window of its own");
  return call.window;
}

// Speech.
Result<Json> run_tts_available(Call&) { return tts_available(); }
Result<Json> run_tts_speak(Call& c) {
  VARLO_TRY(text, shellkit::read_text(c.body, c.name, "text"));
  VARLO_TRY(lang, shellkit::read_optional_text(c.body, c.name, "lang"));
  VARLO_TRY(rate, shellkit::read_rate(c.body, c.name, "rate"));
  return tts_speak(text, lang, rate);
}
Result<Json> run_tts_stop(Call&) {
  tts_stop();
  return nullptr;
}

// Own-page gate and readiness.
Result<Json> run_app_ready(Call& c) {
  VARLO_TRY(window, calling_window(c));
  return varlo_app_ready(window, c.page_url);
}
Result<Json> run_gate_open(Call& c) {
  VARLO_TRY(window, calling_window(c));
  return varlo_gate_open(window, c.page_url);
}

// Windows.
Result<Json> run_window_ctl(Call& c) {
  VARLO_TRY(window, calling_window(c));
  VARLO_TRY(op, shellkit::read_text(c.body, c.name, "op"));
  VARLO_TRY(width, shellkit::read_optional_number(c.body, c.name, "width"));
  VARLO_TRY(height, shellkit::read_optional_number(c.body, c.name, "height"));
  return varlo_window_ctl(window, op, width, height);
}
Result<Json> run_open_window(Call& c) {
  VARLO_TRY(url, shellkit::read_text(c.body, c.name, "url"));
  VARLO_TRY(width, shellkit::read_optional_number(c.body, c.name, "width"));
  VARLO_TRY(height, shellkit::read_optional_number(c.body, c.name, "height"));
  VARLO_TRY(label, shellkit::read_optional_text(c.body, c.name, "label"));
  VARLO_TRY(title, shellkit::read_optional_text(c.body, c.name, "title"));
  return varlo_open_window(c.app, url, width, height, label, title);
}
Result<Json> run_open_app_window(Call& c) {
  VARLO_TRY(url, shellkit::read_text(c.body, c.name, "url"));
  return varlo_open_app_window(url);
}

// Shared sign-in.
Result<Json> run_signin_state(Call& c) {
  VARLO_TRY(window, calling_window(c));
  return varlo_signin_state(is_own_panel_page(window, c.page_url));
}
void start_signin_mint(Call& c, Completion done) {
  VARLO_TRY_OR_DONE(window, calling_window(c), done);
  VARLO_TRY_OR_DONE(access, shellkit::read_text(c.body, c.name, "access"), done);
  varlo_signin_mint(is_own_panel_page(window, c.page_url), std::move(access), std::move(done));
}
void start_signin_share(Call& c, Completion done) {
  VARLO_TRY_OR_DONE(window, calling_window(c), done);
  VARLO_TRY_OR_DONE(ticket, shellkit::read_text(c.body, c.name, "ticket"), done);
  varlo_signin_share(is_own_panel_page(window, c.page_url), std::move(ticket), std::move(done));
}
void start_signin_forget(Call&, Completion done) { varlo_signin_forget(std::move(done)); }
void start_signin_forget_here(Call& c, Completion done) {
  VARLO_TRY_OR_DONE(window, calling_window(c), done);
  bool own = is_own_panel_page(window, c.page_url);
  varlo_signin_forget_here(own, std::move(window), std::move(done));
}

// Downloads and self-update.

Result<Json> run_update_begin(Call& c) {
  VARLO_TRY(slot, managed_slot<UpdateSlot>(c));
  VARLO_TRY(filename, shellkit::read_text(c.body, c.name, "filename"));
  VARLO_TRY(total, shellkit::read_optional_count(c.body, c.name, "total"));
  return varlo_update_begin(*slot, filename, total);
}
Result<Json> run_update_chunk(Call& c) {
  VARLO_TRY(slot, managed_slot<UpdateSlot>(c));
  VARLO_TRY(data, shellkit::read_text_argument(c.body, c.arguments_text.text, c.name, "data"));
  return varlo_update_chunk(*slot, data.text(), [app = c.app](const std::string& event, const std::string& payload) {
    return app.emit_text(event, payload);
  });
}
Result<Json> run_update_install(Call& c) {
  VARLO_TRY(slot, managed_slot<UpdateSlot>(c));
  return varlo_update_install(*slot, [app = c.app](int code) { return app.exit(code); });
}
Result<Json> run_dorvan_begin(Call& c) {
  VARLO_TRY(slot, managed_slot<DorvanSlot>(c));
  VARLO_TRY(filename, shellkit::read_text(c.body, c.name, "filename"));
  VARLO_TRY(total, shellkit::read_optional_count(c.body, c.name, "total"));
  return varlo_dorvan_begin(*slot, filename, total);
}
Result<Json> run_dorvan_chunk(Call& c) {
  VARLO_TRY(slot, managed_slot<DorvanSlot>(c));
  VARLO_TRY(data, shellkit::read_text_argument(c.body, c.arguments_text.text, c.name, "data"));
  return varlo_dorvan_chunk(*slot, data.text());
}
Result<Json> run_dorvan_cancel(Call& c) {
  VARLO_TRY(slot, managed_slot<DorvanSlot>(c));
  return varlo_dorvan_cancel(*slot);
}
void start_dorvan_install(Call& c, Completion done) {
  VARLO_TRY_OR_DONE(slot, managed_slot<DorvanSlot>(c), done);
  VARLO_TRY_OR_DONE(kind, shellkit::read_optional_text(c.body, c.name, "kind"), done);
  varlo_dorvan_install(std::move(slot), std::move(kind), std::move(done));
}
void start_dorvan_installed(Call&, Completion done) { varlo_dorvan_installed(std::move(done)); }
Result<Json> run_dorvan_launch(Call& c) {
  VARLO_TRY(path, shellkit::read_text(c.body, c.name, "path"));
  return varlo_dorvan_launch(path);
}

// Remote-desktop engine; these wait for their child processes on the worker.
void start_rd_info(Call&, Completion done) { varlo_rd_info(std::move(done)); }
void start_rd_start(Call&, Completion done) { varlo_rd_start(std::move(done)); }
void start_rd_set_password(Call& c, Completion done) {
  VARLO_TRY_OR_DONE(password, shellkit::read_text(c.body, c.name, "password"), done);
  varlo_rd_set_password(password, std::move(done));
}
void start_rd_new_password(Call&, Completion done) { varlo_rd_new_password(std::move(done)); }

// All 27 commands of the shell.
constexpr Command kCommands[] = {
    {"tts_available", Runs::Main, run_tts_available},
    {"tts_speak", Runs::Main, run_tts_speak},
    {"tts_stop", Runs::Main, run_tts_stop},
    {"varlo_app_ready", Runs::Main, run_app_ready},
    {"varlo_gate_open", Runs::Main, run_gate_open},
    {"varlo_gate_show", Runs::Main, run_gate_open},
    {"varlo_window_ctl", Runs::Task, run_window_ctl},
    {"varlo_open_window", Runs::Task, run_open_window},
    {"varlo_open_app_window", Runs::Main, run_open_app_window},
    {"varlo_signin_state", Runs::Main, run_signin_state},
    {"varlo_signin_mint", Runs::Task, nullptr, start_signin_mint},
    {"varlo_signin_share", Runs::Task, nullptr, start_signin_share},
    {"varlo_signin_forget", Runs::Task, nullptr, start_signin_forget},
    {"varlo_signin_forget_here", Runs::Task, nullptr, start_signin_forget_here},
    {"varlo_update_begin", Runs::Main, run_update_begin},
    {"varlo_update_chunk", Runs::Main, run_update_chunk},
    {"varlo_update_install", Runs::Main, run_update_install},
    {"varlo_dorvan_begin", Runs::Main, run_dorvan_begin},
    {"varlo_dorvan_chunk", Runs::Main, run_dorvan_chunk},
    {"varlo_dorvan_cancel", Runs::Main, run_dorvan_cancel},
    {"varlo_dorvan_install", Runs::Task, nullptr, start_dorvan_install},
    {"varlo_dorvan_installed", Runs::Task, nullptr, start_dorvan_installed},
    {"varlo_dorvan_launch", Runs::Main, run_dorvan_launch},
    {"varlo_rd_info", Runs::Task, nullptr, start_rd_info},
    {"varlo_rd_start", Runs::Task, nullptr, start_rd_start},
    {"varlo_rd_set_password", Runs::Task, nullptr, start_rd_set_password},
    {"varlo_rd_new_password", Runs::Task, nullptr, start_rd_new_password},
};

// Their one argument is a download piece, read in place from the call's text.
constexpr std::string_view kTextArgumentCommands[] = {"varlo_update_chunk", "varlo_dorvan_chunk"};

const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

bool invoke_handler(shellkit::CommandCall& call, shellkit::AppHandle& app) {
  const Command* command = find_command(call.command);
  if (!command) return false;

  Call c{command->name, std::move(call.body), std::move(call.window), app, std::move(call.page_url),
         std::move(call.arguments_text)};
  if (command->runs == Runs::Main) {
    call.reply.answer(command->run(c));
    return true;
  }
  // The task owns the call until it answers; a copyable holder lets it travel as a std::function.
  auto task = std::make_shared<std::pair<Call, shellkit::Reply>>(std::move(c), std::move(call.reply));
  shellkit::Runtime::global().spawn([command, task] {
    if (command->run) return task->second.answer(command->run(task->first));
    command->start(task->first, [task](Result<Json> result) { task->second.answer(std::move(result)); });
  });
  return true;
}

std::vector<std::string> text_argument_commands() {
  return {std::begin(kTextArgumentCommands), std::end(kTextArgumentCommands)};
}

}  // namespace varlo
