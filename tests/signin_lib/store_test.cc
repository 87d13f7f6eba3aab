// The shared record in a real Secret Service: gnome-keyring in a private D-Bus session
// (tests/support/with-keyring), or a session without any Secret Service.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "record.h"
#include "run_program.h"
#include "store.h"

namespace varlo::signin {
namespace {

using namespace std::chrono_literals;
using testing::run_program;
using Clock = std::chrono::steady_clock;

// Long enough and made of allowed signs only, so records built with it pass the token rules when
// loaded.
const std::string kToken = "refresh-token-0123456789";

// Everything but the user is fixed, so the user tells two records apart and the text can be
// compared byte for byte with what secret-tool returns.
std::string record_json(const std::string& user) {
  return shared_record_to_json(SharedRecord{1, user, kToken, 1700000000000});
}

// A service name of its own for each test, so that tests never see each other's items.
VaultNames names_for_this_test() {
  // The leading "::" is needed: run_program.h declares varlo::signin::testing, which would
  // otherwise be found first. There is a current test only while one is running, so this must not
  // be called from a global initializer.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Only the test's name goes in, not its suite, so two tests of the same name in different suites
  // would share items.
  return VaultNames{std::string("test.") + info->name() + ".desktop.signin", "shared"};
}

// What `secret-tool search --all` prints, one block per item.
struct ToolItem {
  std::string label;
  std::string secret;
  // Stays empty when a search finds more than one item.
  std::vector<std::string> attributes;  // "name = value"
};

// secret-tool prints labels and secrets on standard output and attributes on standard
// error, so the attributes are only told apart for a single item.
std::vector<std::string> attribute_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < err.size()) {
    auto end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(pos, end - pos);
    // Cuts off the 10 characters of "attribute.", so "attribute.service = x" is kept as "service =
    // x".
    if (line.starts_with("attribute.")) lines.push_back(line.substr(10));
    pos = end + 1;
  }
  return lines;
}

std::vector<ToolItem> tool_search(const VaultNames& names) {
  // Searches by service alone, not by username or target, so a stray second item with other
  // attributes is counted too.
  const auto result = run_program({"secret-tool", "search", "--all", "service", names.service});
  std::vector<ToolItem> items;
  std::size_t pos = 0;
  const std::string& out = result.out;
  while (pos < out.size()) {
    const auto end = out.find('\n', pos);
    const std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    // A line with the item's path in brackets opens each block, and the label and secret lines
    // after it belong to that item.
    if (line.starts_with("[/")) items.emplace_back();
    // Skips output before the first block; back() on an empty vector would be undefined.
    if (items.empty()) continue;
    if (line.starts_with("label = ")) items.back().label = line.substr(8);
    if (line.starts_with("secret = ")) items.back().secret = line.substr(9);
  }
  if (items.size() == 1) items[0].attributes = attribute_lines(result.err);
  return items;
}

// Plays another program: it uses the same three attributes the library looks for, but its own
// label and no "application" attribute. The secret goes through standard input, not the command
// line.
bool tool_store(const VaultNames& names, const std::string& secret) {
  return run_program({"secret-tool", "store", "--label=written by another program", "service", names.service,
                      "username", "shared", "target", "default"},
                     secret)
             .status == 0;
}

testing::ProgramResult tool_lookup(const VaultNames& names) {
  return run_program({"secret-tool", "lookup", "service", names.service, "username", "shared", "target", "default"});
}

// Each test gets a new fixture object, so `names` is worked out anew while that test is the
// current one.
class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("VARLO_TEST_SECRET_SERVICE");
    // Skipping in SetUp also skips the test body, so a plain run does not write to whatever Secret
    // Service the session has.
    if (mode == nullptr || std::string(mode) != "gnome-keyring") GTEST_SKIP() << "needs tests/support/with-keyring";
  }
  const VaultNames names = names_for_this_test();
};

TEST_F(SecretStore, StoreLoadReplaceDelete) {
  EXPECT_EQ(load_shared_record(names).kind, SharedRecordLoad::Kind::Missing);

  ASSERT_TRUE(store_shared_record(names, record_json("first")));
  auto load = load_shared_record(names);
  // An ASSERT, because the record may be read only when the kind is Found.
  ASSERT_EQ(load.kind, SharedRecordLoad::Kind::Found) << load.error;
  EXPECT_EQ(load.record->user_id, "first");
  EXPECT_EQ(load.record->refresh_token, kToken);
  EXPECT_EQ(load.record->updated_at, 1700000000000);

  ASSERT_TRUE(store_shared_record(names, record_json("second")));
  load = load_shared_record(names);
  ASSERT_EQ(load.kind, SharedRecordLoad::Kind::Found);
  EXPECT_EQ(load.record->user_id, "second");
  EXPECT_EQ(tool_search(names).size(), 1u) << "a store must replace, not add";

  EXPECT_TRUE(delete_shared_record(names));
  EXPECT_EQ(load_shared_record(names).kind, SharedRecordLoad::Kind::Missing);
  // Deleting an item that is already gone still counts as success, so callers need not check
  // first.
  EXPECT_TRUE(delete_shared_record(names));
  EXPECT_TRUE(delete_shared_record(names));
  EXPECT_TRUE(tool_search(names).empty());
}

TEST_F(SecretStore, OurItemAsOtherProgramsSeeIt) {
  ASSERT_TRUE(store_shared_record(names, record_json("ours")));
  const auto lookup = tool_lookup(names);
  EXPECT_EQ(lookup.status, 0);
  EXPECT_EQ(lookup.out, record_json("ours"));

  const auto items = tool_search(names);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "shared@" + names.service + ":default (varlo-shared-signin 0.1.0)");
  // Listed in alphabetical order, to match the sorted copy below; the order in which the tool
  // prints them is not relied on.
  std::vector<std::string> expected = {"application = varlo-shared-signin", "service = " + names.service,
                                       "target = default", "username = shared"};
  auto attributes = items[0].attributes;
  std::sort(attributes.begin(), attributes.end());
  EXPECT_EQ(attributes, expected);  // No xdg:schema or other extras.
}

TEST_F(SecretStore, ItemOfAnotherProgramIsFoundReplacedAndDeleted) {
  // This item lacks the "application" attribute, so the library must match on service, username
  // and target only. Matching on "application" as well would miss it and then add a second item.
  ASSERT_TRUE(tool_store(names, record_json("theirs")));
  auto load = load_shared_record(names);
  ASSERT_EQ(load.kind, SharedRecordLoad::Kind::Found) << load.error;
  EXPECT_EQ(load.record->user_id, "theirs");

  ASSERT_TRUE(store_shared_record(names, record_json("ours")));
  const auto items = tool_search(names);
  ASSERT_EQ(items.size(), 1u) << "a second item beside the other program's";
  EXPECT_EQ(items[0].label, "written by another program");  // The same item, new secret.
  EXPECT_EQ(tool_lookup(names).out, record_json("ours"));

  ASSERT_TRUE(delete_shared_record(names));
  // secret-tool reports a lookup without a match through a non-zero status.
  EXPECT_NE(tool_lookup(names).status, 0);
  EXPECT_TRUE(tool_search(names).empty());
}

TEST_F(SecretStore, InvalidSecretStaysAfterLoad) {
  const std::vector<std::string> invalid = {
      R"({"v":2,"user_id":"u","refresh_token":")" + kToken + R"("})",
      "not json at all",
  };
  for (const auto& secret : invalid) {
    ASSERT_TRUE(tool_store(names, secret));
    // A secret that breaks the record rules is Missing, not StoreError: the store itself worked.
    // The load must leave the item alone, which the next line checks.
    EXPECT_EQ(load_shared_record(names).kind, SharedRecordLoad::Kind::Missing) << secret;
    EXPECT_EQ(tool_lookup(names).out, secret) << "load changed the store";
  }
  // The next store replaces it.
  ASSERT_TRUE(store_shared_record(names, record_json("fresh")));
  EXPECT_EQ(load_shared_record(names).kind, SharedRecordLoad::Kind::Found);
  EXPECT_EQ(tool_search(names).size(), 1u);
  ASSERT_TRUE(delete_shared_record(names));
}

TEST_F(SecretStore, ConcurrentThreads) {
  // Every operation has its own connection state; threads do not disturb each other.
  std::vector<std::thread> threads;
  // Threads count failures here instead of using ASSERT, which would only return from the lambda.
  // The counter is atomic because all of them may add to it.
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    // `i` is copied because the loop goes on changing it. The references stay valid because every
    // thread is joined before the test returns.
    threads.emplace_back([&, i] {
      // Each thread has its own service name, so reading back another thread's user would mean
      // that state leaked between them.
      const VaultNames own{names.service + std::to_string(i), "shared"};
      for (int round = 0; round < 3; ++round) {
        if (!store_shared_record(own, record_json("t" + std::to_string(i)))) ++failures;
        const auto load = load_shared_record(own);
        if (load.kind != SharedRecordLoad::Kind::Found || load.record->user_id != "t" + std::to_string(i)) ++failures;
      }
      if (!delete_shared_record(own)) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Run with --no-secret-service (a bus on which nothing provides the Secret Service) and
// with no reachable bus at all.
TEST(NoSecretService, OperationsFailQuickly) {
  const VaultNames names = names_for_this_test();
  const auto start = Clock::now();
  const auto load = load_shared_record(names);
  EXPECT_EQ(load.kind, SharedRecordLoad::Kind::StoreError);
  EXPECT_FALSE(load.error.empty());
  EXPECT_FALSE(store_shared_record(names, record_json("u")));
  EXPECT_FALSE(delete_shared_record(names));
  // The limit covers all three failing calls together, so none of them may sit out a long timeout.
  EXPECT_LT(Clock::now() - start, 2s);
}

// Drops every method call sent to the connection, so callers wait for an answer forever.
GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // The filter owns the message it is given: returning null drops it, so it has to be released
  // here. Replies still pass, and the RequestName call below depends on that.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

TEST(NoSecretService, ProviderThatNeverAnswers) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* mode = std::getenv("VARLO_TEST_SECRET_SERVICE");
  // The mode must be "none" because this test claims the Secret Service name itself and needs it
  // to be free.
  if (address == nullptr || mode == nullptr || std::string(mode) != "none") GTEST_SKIP() << "needs a session bus";
  GError* error = nullptr;
  GDBusConnection* mute = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(mute, nullptr) << error->message;
  // Installed before the name is claimed, so no call can be answered in between.
  g_dbus_connection_add_filter(mute, &drop_method_calls, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      mute, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  g_variant_unref(reply);

  const VaultNames names = names_for_this_test();
  const auto start = Clock::now();
  // The name has an owner that stays silent, so only the caller's own time limit can end this
  // wait.
  const auto load = load_shared_record(names, 1500ms);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(load.kind, SharedRecordLoad::Kind::StoreError);
  // Leaves 100 ms of slack below the 1500 ms limit, while still proving that the load waited and
  // did not fail at once.
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 4s);
  EXPECT_FALSE(delete_shared_record(names, 500ms));
  // Measured from the same start as the load, so it covers the load's 1500 ms, the delete's 500 ms
  // and some slack.
  EXPECT_LT(Clock::now() - start, 6s);
  g_dbus_connection_close_sync(mute, nullptr, nullptr);
  g_object_unref(mute);
}

}  // namespace
}  // namespace varlo::signin
