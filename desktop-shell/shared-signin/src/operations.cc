/*
 * Runs mint, adopt and forget as blocking jobs: each builds a fresh context, works under the
 * device lock, and turns its outcome into a result and a log line through finish_job. Mint trades
 * an access token for a ticket and then joins adopt's path, where the ticket becomes a session and
 * the session a stored record. Forget loads the record, logs out, deletes and then raises the
 * signed-out marker. The lock is held across the network calls and the secret store calls, so
 * another job that cannot get it in time ends as busy.
 */
#include "operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "folder.h"
#include "log.h"
#include "record.h"
#include "oskit/files.h"
#include "shellkit/text.h"
#include "signin_dev_ca.h"
#include "varlo/build_config.h"

namespace varlo::signin {
namespace {

// The trimmed text serves only this test, so a token of spaces counts as blank while a token with
// a space at its end still goes out unchanged.
bool is_blank(std::string_view text) { return shellkit::trim_unicode(text).empty(); }

// Steps shared by mint and adopt once the ticket is known: trade it, check the answer
// against the record's rules and store the record.
Outcome<bool, SigninError> store_session_from_ticket(const SigninContext& context, std::string_view ticket) {
  // Takes no lock itself: both callers hold the device lock until this returns.
  auto session = exchange_ticket_for_session(*context.client, ticket);
  if (!session) return SigninError::from(session.error());
  // The access token of the session is not kept.
  const auto record = new_shared_record(session->user_id, session->refresh_token);
  // A session that breaks the record's rules, for example with a refresh token of 15 bytes, stops
  // here before the store is touched, so an earlier record stays as it was.
  if (!record) return SigninError::no_vault();
  if (!store_shared_record(context.names, shared_record_to_json(*record), context.secret_store_timeout)) {
    return SigninError::no_vault();
  }
  return true;
}

// The result a command receives, and the job's one log line.
shellkit::Result<bool> finish_job(std::string_view job, const Outcome<bool, SigninError>& outcome,
                                  std::string_view success_line) {
  // A failure logs job and code, such as "mint: busy", while the caller receives only "busy".
  // Neither text carries a token or a ticket.
  std::string line(job);
  line += ": ";
  if (outcome) {
    signin_log(success_line);
    return outcome.value();
  }
  line += outcome.error().code_text();
  signin_log(line);
  return shellkit::make_error(std::string(outcome.error().code_text()));
}

}  // namespace

SigninSettings default_signin_settings() {
  SigninSettings settings;
  settings.base_url = VARLO_SIGNIN_BASE_URL;
  // The null test must come first, because a std::string cannot be built from a null pointer.
  if (kDevCaPem != nullptr) settings.extra_ca_pem = std::string(kDevCaPem);
  settings.names = vault_names();
  return settings;
}

SigninContext make_signin_context(std::string dir, const SigninSettings& settings) {
  SigninContext context;
  context.names = settings.names;
  context.dir = std::move(dir);
  context.lock_timeout = SIGNIN_LOCK_TIMEOUT;
  context.client = signin_http_client(settings.base_url, settings.extra_ca_pem);
  context.secret_store_timeout = settings.secret_store_timeout;
  return context;
}

SigninError SigninError::from(NetError error) {
  switch (error) {
    case NetError::Rejected:
      return refused();
    case NetError::Unavailable:
      return code(Code::Unavailable);
    case NetError::BadReply:
      return code(Code::BadReply);
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can warn
  // when a new NetError has no case.
  return code(Code::Unavailable);
}

// The kind decides first, and m_code is read only for Kind::Code. busy() also carries
// Code::Unavailable as a filler, yet its text is "busy".
std::string_view SigninError::code_text() const {
  switch (m_kind) {
    case Kind::Busy:
      return "busy";
    case Kind::Refused:
      return "refused";
    case Kind::NoVault:
      return "no-vault";
    case Kind::Code:
      break;
  }
  switch (m_code) {
    case Code::Unavailable:
      return "unavailable";
    case Code::BadReply:
      return "bad-reply";
    case Code::BadToken:
      return "bad-token";
    case Code::BadTicket:
      return "bad-ticket";
  }
  return "unavailable";
}

shellkit::Result<bool> mint_shared_record_task(const std::string& dir, std::string_view access_token,
                                               const SigninSettings& settings) {
  // The lambda gives every early return one way out to finish_job, and its locals, the lock among
  // them, are gone before the log line is written.
  const auto outcome = [&]() -> Outcome<bool, SigninError> {
    const SigninContext context = make_signin_context(dir, settings);
    // Checked before the lock, so a blank token fails at once instead of waiting for another job.
    if (is_blank(access_token)) return SigninError::code(SigninError::Code::BadToken);
    auto lock = acquire_device_lock(context.dir, context.lock_timeout);
    // Every LockError is reported as busy, whatever its cause.
    if (std::holds_alternative<LockError>(lock)) return SigninError::busy();
    // Sent exactly as given: the platform decides what a token is.
    auto ticket = mint_ticket(*context.client, access_token);
    if (!ticket) return SigninError::from(ticket.error());
    // Locals end in reverse order: the lock is released before the context.
    return store_session_from_ticket(context, ticket.value());
  }();
  return finish_job("mint", outcome, "mint: shared record written");
}

shellkit::Result<bool> adopt_shared_record_task(const std::string& dir, std::string_view ticket,
                                                const SigninSettings& settings) {
  const auto outcome = [&]() -> Outcome<bool, SigninError> {
    const SigninContext context = make_signin_context(dir, settings);
    if (is_blank(ticket)) return SigninError::code(SigninError::Code::BadTicket);
    auto lock = acquire_device_lock(context.dir, context.lock_timeout);
    if (std::holds_alternative<LockError>(lock)) return SigninError::busy();
    return store_session_from_ticket(context, ticket);
  }();
  return finish_job("adopt", outcome, "adopt: shared record written");
}

shellkit::Result<bool> forget_shared_record_task(const std::string& dir, const SigninSettings& settings) {
  const auto outcome = [&]() -> Outcome<bool, SigninError> {
    const SigninContext context = make_signin_context(dir, settings);
    return sign_out_shared_session(context);
  }();
  // value() may be called only on success, hence the test before it. After an error the chosen
  // line goes unused, since finish_job logs the code.
  const bool removed = outcome && outcome.value();
  return finish_job("forget", outcome, removed ? "forget: record removed" : "forget: no record");
}

Outcome<bool, SigninError> sign_out_shared_session(const SigninContext& context) {
  auto lock = acquire_device_lock(context.dir, context.lock_timeout);
  if (std::holds_alternative<LockError>(lock)) return SigninError::busy();

  // A store error ends the sign-out before anything has changed: no logout is sent, nothing is
  // deleted and the marker stays.
  const SharedRecordLoad load = load_shared_record(context.names, context.secret_store_timeout);
  if (load.kind == SharedRecordLoad::Kind::StoreError) return SigninError::no_vault();
  const bool found = load.kind == SharedRecordLoad::Kind::Found;
  // The logout needs the refresh token from the record, so it has to come after the load;
  // load.record is read only for Kind::Found.
  if (found) {
    // Whatever the platform answers, this device signs out.
    logout_everywhere(*context.client, load.record->refresh_token);
  }
  // Also without a record: another program may have left an invalid one.
  if (!delete_shared_record(context.names, context.secret_store_timeout)) return SigninError::no_vault();
  // Raised only after the delete succeeded, and also when there was no record to remove.
  mark_signed_out(context.dir);
  return found;
}

void mark_signed_out(const std::string& dir) { mark_signed_out(dir, now_millis()); }

void mark_signed_out(const std::string& dir, std::int64_t now_ms) {
  (void)oskit::create_dirs(dir, 0777);
  const UniqueFd folder = open_signin_folder(dir);
  if (!folder) return;
  // With a current value of 5000, a clock at 4000 gives 5001 and a clock at 9000 gives 9000. The
  // largest 64-bit value stays as it is, because adding one would overflow.
  const std::int64_t current = read_signed_out_at(folder.get());
  // The marker always grows, even when the clock went back.
  const std::int64_t next = current == std::numeric_limits<std::int64_t>::max() ? current : current + 1;
  const std::int64_t value = std::max(now_ms, next);
  // Truncated only once it is known to be a regular file: not a link, FIFO or device.
  const UniqueFd fd = open_folder_file(folder.get(), kSignedOutMarkerName, O_WRONLY | O_CREAT, 0666);
  // When truncating fails, nothing is written and the old content remains.
  if (!fd || ::ftruncate(fd.get(), 0) != 0) return;
  (void)oskit::write_all(fd.get(), std::to_string(value) + "\n");
}

}  // namespace varlo::signin
