// The command-line sign-in actions: no window, just an answer and an exit code.
#include <cstdio>

#include "commands.h"
#include "folder.h"

namespace varlo {

int signin_state_action() {
  auto settings = shell_signin_settings();
  auto context = signin::make_signin_context(signin::signin_dir(), settings);
  auto load = signin::load_shared_record(context.names, context.secret_store_timeout);
  std::printf("shared sign-in: %s\n", load.signed_in() ? "signed in" : "signed out");
  return 0;
}

int signout_action() {
  auto settings = shell_signin_settings();
  auto context = signin::make_signin_context(signin::signin_dir(), settings);
  auto result = signin::sign_out_shared_session(context);
  if (!result) {
    std::fprintf(stderr, "shared sign-in: sign-out failed (%.*s)\n", int(result.error().code_text().size()),
                 result.error().code_text().data());
    return 2;
  }
  std::printf("shared sign-in: signed out (%s)\n", result.value() ? "record removed" : "no record");
  return 0;
}

}  // namespace varlo
