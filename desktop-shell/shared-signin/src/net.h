#pragma once
// The calls to the platform's sign-in endpoints, over libcurl.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <shellkit/json.h>

#include "outcome.h"

namespace varlo::signin {

inline constexpr std::chrono::milliseconds SIGNIN_CONNECT_TIMEOUT{4000};
inline constexpr std::chrono::milliseconds SIGNIN_REQUEST_TIMEOUT{8000};
inline constexpr char kSigninUserAgent[] = "VarloDesktop-Signin/0.1.0";

enum class NetError { Rejected, Unavailable, BadReply };

struct ClientSession {
  std::string user_id;
  std::string token;
  std::string refresh_token;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// An answer whose status line and headers arrived.
struct HttpAnswer {
  long status = 0;
  std::string body;
  // False when the body of a 2xx answer did not arrive whole in time; non-2xx bodies
  // are never read.
  bool body_complete = false;
};

struct HttpClientSettings {
  std::string base_url;  // Scheme and host (and port), no trailing '/'.
  // One more PEM certificate to trust, for a local build's own certificate authority.
  std::optional<std::string> extra_ca_pem;
  std::chrono::milliseconds connect_timeout = SIGNIN_CONNECT_TIMEOUT;
  // Bounds the wait for the status and headers; reading a 2xx body gets as long again.
  std::chrono::milliseconds request_timeout = SIGNIN_REQUEST_TIMEOUT;
};

// Whether a call reads the body of a successful answer or leaves it unread.
enum class AnswerBody { Read, Unread };

class SigninHttpClient {
 public:
  explicit SigninHttpClient(HttpClientSettings settings);

  const HttpClientSettings& settings() const { return m_settings; }

  // POSTs compact JSON to base_url + path. `bearer` goes out as "Authorization: Bearer
  // <bearer>" and never into any diagnostic output. Nothing when no answer came: not
  // sendable, connection or TLS failure, or time-out before the headers. With
  // AnswerBody::Unread the call ends with the headers, and body_complete stays false.
  std::optional<HttpAnswer> post(std::string_view path, const shellkit::Json& body,
                                 std::optional<std::string_view> bearer = std::nullopt,
                                 AnswerBody answer_body = AnswerBody::Read) const;

 private:
  HttpClientSettings m_settings;
};

using SigninHttpClientHandle = std::shared_ptr<const SigninHttpClient>;

SigninHttpClientHandle signin_http_client(std::string base_url,
                                          std::optional<std::string> extra_ca_pem = std::nullopt);

// True when a text cannot be an HTTP header value: a control character other than tab.
bool has_header_control_char(std::string_view text);

// Status 401/403: Rejected; other non-2xx: Unavailable; 2xx: the body as one JSON value,
// or BadReply.
Outcome<shellkit::Json, NetError> read_json_reply(HttpAnswer answer);

Outcome<std::string, NetError> mint_ticket(const SigninHttpClient& client, std::string_view access_token);
Outcome<ClientSession, NetError> exchange_ticket_for_session(const SigninHttpClient& client,
                                                             std::string_view ticket);
Outcome<TokenPair, NetError> refresh_tokens(const SigninHttpClient& client, std::string_view refresh_token);
// Sends and waits for the answer or the time limit; the outcome is of no interest.
void logout_everywhere(const SigninHttpClient& client, std::string_view refresh_token);

}  // namespace varlo::signin
