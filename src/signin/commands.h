#pragma once
// The sign-in page commands, the start-up hand-off, the signed-out watch and the
// command-line actions: the shared sign-in as the shell uses it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "operations.h"
#include "shellkit/app.h"
#include "shellkit/json.h"
#include "shellkit/reply.h"
#include "shellkit/result.h"

namespace varlo {

using shellkit::Completion;

// VARLO_SHARED_SIGNIN, read anew at every call: off only when it is "0" (trimmed).
bool shared_signin_enabled();

// This build's sign-in settings (base URL, vault names, a local build's certificate).
signin::SigninSettings shell_signin_settings();

// The newest signed-out marker this process has taken note of.
extern std::atomic<std::int64_t> LAST_SEEN_SIGNED_OUT_AT;

// `own_page` is the own-page gate's answer for the calling window, taken after the
// arguments were read.
shellkit::Result<shellkit::Json> varlo_signin_state(bool own_page);
void varlo_signin_mint(bool own_page, std::string access, Completion done);
void varlo_signin_share(bool own_page, std::string ticket, Completion done);
void varlo_signin_forget(Completion done);
void varlo_signin_forget_here(bool own_page, shellkit::Window window, Completion done);

// Removed (true/false) or a code text; waits for its job without holding the task's thread.
void forget_shared_record(std::function<void(shellkit::Result<bool>)> done);

// The main window's first address: a hand-off address, or the start URL.
std::string startup_signin_handoff(const std::string& start_url);

// True when the watcher goes on.
bool check_signed_out_elsewhere(const shellkit::Window& main_window, const std::string& start_url);
void on_main_window_event(const shellkit::Window& main_window, const std::string& start_url,
                          const shellkit::WindowEvent& event);
void signin_watch_loop(shellkit::Window main_window, std::string start_url);

// The command-line actions; each gives the process's exit code.
int signin_state_action();
int signout_action();

}  // namespace varlo
