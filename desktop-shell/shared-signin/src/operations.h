#pragma once
// The blocking sign-in operations: mint, adopt and sign-out, each a whole operation under
// the device lock, with its error codes and its one log line.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <shellkit/result.h>

#include "lock.h"
#include "net.h"
#include "outcome.h"
#include "store.h"

namespace varlo::signin {

// Where the operations reach the platform and the secret store. The shipped build uses
// default_signin_settings(); tests point the base URL at a local server.
struct SigninSettings {
  std::string base_url;
  std::optional<std::string> extra_ca_pem;
  VaultNames names;
  std::chrono::milliseconds secret_store_timeout = kSecretStoreTimeout;
};

// This build's sign-in base URL, its own certificate authority if it has one, and
// vault_names().
SigninSettings default_signin_settings();

struct SigninContext {
  VaultNames names;
  std::string dir;
  std::chrono::milliseconds lock_timeout = SIGNIN_LOCK_TIMEOUT;
  SigninHttpClientHandle client;
  std::chrono::milliseconds secret_store_timeout = kSecretStoreTimeout;
};

// A fresh context, with a fresh HTTP client, for one operation.
SigninContext make_signin_context(std::string dir, const SigninSettings& settings);

class SigninError {
 public:
  enum class Kind { Busy, Refused, NoVault, Code };
  enum class Code { Unavailable, BadReply, BadToken, BadTicket };

  static SigninError busy() { return SigninError(Kind::Busy, Code::Unavailable); }
  static SigninError refused() { return SigninError(Kind::Refused, Code::Unavailable); }
  static SigninError no_vault() { return SigninError(Kind::NoVault, Code::Unavailable); }
  static SigninError code(Code code) { return SigninError(Kind::Code, code); }
  static SigninError from(NetError error);

  Kind kind() const { return m_kind; }
  // "busy", "refused", "no-vault", "unavailable", "bad-reply", "bad-token" or "bad-ticket".
  std::string_view code_text() const;

  bool operator==(const SigninError&) const = default;

 private:
  SigninError(Kind kind, Code code) : m_kind(kind), m_code(code) {}
  Kind m_kind;
  Code m_code;  // Meaningful for Kind::Code only.
};

// Each job: true on success (for forget: whether a record existed), or the code text.
shellkit::Result<bool> mint_shared_record_task(const std::string& dir, std::string_view access_token,
                                               const SigninSettings& settings = default_signin_settings());
shellkit::Result<bool> adopt_shared_record_task(const std::string& dir, std::string_view ticket,
                                                const SigninSettings& settings = default_signin_settings());
shellkit::Result<bool> forget_shared_record_task(const std::string& dir,
                                                 const SigninSettings& settings = default_signin_settings());

// Under the device lock: logout everywhere (outcome ignored), delete, raise the marker.
// Gives whether a record existed; the only errors are Busy and NoVault.
Outcome<bool, SigninError> sign_out_shared_session(const SigninContext& context);

// Raises "signed-out-at" in `dir` to max(now, current + 1); every failure is ignored.
void mark_signed_out(const std::string& dir);
void mark_signed_out(const std::string& dir, std::int64_t now_ms);

}  // namespace varlo::signin
