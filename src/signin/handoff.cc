// The start-up hand-off: a shared session stored on the device opens the main window
// already signed in, through the platform's hand-off page.
#include <variant>

#include "commands.h"
#include "folder.h"
#include "lock.h"
#include "log.h"
#include "net.h"
#include "url.h"

namespace varlo {
namespace {

enum class Outcome { NoRecord, Refused, Offline, Busy, NoVault };

const char* code_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::NoRecord: return "no-record";
    case Outcome::Refused: return "refused";
    case Outcome::Offline: return "offline";
    case Outcome::Busy: return "busy";
    case Outcome::NoVault: return "no-vault";
  }
  return "offline";
}

// A hand-off address, or why there is none.
std::variant<std::string, Outcome> hand_off(const signin::SigninContext& context, const std::string& base_url,
                                            const std::string& start_url) {
  // Held until this function returns, the deletes on refusal included.
  auto lock = signin::acquire_device_lock(context.dir, context.lock_timeout);
  if (std::holds_alternative<signin::LockError>(lock)) return Outcome::Busy;

  auto load = signin::load_shared_record(context.names, context.secret_store_timeout);
  if (load.kind == signin::SharedRecordLoad::Kind::StoreError) return Outcome::NoVault;
  if (load.kind == signin::SharedRecordLoad::Kind::Missing) return Outcome::NoRecord;
  const signin::SharedRecord& stored = *load.record;

  auto renewed = signin::refresh_tokens(*context.client, stored.refresh_token);
  if (!renewed) {
    if (renewed.error() == signin::NetError::Rejected) {
      (void)signin::delete_shared_record(context.names, context.secret_store_timeout);
      return Outcome::Refused;
    }
    return Outcome::Offline;
  }

  auto record = signin::new_shared_record(stored.user_id, renewed.value().refresh_token);
  if (!record) return Outcome::NoVault;
  if (!signin::store_shared_record(context.names, signin::shared_record_to_json(*record),
                                   context.secret_store_timeout))
    return Outcome::NoVault;

  auto ticket = signin::mint_ticket(*context.client, renewed.value().access_token);
  if (!ticket) {
    if (ticket.error() == signin::NetError::Rejected) {
      (void)signin::delete_shared_record(context.names, context.secret_store_timeout);
      return Outcome::Refused;
    }
    return Outcome::Offline;
  }
  return signin::session_url(base_url, ticket.value(), signin::next_path(start_url));
}

}  // namespace

std::string startup_signin_handoff(const std::string& start_url) {
  if (!shared_signin_enabled()) {
    signin::signin_log("start: off");
    return start_url;
  }
  auto settings = shell_signin_settings();
  auto context = signin::make_signin_context(signin::signin_dir(), settings);
  LAST_SEEN_SIGNED_OUT_AT.exchange(signin::read_signed_out_at(context.dir));

  auto result = hand_off(context, settings.base_url, start_url);
  if (auto* address = std::get_if<std::string>(&result)) {
    signin::signin_log("start: shared session \u2192 ticket hand-off");
    return *address;
  }
  signin::signin_log(std::string("start: own sign-in (") + code_of(std::get<Outcome>(result)) + ")");
  return start_url;
}

}  // namespace varlo
