#include "net.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "bounded_calls.h"

namespace varlo::signin {
namespace {

using shellkit::Json;
using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks of one transfer see.
struct Transfer {
  long block_status = 0;  // Status of the header block being read.
  long final_status = 0;
  bool headers_done = false;
  Clock::time_point headers_at;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK" or "HTTP/2 200": the code follows the first space.
    transfer.block_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      long code = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
      }
      transfer.block_status = code;
    }
  } else if ((line == "\r\n" || line == "\n") && transfer.block_status >= 200 && !transfer.headers_done) {
    // Interim 1xx blocks are followed by the real answer.
    transfer.final_status = transfer.block_status;
    transfer.headers_done = true;
    transfer.headers_at = Clock::now();
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.body.append(data, size * count);
  return size * count;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_success(long status) { return status >= 200 && status <= 299; }

const Json* member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& value, const char* name) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

struct StrvFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

// libcurl's name for a proxy scheme that GIO may answer, or nothing when libcurl has no
// such proxy. GIO's "socks" means SOCKS 5 with host names resolved by the proxy first.
std::optional<std::string_view> curl_proxy_scheme(std::string_view scheme) {
  for (const std::string_view same : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == same) return same;
  }
  if (scheme == "socks") return "socks5h";
  return std::nullopt;
}

// The proxy that the desktop's settings (GIO's default resolver, which WebKit follows
// too) name for `url`, written for libcurl; nothing when they say "direct" or give no
// answer within `bound`, which leaves libcurl's own reading of the environment.
std::optional<std::string> desktop_proxy(const std::string& url, std::chrono::milliseconds bound) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // Not a new reference.
  if (resolver == nullptr) return std::nullopt;
  BoundedCalls calls(bound);
  GAsyncResult* result = calls.run([&](GAsyncReadyCallback callback, gpointer data) {
    g_proxy_resolver_lookup_async(resolver, url.c_str(), calls.cancellable(), callback, data);
  });
  if (result == nullptr) return std::nullopt;
  GError* raw_error = nullptr;
  const StrvPtr proxies(g_proxy_resolver_lookup_finish(resolver, result, &raw_error));
  const GErrorPtr error(raw_error);
  if (!proxies) return std::nullopt;
  for (gchar** entry = proxies.get(); *entry != nullptr; ++entry) {
    const std::string_view uri(*entry);
    if (uri == "direct://") return std::nullopt;
    const auto colon = uri.find("://");
    if (colon == std::string_view::npos) continue;
    if (const auto scheme = curl_proxy_scheme(uri.substr(0, colon))) {
      return std::string(*scheme) + std::string(uri.substr(colon));
    }
  }
  return std::nullopt;
}

Outcome<Json, NetError> call(const SigninHttpClient& client, std::string_view path, const Json& body,
                             std::optional<std::string_view> bearer = std::nullopt) {
  auto answer = client.post(path, body, bearer);
  if (!answer) return NetError::Unavailable;
  return read_json_reply(std::move(*answer));
}

}  // namespace

SigninHttpClient::SigninHttpClient(HttpClientSettings settings) : m_settings(std::move(settings)) {
  init_curl_once();
}

SigninHttpClientHandle signin_http_client(std::string base_url, std::optional<std::string> extra_ca_pem) {
  HttpClientSettings settings;
  settings.base_url = std::move(base_url);
  settings.extra_ca_pem = std::move(extra_ca_pem);
  return std::make_shared<const SigninHttpClient>(std::move(settings));
}

bool has_header_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::optional<HttpAnswer> SigninHttpClient::post(std::string_view path, const Json& body,
                                                 std::optional<std::string_view> bearer,
                                                 AnswerBody answer_body) const {
  if (bearer && has_header_control_char(*bearer)) return std::nullopt;  // Never sent.

  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return std::nullopt;
  CURL* const h = easy.get();

  const std::string url = m_settings.base_url + std::string(path);
  const std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  SlistPtr headers(raw_headers);
  std::string authorization;
  if (bearer) {
    authorization = "Authorization: Bearer " + std::string(*bearer);
    raw_headers = curl_slist_append(headers.get(), authorization.c_str());
    if (raw_headers == nullptr) return std::nullopt;
  }
  if (!headers) return std::nullopt;

  const auto start = Clock::now();
  // Asked anew for every request: the setting may change while the program runs.
  const auto proxy = desktop_proxy(url, std::min(m_settings.connect_timeout, m_settings.request_timeout));

  Transfer transfer;
  const long connect_ms = static_cast<long>(m_settings.connect_timeout.count());
  const long request_ms = static_cast<long>(m_settings.request_timeout.count());
  bool set_ok = true;
  const auto set = [&](CURLoption option, auto value) { set_ok = set_ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  // Threads and signals do not mix; the threaded resolver keeps time-outs without them.
  set(CURLOPT_NOSIGNAL, 1L);
  // Verbose output would print the Authorization header.
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, payload.c_str());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_USERAGENT, kSigninUserAgent);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  // A backstop only: the loop below ends the headers phase and the body phase itself.
  set(CURLOPT_TIMEOUT_MS, 2 * request_ms + 1000);
  // A proxy's answer to CONNECT would otherwise reach on_header as if it were the
  // platform's own status.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  curl_blob ca{};
  if (m_settings.extra_ca_pem) {
    ca.data = const_cast<char*>(m_settings.extra_ca_pem->data());
    ca.len = m_settings.extra_ca_pem->size();
    ca.flags = CURL_BLOB_COPY;
    set(CURLOPT_CAINFO_BLOB, &ca);
  }
  if (proxy) {
    set(CURLOPT_PROXY, proxy->c_str());
    // The desktop's resolver has already applied its own list of hosts to reach directly.
    set(CURLOPT_NOPROXY, "");
  }
  if (!set_ok) return std::nullopt;

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return std::nullopt;
  bool finished = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished = true;
        result = message->data.result;
      }
    }
    if (finished) break;
    // A failing status is all we need: its body is never read.
    if (transfer.headers_done && (!is_success(transfer.final_status) || answer_body == AnswerBody::Unread)) break;
    const auto deadline =
        transfer.headers_done ? transfer.headers_at + m_settings.request_timeout : start + m_settings.request_timeout;
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<long long>(wait, 1000)), nullptr) !=
        CURLM_OK) {
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (!transfer.headers_done) return std::nullopt;
  HttpAnswer answer;
  answer.status = transfer.final_status;
  if (is_success(answer.status) && answer_body == AnswerBody::Read) {
    answer.body_complete = finished && result == CURLE_OK;
    answer.body = std::move(transfer.body);
  }
  return answer;
}

Outcome<Json, NetError> read_json_reply(HttpAnswer answer) {
  if (answer.status == 401 || answer.status == 403) return NetError::Rejected;
  if (!is_success(answer.status)) return NetError::Unavailable;
  if (!answer.body_complete) return NetError::BadReply;
  // The parser stops at a NUL byte as if the body ended there; JSON never holds one.
  if (answer.body.find('\0') != std::string::npos) return NetError::BadReply;
  Json value = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return NetError::BadReply;
  return value;
}

Outcome<std::string, NetError> mint_ticket(const SigninHttpClient& client, std::string_view access_token) {
  auto reply = call(client, "/api/sso/ticket", Json{{"panel", "tuvo-desktop"}}, access_token);
  if (!reply) return reply.error();
  const std::string* ticket = string_member(reply.value(), "ticket");
  if (ticket == nullptr || ticket->size() <= 15) return NetError::BadReply;
  return *ticket;
}

Outcome<ClientSession, NetError> exchange_ticket_for_session(const SigninHttpClient& client,
                                                             std::string_view ticket) {
  auto reply = call(client, "/api/sso/client-session", Json{{"ticket", std::string(ticket)}});
  if (!reply) return reply.error();
  const Json* user = member(reply.value(), "user");
  const std::string* id = user != nullptr ? string_member(*user, "id") : nullptr;
  const std::string* token = string_member(reply.value(), "token");
  const std::string* refresh = string_member(reply.value(), "refreshToken");
  if (id == nullptr || id->empty() || token == nullptr || refresh == nullptr) return NetError::BadReply;
  return ClientSession{*id, *token, *refresh};
}

Outcome<TokenPair, NetError> refresh_tokens(const SigninHttpClient& client, std::string_view refresh_token) {
  auto reply = call(client, "/api/auth/refresh", Json{{"refreshToken", std::string(refresh_token)}});
  if (!reply) return reply.error();
  const std::string* token = string_member(reply.value(), "token");
  const std::string* refresh = string_member(reply.value(), "refreshToken");
  if (token == nullptr || refresh == nullptr) return NetError::BadReply;
  return TokenPair{*token, *refresh};
}

void logout_everywhere(const SigninHttpClient& client, std::string_view refresh_token) {
  // Members in byte order of their names: "everywhere", then "refreshToken". The answer
  // is released unread once its headers are in.
  (void)client.post("/api/auth/logout", Json{{"everywhere", true}, {"refreshToken", std::string(refresh_token)}},
                    std::nullopt, AnswerBody::Unread);
}

}  // namespace varlo::signin
