#include "commands.h"

#include "folder.h"
#include "log.h"
#include "net.h"
#include "shellkit/runtime.h"
#include "shellkit/text.h"
#include "shellkit/url.h"
#include "varlo/build_config.h"

namespace varlo {

using shellkit::Json;
using shellkit::make_error;
using shellkit::Result;

std::atomic<std::int64_t> LAST_SEEN_SIGNED_OUT_AT{0};

bool shared_signin_enabled() {
  auto value = shellkit::env_text("VARLO_SHARED_SIGNIN");
  return !value || shellkit::trim_unicode(*value) != "0";
}

signin::SigninSettings shell_signin_settings() { return signin::default_signin_settings(); }

namespace {

// Runs a sign-in job on the blocking pool and answers with its result; a job that ended
// without one answers "worker".
void run_signin_job(std::string name, std::function<Result<bool>()> job, Completion done) {
  shellkit::Runtime::global().spawn_blocking<Result<bool>>(
      std::move(name), std::move(job), [done = std::move(done)](Result<Result<bool>> outcome) {
        if (!outcome) return done(make_error("worker"));
        Result<bool> result = std::move(outcome).value();
        if (!result) return done(make_error(result.error()));
        done(Json(*result));
      });
}

}  // namespace

Result<Json> varlo_signin_state(bool own_page) {
  if (!own_page) return make_error("no");
  if (!shared_signin_enabled()) return Json{{"signed_in", false}};
  auto settings = shell_signin_settings();
  auto load = signin::load_shared_record(settings.names, settings.secret_store_timeout);
  return Json{{"signed_in", load.signed_in()}};
}

void varlo_signin_mint(bool own_page, std::string access, Completion done) {
  if (!own_page) return done(make_error("no"));
  if (!shared_signin_enabled()) return done(Json(false));
  run_signin_job(
      "mint", [dir = signin::signin_dir(), access = std::move(access)] {
        return signin::mint_shared_record_task(dir, access, shell_signin_settings());
      },
      std::move(done));
}

void varlo_signin_share(bool own_page, std::string ticket, Completion done) {
  if (!own_page) return done(make_error("no"));
  if (!shared_signin_enabled()) return done(Json(false));
  run_signin_job(
      "adopt", [dir = signin::signin_dir(), ticket = std::move(ticket)] {
        return signin::adopt_shared_record_task(dir, ticket, shell_signin_settings());
      },
      std::move(done));
}

void forget_shared_record(std::function<void(Result<bool>)> done) {
  if (!shared_signin_enabled()) return done(false);
  shellkit::Runtime::global().spawn_blocking<Result<bool>>(
      "forget",
      [dir = signin::signin_dir()] { return signin::forget_shared_record_task(dir, shell_signin_settings()); },
      [done = std::move(done)](Result<Result<bool>> outcome) {
        if (!outcome) return done(make_error("worker"));
        done(std::move(outcome).value());
      });
}

void varlo_signin_forget(Completion done) {
  forget_shared_record([done = std::move(done)](Result<bool> removed) {
    if (!removed) return done(make_error(removed.error()));
    done(Json(*removed));
  });
}

void varlo_signin_forget_here(bool own_page, shellkit::Window window, Completion done) {
  if (!own_page) return done(make_error("no"));
  forget_shared_record([window = std::move(window), done = std::move(done)](Result<bool> removed) {
    if (!removed) return done(make_error(removed.error()));
    // Taken note of first, so the signed-out watch does not wipe this window a second time.
    LAST_SEEN_SIGNED_OUT_AT.exchange(signin::read_signed_out_at(signin::signin_dir()));
    signin::signin_log("forget: this app clears its cookies now");
    (void)window.clear_all_browsing_data();
    if (auto panel = shellkit::Url::parse(VARLO_PANEL_URL)) (void)window.navigate(panel->href());
    done(Json(*removed));
  });
}

}  // namespace varlo
