// The sign-in endpoint calls against local servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "net.h"
#include "run_program.h"
#include "temp_dir.h"
#include "test_server.h"

namespace varlo::signin {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::StallingServer;
using testing::StandInServer;
using Clock = std::chrono::steady_clock;

// Exactly 16 bytes, the shortest ticket that the calls below accept; MintAnswers sends one of 15
// bytes and gets BadReply.
const std::string kTicket16 = "0123456789abcdef";
const std::string kSession = R"({"user":{"id":"u-1"},"token":"acc","refreshToken":"ref"})";

// Turns the error into text, so that a failed comparison prints a word such as "Rejected" and each
// table can hold its expected outcome as a string.
std::string error_name(NetError error) {
  switch (error) {
    case NetError::Rejected:
      return "Rejected";
    case NetError::Unavailable:
      return "Unavailable";
    case NetError::BadReply:
      return "BadReply";
  }
  // Reached by a value outside the three enumerators. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point here when one is added.
  return "?";
}

// Folds success and each kind of failure into one string, "ok" or the error's name. The success
// value is dropped, so a test that cares about it has to look at the outcome itself.
template <class T>
std::string outcome_name(const Outcome<T, NetError>& outcome) {
  return outcome ? std::string("ok") : error_name(outcome.error());
}

TEST(SigninEndpoints, StatusClasses) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // Several failing statuses carry a perfectly good ticket body, which shows that the status is
  // judged before the body. 401 and 403 mean Rejected and the other statuses outside 2xx here mean
  // Unavailable, while 204 counts as a success whose empty body then fails to parse.
  const std::vector<Case> cases = {
      {200, R"({"ticket":")" + kTicket16 + R"("})", "ok"},
      {201, R"({"ticket":")" + kTicket16 + R"("})", "ok"},
      {204, "", "BadReply"},
      {302, R"({"ticket":")" + kTicket16 + R"("})", "Unavailable"},  // Not followed.
      {401, R"({"ticket":")" + kTicket16 + R"("})", "Rejected"},
      {403, "not even json", "Rejected"},
      {404, R"({"ticket":")" + kTicket16 + R"("})", "Unavailable"},
      {429, "{}", "Unavailable"},
      {500, R"({"ticket":")" + kTicket16 + R"("})", "Unavailable"},
      {503, "", "Unavailable"},
  };
  StandInServer server;
  const auto client = signin_http_client(server.base_url());
  for (const auto& c : cases) {
    // Replaces the reply of the previous case on the same path, so one server and one client serve
    // the whole table.
    server.set_reply("/api/sso/ticket", Reply{c.status, c.body});
    EXPECT_EQ(outcome_name(mint_ticket(*client, "token")), c.expected) << "status " << c.status;
  }
  // 403 also for the calls without a token.
  server.set_reply("/api/sso/client-session", Reply{403, kSession});
  // Both bodies would be accepted with status 200, so Rejected can come from nothing but the 403.
  server.set_reply("/api/auth/refresh", Reply{403, R"({"token":"a","refreshToken":"b"})"});
  EXPECT_EQ(outcome_name(exchange_ticket_for_session(*client, kTicket16)), "Rejected");
  EXPECT_EQ(outcome_name(refresh_tokens(*client, "r")), "Rejected");
}

TEST(SigninEndpoints, MintAnswers) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // The status is 200 throughout, so the body alone decides. The ticket must be a string of at
  // least 16 bytes under the key "ticket" of a top-level object. Unknown keys are ignored, but
  // text after the closing brace spoils the whole reply.
  const std::vector<Case> cases = {
      {R"({"ticket":")" + kTicket16 + R"(","other":1})", "ok"},
      {R"({"ticket":"0123456789abcde"})", "BadReply"},  // 15 bytes.
      {R"({"ticket":""})", "BadReply"},
      {R"({"ticket":1234567890123456789})", "BadReply"},
      {R"({"tickets":")" + kTicket16 + R"("})", "BadReply"},
      {R"([{"ticket":")" + kTicket16 + R"("}])", "BadReply"},
      {"<html>ticket</html>", "BadReply"},
      {"", "BadReply"},
      {R"({"ticket":")" + kTicket16 + R"("} trailing)", "BadReply"},
  };
  StandInServer server;
  const auto client = signin_http_client(server.base_url());
  for (const auto& c : cases) {
    server.set_reply("/api/sso/ticket", Reply{200, c.body});
    const auto ticket = mint_ticket(*client, "token");
    EXPECT_EQ(outcome_name(ticket), c.expected) << c.body;
    // The value exists only on success. Comparing it shows that the ticket comes back unchanged,
    // also with another key beside it.
    if (ticket) {
      EXPECT_EQ(ticket.value(), kTicket16);
    }
  }
}

TEST(SigninEndpoints, ClientSessionAnswers) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // The user id must be a non-empty string inside the "user" object. Both tokens must be present
  // as strings but may be empty, so rules on a token's length or content belong to a later step,
  // the storing of the record.
  const std::vector<Case> cases = {
      {kSession, "ok"},
      {R"({"user":{"id":"u-1","name":"x"},"token":"","refreshToken":""})", "ok"},  // Empty tokens pass here.
      {R"({"user":{"id":""},"token":"acc","refreshToken":"ref"})", "BadReply"},
      {R"({"user":{"id":7},"token":"acc","refreshToken":"ref"})", "BadReply"},
      {R"({"user":"u-1","token":"acc","refreshToken":"ref"})", "BadReply"},
      {R"({"id":"u-1","token":"acc","refreshToken":"ref"})", "BadReply"},
      {R"({"user":{"id":"u-1"},"refreshToken":"ref"})", "BadReply"},
      {R"({"user":{"id":"u-1"},"token":"acc","refreshToken":null})", "BadReply"},
      {R"([{"user":{"id":"u-1"},"token":"acc","refreshToken":"ref"}])", "BadReply"},
      {"", "BadReply"},
  };
  StandInServer server;
  const auto client = signin_http_client(server.base_url());
  for (const auto& c : cases) {
    server.set_reply("/api/sso/client-session", Reply{200, c.body});
    const auto session = exchange_ticket_for_session(*client, kTicket16);
    EXPECT_EQ(outcome_name(session), c.expected) << c.body;
  }
  server.set_reply("/api/sso/client-session", Reply{200, kSession});
  const auto session = exchange_ticket_for_session(*client, kTicket16);
  // Stops the test on failure, because the lines below read through the outcome.
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_id, "u-1");
  EXPECT_EQ(session->token, "acc");
  EXPECT_EQ(session->refresh_token, "ref");
}

TEST(SigninEndpoints, RefreshAnswers) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // Same rule as for the session: both keys are required and must be strings, while their content
  // is not checked. {"token":"a"} fails because refreshToken is missing, not because of its value.
  const std::vector<Case> cases = {
      {R"({"token":"a","refreshToken":"b"})", "ok"},
      {R"({"token":"","refreshToken":""})", "ok"},
      {R"({"token":"a"})", "BadReply"},
      {R"({"token":1,"refreshToken":"b"})", "BadReply"},
      {R"(["a","b"])", "BadReply"},
  };
  StandInServer server;
  const auto client = signin_http_client(server.base_url());
  for (const auto& c : cases) {
    server.set_reply("/api/auth/refresh", Reply{200, c.body});
    EXPECT_EQ(outcome_name(refresh_tokens(*client, "r")), c.expected) << c.body;
  }
  server.set_reply("/api/auth/refresh", Reply{200, R"({"token":"new-a","refreshToken":"new-r"})"});
  const auto pair = refresh_tokens(*client, "r");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->access_token, "new-a");
  EXPECT_EQ(pair->refresh_token, "new-r");
}

// Makes the four calls once each, in the order of the expected table further down, then compares
// what the server received. A change to the order of the calls needs the same change in the table.
TEST(SigninEndpoints, ExactRequests) {
  StandInServer server;
  server.set_reply("/api/sso/ticket", Reply{200, R"({"ticket":")" + kTicket16 + R"("})"});
  server.set_reply("/api/sso/client-session", Reply{200, kSession});
  server.set_reply("/api/auth/refresh", Reply{200, R"({"token":"a","refreshToken":"b"})"});
  server.set_reply("/api/auth/logout", Reply{500, ""});  // Its outcome is never looked at.
  const auto client = signin_http_client(server.base_url());

  // Has white space at both ends to show that nothing is trimmed, and a distinctive word in the
  // middle that can be searched for in the diagnostics.
  const std::string secret_token = " tok.SECRET-4f1e\t";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mint_ticket(*client, secret_token));
  // The quote in the ticket must arrive as \" in the JSON body; pasting the text in without
  // escaping would break the object.
  ASSERT_TRUE(exchange_ticket_for_session(*client, "tick\"et"));
  ASSERT_TRUE(refresh_tokens(*client, "ref/tok=="));
  logout_everywhere(*client, "ref/tok==");
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  // A token must not leak into standard error, where it could end up in logs.
  EXPECT_EQ(diagnostics.find("SECRET"), std::string::npos) << diagnostics;

  const auto requests = server.requests();
  // Must stop the test on a mismatch, since the loop below uses each request's index to read the
  // four-entry table.
  ASSERT_EQ(requests.size(), 4u);
  struct Expected {
    const char* path;
    const char* body;
  };
  // Bodies are compared as text and not as parsed JSON, so key order and spacing count:
  // "everywhere" has to come before "refreshToken".
  const Expected expected[] = {
      {"/api/sso/ticket", R"({"panel":"tuvo-desktop"})"},
      {"/api/sso/client-session", R"({"ticket":"tick\"et"})"},
      {"/api/auth/refresh", R"({"refreshToken":"ref/tok=="})"},
      {"/api/auth/logout", R"({"everywhere":true,"refreshToken":"ref/tok=="})"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.method, "POST") << i;
    EXPECT_EQ(request.path, expected[i].path) << i;
    EXPECT_EQ(request.body, expected[i].body) << i;
    EXPECT_EQ(request.header("Content-Type"), "application/json") << i;
    EXPECT_EQ(request.header("User-Agent"), "VarloDesktop-Signin/0.1.0") << i;
    // Counts the header instead of just looking for it: the mint request carries it exactly once,
    // and the calls that send a ticket or refresh token in the body carry none.
    EXPECT_EQ(request.header_count("Authorization"), i == 0 ? 1 : 0) << i;
  }
  // The token exactly as given, not trimmed (the server's parser drops the trailing tab
  // of the header line; the leading space survives after "Bearer ").
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer  tok.SECRET-4f1e");
}

TEST(SigninEndpoints, TokenWithControlCharacterIsNeverSent) {
  StandInServer server;
  server.set_reply("/api/sso/ticket", Reply{200, R"({"ticket":")" + kTicket16 + R"("})"});
  const auto client = signin_http_client(server.base_url());
  // A line feed inside a header value would end the line and turn "X-Evil: 1" into a header of its
  // own. The token with a NUL is built with an explicit length of 3, because construction from a
  // plain literal would stop at the NUL and leave the valid token "a".
  const std::vector<std::string> tokens = {"a\nX-Evil: 1", "a\rb", std::string("a\0b", 3), "a\x7f", "\x01"};
  for (const std::string& token : tokens) {
    EXPECT_EQ(outcome_name(mint_ticket(*client, token)), "Unavailable");
  }
  // Has to come before the token with a tab, which does reach the server. The outcome alone would
  // not prove the point, as Unavailable is also what a failed connection gives.
  EXPECT_TRUE(server.requests().empty());
  // A tab is allowed.
  EXPECT_TRUE(mint_ticket(*client, "a\tb"));
}

TEST(SigninEndpoints, NoServer) {
  const auto client = signin_http_client(testing::closed_port_url());
  const auto start = Clock::now();
  EXPECT_EQ(outcome_name(mint_ticket(*client, "t")), "Unavailable");
  EXPECT_EQ(outcome_name(exchange_ticket_for_session(*client, kTicket16)), "Unavailable");
  logout_everywhere(*client, "r");
  // Nothing listens on the port, so all three calls together must end quickly instead of each
  // using up its time limit.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(SigninEndpoints, ServerThatNeverAnswersEndsWithinTheLimit) {
  // Given no text to send, so the client gets no status line at all. That makes the result
  // Unavailable, whereas a reply that breaks off after a 200 is a BadReply.
  StallingServer silent("");
  const auto client = signin_http_client(silent.base_url());
  const auto start = Clock::now();
  EXPECT_EQ(outcome_name(mint_ticket(*client, "t")), "Unavailable");
  const auto waited = Clock::now() - start;
  // The lower bound pins the limit that signin_http_client sets by itself; the upper one leaves a
  // second for slow machines.
  EXPECT_GE(waited, 8s);
  EXPECT_LT(waited, 9s);
}

TEST(SigninEndpoints, BodyThatStallsAfterTheHeaders) {
  HttpClientSettings settings;
  settings.request_timeout = 1s;  // Short limits keep the test quick; the phases are the same.
  {
    // Content-Length promises 40 bytes but only 4 follow, so the client waits for 36 more until
    // its limit ends the call.
    StallingServer stalling("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"ti");
    settings.base_url = stalling.base_url();
    const SigninHttpClient client(settings);
    const auto start = Clock::now();
    EXPECT_EQ(outcome_name(mint_ticket(client, "t")), "BadReply");
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 1s);  // The body gets its own allowance after the headers.
    // Up to 1 s for the headers and 1 s for the body make 2 s, plus half a second of slack.
    EXPECT_LT(waited, 2500ms);
  }
  {
    // A failing status is decided on the headers; its body is never waited for.
    StallingServer stalling("HTTP/1.1 401 Unauthorized\r\nContent-Length: 40\r\n\r\n{");
    settings.base_url = stalling.base_url();
    const SigninHttpClient client(settings);
    const auto start = Clock::now();
    EXPECT_EQ(outcome_name(mint_ticket(client, "t")), "Rejected");
    // Well below the 1 s limit, so a client that waited for the missing body would fail here.
    EXPECT_LT(Clock::now() - start, 500ms);
  }
}

TEST(SigninEndpoints, LogoutLeavesTheAnswerUnread) {
  // The sign-out holds the device lock during this call: a successful answer whose body
  // stalls must not keep it for a second time limit.
  HttpClientSettings settings;
  settings.request_timeout = 1s;
  StallingServer stalling("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{");
  settings.base_url = stalling.base_url();
  const SigninHttpClient client(settings);
  const auto start = Clock::now();
  logout_everywhere(client, "r");
  EXPECT_LT(Clock::now() - start, 500ms);
}

// A self-signed certificate for 127.0.0.1 in `tmp`; gives its PEM text.
std::string make_local_certificate(testing::TempDir& tmp, std::string& cert, std::string& key) {
  cert = tmp.join("cert.pem");
  key = tmp.join("key.pem");
  // With -nodes the key is written without a passphrase. The subjectAltName entry carries the
  // address the clients connect to, which certificate checks compare with the host.
  const auto made = testing::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                          "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                          "subjectAltName=IP:127.0.0.1"});
  // An ASSERT cannot be used in a function that returns a value, so a failure is only recorded
  // here; callers stop on an empty PEM text instead.
  EXPECT_EQ(made.status, 0) << made.err;
  std::ifstream in(cert);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SigninEndpoints, TrustsTheExtraCertificate) {
  testing::TempDir tmp;
  std::string cert, key;
  const std::string pem = make_local_certificate(tmp, cert, key);
  ASSERT_FALSE(pem.empty());
  StandInServer server(cert, key);
  server.set_reply("/api/sso/ticket", Reply{200, R"({"ticket":")" + kTicket16 + R"("})"});

  // Unknown to the system's trust store: the TLS handshake fails.
  EXPECT_EQ(outcome_name(mint_ticket(*signin_http_client(server.base_url()), "t")), "Unavailable");
  // Same server and certificate as above; the PEM text handed to the client is the sole
  // difference.
  EXPECT_EQ(outcome_name(mint_ticket(*signin_http_client(server.base_url(), pem), "t")), "ok");
}

TEST(SigninEndpoints, StatusBehindAProxyTunnel) {
  // The proxy's own "200 Connection established" must not pass for the platform's answer.
  testing::TempDir tmp;
  std::string cert, key;
  const std::string pem = make_local_certificate(tmp, cert, key);
  ASSERT_FALSE(pem.empty());
  StandInServer server(cert, key);
  testing::ConnectProxy proxy;
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  struct Case {
    int status;
    std::string expected;
  };
  const Case cases[] = {{401, "Rejected"}, {403, "Rejected"}, {500, "Unavailable"}, {200, "ok"}};
  for (const auto& c : cases) {
    server.set_reply("/api/sso/ticket", Reply{c.status, R"({"ticket":")" + kTicket16 + R"("})"});
    // The client is built after https_proxy is set, and anew for each case.
    EXPECT_EQ(outcome_name(mint_ticket(*signin_http_client(server.base_url(), pem), "t")), c.expected)
        << "status " << c.status;
  }
  ::unsetenv("https_proxy");
  // One request per case reached the server, so none was repeated, not even after the 500.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

}  // namespace
}  // namespace varlo::signin
