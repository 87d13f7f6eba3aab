// The sign-in operations against a local stand-in of the platform and the real keyring
// (run inside tests/support/with-keyring).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_holder.h"
#include "folder.h"
#include "lock.h"
#include "operations.h"
#include "record.h"
#include "run_program.h"
#include "store.h"
#include "temp_dir.h"
#include "test_server.h"

namespace varlo::signin {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::StandInServer;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// 17 bytes, just over the 16 that a ticket needs.
const std::string kTicket = "ticket-0123456789";
// 21 bytes without white space, so the record can be stored; FailuresLeaveTheStoredRecord shows 15
// bytes and an embedded space being refused.
const std::string kRefresh = "refresh-0123456789abc";
const std::string kSessionReply = R"({"user":{"id":"user-7"},"token":"access-x","refreshToken":")" + kRefresh + R"("})";

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file is there.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// True for folders as well as files; some tests use it to show that the lock folder was not even
// created.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Puts the three possible endings into one string: the error code, "true" when a record was
// written or removed, or "false" when there was none to remove.
std::string result_text(const shellkit::Result<bool>& result) {
  if (!result) return result.error();
  return result.value() ? "true" : "false";
}

// Gives each test its own server, folder and keyring entry, with replies that make every step
// succeed. A test then changes only what it is about.
class SigninOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("VARLO_TEST_SECRET_SERVICE");
    // Skipping in SetUp keeps the test body from running, but TearDown still runs, with the names
    // not yet filled in.
    if (mode == nullptr || std::string(mode) != "gnome-keyring") GTEST_SKIP() << "needs tests/support/with-keyring";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    settings.base_url = server.base_url();
    // The test's name becomes part of the service, as in "ops.MintWritesTheRecord.desktop.signin",
    // so a record left by one test is not seen by another.
    settings.names = VaultNames{std::string("ops.") + info->name() + ".desktop.signin", "shared"};
    server.set_reply("/api/sso/ticket", Reply{200, R"({"ticket":")" + kTicket + R"("})"});
    server.set_reply("/api/sso/client-session", Reply{200, kSessionReply});
    server.set_reply("/api/auth/logout", Reply{200, "{}"});
  }
  void TearDown() override {
    // The check covers a skipped test, whose service name was not set. The result is ignored
    // because many tests leave no record to delete.
    if (!settings.names.service.empty()) (void)delete_shared_record(settings.names);
  }

  // Runs a job and gives its result and everything it wrote on standard error.
  template <class Job>
  std::pair<std::string, std::string> run(Job job) {
    ::testing::internal::CaptureStderr();
    // The job has to run between the start and the end of the capture, so it is passed in as a
    // callable and not as a finished result.
    const auto result = job();
    return {result_text(result), ::testing::internal::GetCapturedStderr()};
  }

  // Writes straight to the keyring, without the lock, the server or the operations under test.
  void store_existing(const std::string& user) {
    ASSERT_TRUE(store_shared_record(settings.names, shared_record_to_json(SharedRecord{1, user, kRefresh, 5})));
  }
  std::string stored_user() {
    const auto load = load_shared_record(settings.names);
    return load.signed_in() ? load.record->user_id : "<none>";
  }

  StandInServer server;
  TempDir tmp;
  // Must stay below tmp, as members are initialized in the order of their declaration. The folder
  // itself is not created, which lets tests check whether an operation made it.
  std::string dir = tmp.join("signin");
  SigninSettings settings;
};

TEST_F(SigninOperations, MintWritesTheRecord) {
  // The leading space is part of the token and must come through to the Authorization header.
  const auto [result, log] = run([&] { return mint_shared_record_task(dir, " access tok", settings); });
  EXPECT_EQ(result, "true");
  EXPECT_EQ(log, "[varlo-signin] mint: shared record written\n");
  const auto load = load_shared_record(settings.names);
  ASSERT_TRUE(load.signed_in());
  EXPECT_EQ(load.record->user_id, "user-7");
  EXPECT_EQ(load.record->refresh_token, kRefresh);
  EXPECT_GT(load.record->updated_at, 0);

  const auto requests = server.requests();
  // Two requests in this order: the token buys a ticket, then the ticket buys the session whose
  // refresh token is stored.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/sso/ticket");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer  access tok");  // Not trimmed.
  EXPECT_EQ(requests[1].path, "/api/sso/client-session");
  EXPECT_EQ(requests[1].body, R"({"ticket":")" + kTicket + R"("})");
  // The lock file is gone once the operation has returned.
  EXPECT_FALSE(exists(dir + "/device.lock"));
}

TEST_F(SigninOperations, AdoptWritesTheRecord) {
  const auto [result, log] = run([&] { return adopt_shared_record_task(dir, kTicket, settings); });
  EXPECT_EQ(result, "true");
  EXPECT_EQ(log, "[varlo-signin] adopt: shared record written\n");
  EXPECT_EQ(stored_user(), "user-7");
  const auto requests = server.requests();
  // Adopting starts from a ticket, so the mint request is left out and no access token is needed.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/sso/client-session");
}

TEST_F(SigninOperations, BlankTokenOrTicketFailsAtOnce) {
  // U+3000 is the ideographic space, so blank here covers more than ASCII white space. A token
  // with other characters, such as " access tok", passes and is sent as it is.
  auto [mint, mint_log] = run([&] { return mint_shared_record_task(dir, " \t\u3000", settings); });
  EXPECT_EQ(mint, "bad-token");
  EXPECT_EQ(mint_log, "[varlo-signin] mint: bad-token\n");
  auto [adopt, adopt_log] = run([&] { return adopt_shared_record_task(dir, "  ", settings); });
  EXPECT_EQ(adopt, "bad-ticket");
  EXPECT_EQ(adopt_log, "[varlo-signin] adopt: bad-ticket\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(exists(dir));  // No lock was taken.
}

TEST_F(SigninOperations, FailuresLeaveTheStoredRecord) {
  struct Case {
    const char* name;
    std::string path;
    Reply reply;
    std::string code;
  };
  // The first five cases fail at the network calls. The last three are valid replies for those
  // calls, but their values cannot go into a record: an id of 65 bytes, a refresh token of 15
  // bytes and one with a space. They end as no-vault, not bad-reply.
  const std::vector<Case> cases = {
      {"ticket refused", "/api/sso/ticket", {401, "{}"}, "refused"},
      {"ticket server error", "/api/sso/ticket", {500, "{}"}, "unavailable"},
      {"ticket short", "/api/sso/ticket", {200, R"({"ticket":"0123456789abcde"})"}, "bad-reply"},
      {"session refused", "/api/sso/client-session", {403, kSessionReply}, "refused"},
      {"session not JSON", "/api/sso/client-session", {200, "oops"}, "bad-reply"},
      {"user id of 65 bytes", "/api/sso/client-session",
       {200, R"({"user":{"id":")" + std::string(65, 'u') + R"("},"token":"","refreshToken":")" + kRefresh + R"("})"},
       "no-vault"},
      {"refresh token of 15 bytes", "/api/sso/client-session",
       {200, R"({"user":{"id":"u"},"token":"","refreshToken":"0123456789abcde"})"}, "no-vault"},
      {"refresh token with a space", "/api/sso/client-session",
       {200, R"({"user":{"id":"u"},"token":"","refreshToken":"0123456789 abcdef"})"}, "no-vault"},
  };
  store_existing("before");
  for (const auto& c : cases) {
    // Both endpoints are set back to success first, because a reply stays in place until it is
    // replaced. Without this, the refused ticket of the first case would hide all the later ones.
    server.set_reply("/api/sso/ticket", Reply{200, R"({"ticket":")" + kTicket + R"("})"});
    server.set_reply("/api/sso/client-session", Reply{200, kSessionReply});
    server.set_reply(c.path, c.reply);
    const auto [result, log] = run([&] { return mint_shared_record_task(dir, "tok", settings); });
    EXPECT_EQ(result, c.code) << c.name;
    EXPECT_EQ(log, "[varlo-signin] mint: " + c.code + "\n") << c.name;
    // The old record must survive each failure, so a failed sign-in does not sign out the user who
    // was there before.
    EXPECT_EQ(stored_user(), "before") << c.name;
    EXPECT_FALSE(exists(dir + "/device.lock")) << c.name;
  }
  server.set_reply("/api/sso/client-session", Reply{401, "{}"});
  const auto [adopt, adopt_log] = run([&] { return adopt_shared_record_task(dir, kTicket, settings); });
  EXPECT_EQ(adopt, "refused");
  EXPECT_EQ(adopt_log, "[varlo-signin] adopt: refused\n");
  EXPECT_EQ(stored_user(), "before");
}

TEST_F(SigninOperations, ForgetSignsOutEverywhere) {
  store_existing("leaving");
  // Taken before the call, so that together with the later now_millis() it brackets the time
  // written to the marker.
  const std::int64_t before = now_millis();
  const auto [result, log] = run([&] { return forget_shared_record_task(dir, settings); });
  EXPECT_EQ(result, "true");
  EXPECT_EQ(log, "[varlo-signin] forget: record removed\n");
  EXPECT_EQ(load_shared_record(settings.names).kind, SharedRecordLoad::Kind::Missing);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/auth/logout");
  // The refresh token in the request is the one from the stored record, so the record has to be
  // read before it is deleted.
  EXPECT_EQ(requests[0].body, R"({"everywhere":true,"refreshToken":")" + kRefresh + R"("})");
  const std::int64_t marker = read_signed_out_at(dir);
  EXPECT_GE(marker, before);
  EXPECT_LE(marker, now_millis());
  EXPECT_EQ(read_file(dir + "/signed-out-at"), std::to_string(marker) + "\n");
  EXPECT_FALSE(exists(dir + "/device.lock"));
}

TEST_F(SigninOperations, ForgetWithoutRecordStillMarks) {
  const auto [result, log] = run([&] { return forget_shared_record_task(dir, settings); });
  // Having no record is not an error: the job gives false, sends no logout for want of a token,
  // and writes the marker all the same.
  EXPECT_EQ(result, "false");
  EXPECT_EQ(log, "[varlo-signin] forget: no record\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_GT(read_signed_out_at(dir), 0);
}

TEST_F(SigninOperations, ForgetWhileThePlatformIsDown) {
  store_existing("offline");
  settings.base_url = testing::closed_port_url();
  const auto [result, log] = run([&] { return forget_shared_record_task(dir, settings); });
  // The local sign-out does not depend on the platform's answer; a refused connection still ends
  // with the record removed and the marker set.
  EXPECT_EQ(result, "true");
  EXPECT_EQ(log, "[varlo-signin] forget: record removed\n");
  EXPECT_EQ(load_shared_record(settings.names).kind, SharedRecordLoad::Kind::Missing);
  EXPECT_GT(read_signed_out_at(dir), 0);
}

TEST_F(SigninOperations, ForgetRemovesAnInvalidRecordToo) {
  // A stored text that does not parse as a usable record. It holds no refresh token to send, so
  // the job reports no record, yet the entry must still be deleted.
  ASSERT_TRUE(store_shared_record(settings.names, R"({"v":2})"));
  const auto [result, log] = run([&] { return forget_shared_record_task(dir, settings); });
  EXPECT_EQ(result, "false");
  EXPECT_EQ(log, "[varlo-signin] forget: no record\n");
  EXPECT_TRUE(server.requests().empty());
  // Nothing of it is left for another program to read.
  const auto lookup = testing::run_program(
      {"secret-tool", "lookup", "service", settings.names.service, "username", "shared", "target", "default"});
  // secret-tool asks the keyring directly, independent of how the library reads and judges
  // records. A failing status and empty output together show that no entry is left.
  EXPECT_NE(lookup.status, 0);
  EXPECT_EQ(lookup.out, "");
}

TEST(SignedOutMarkerWrite, AlwaysGrows) {
  TempDir tmp;
  const std::string dir = tmp.join("a/b");
  mark_signed_out(dir, 1000);  // Creates the folder.
  EXPECT_EQ(read_file(dir + "/signed-out-at"), "1000\n");
  mark_signed_out(dir, 5000);
  EXPECT_EQ(read_signed_out_at(dir), 5000);
  mark_signed_out(dir, 10);  // The clock went back.
  // The marker is the larger of the given time and the old value plus one: with 5000 stored and 10
  // given, 5001 is written. Readers that compare markers therefore see each sign-out as newer than
  // the last.
  EXPECT_EQ(read_signed_out_at(dir), 5001);
  std::ofstream(dir + "/signed-out-at") << "  garbage\n";
  mark_signed_out(dir, 77);
  // Unreadable content does not count as an old value, so the given time is written unchanged.
  EXPECT_EQ(read_signed_out_at(dir), 77);
  // A value ahead of the real clock is replaced by that value plus one.
  const std::int64_t ahead = now_millis() + 1'000'000'000;
  std::ofstream(dir + "/signed-out-at") << ahead << "\n";
  mark_signed_out(dir);
  EXPECT_EQ(read_signed_out_at(dir), ahead + 1);
}

// Holds the device lock of `dir` in a child process until destroyed.
std::unique_ptr<testing::ChildHolder> hold_device_lock(const std::string& dir) {
  return std::make_unique<testing::ChildHolder>([&] {
    auto lock = acquire_device_lock(dir, 1s);
    // The guard is moved into an optional so that ChildHolder can test it as a bool and keep it
    // alive; nullopt reports that the lock was not taken. When the holder goes away, the child
    // leaves that scope and the guard's destructor removes the lock file.
    return std::holds_alternative<DeviceLockGuard>(lock) ? std::make_optional(std::move(std::get<DeviceLockGuard>(lock)))
                                                         : std::nullopt;
  });
}

TEST_F(SigninOperations, BusyWhileAnotherProcessHoldsTheLock) {
  store_existing("kept");
  const auto holder = hold_device_lock(dir);
  ASSERT_TRUE(holder->held());
  struct Case {
    const char* job;
    std::function<shellkit::Result<bool>()> run;
  };
  // Each job waits over 3 s, so the holder's lock file is some 9 to 12 s old at the end.
  // lock_test.cc has a lock of 21 s taken over, so a much longer list would need a fresh holder.
  const std::vector<Case> cases = {
      {"mint", [&] { return mint_shared_record_task(dir, "tok", settings); }},
      {"adopt", [&] { return adopt_shared_record_task(dir, kTicket, settings); }},
      {"forget", [&] { return forget_shared_record_task(dir, settings); }},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const auto [result, log] = run(c.run);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(result, "busy") << c.job;
    EXPECT_EQ(log, std::string("[varlo-signin] ") + c.job + ": busy\n");
    EXPECT_GE(waited, 3s) << c.job;
    EXPECT_LT(waited, 4s) << c.job;
  }
  // The lock comes before any request, change to the keyring or marker, so a busy job leaves no
  // trace.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(stored_user(), "kept");
  EXPECT_EQ(read_signed_out_at(dir), 0);
  EXPECT_TRUE(exists(dir + "/device.lock"));  // Still the holder's.
}

// Run with --no-secret-service.
TEST(NoSecretService, OperationsAnswerNoVault) {
  StandInServer server;
  server.set_reply("/api/sso/ticket", Reply{200, R"({"ticket":")" + kTicket + R"("})"});
  server.set_reply("/api/sso/client-session", Reply{200, kSessionReply});
  TempDir tmp;
  const std::string dir = tmp.join("signin");
  SigninSettings settings;
  settings.base_url = server.base_url();
  // These are the library's own names, not ones made for the test, which is why the test must run
  // where no secret service can be reached.
  settings.names = vault_names();

  ::testing::internal::CaptureStderr();
  // Runs before the mint, and the expected log below relies on that order.
  const auto forget = forget_shared_record_task(dir, settings);
  const auto mint = mint_shared_record_task(dir, "tok", settings);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result_text(forget), "no-vault");
  // The server's replies are all good, so the missing keyring is what fails the mint.
  EXPECT_EQ(result_text(mint), "no-vault");
  EXPECT_EQ(log, "[varlo-signin] forget: no-vault\n[varlo-signin] mint: no-vault\n");
  EXPECT_FALSE(exists(dir + "/signed-out-at"));  // No marker without a delete.
  EXPECT_FALSE(exists(dir + "/device.lock"));
}

}  // namespace
}  // namespace varlo::signin
