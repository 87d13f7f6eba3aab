#include "shellkit/committed_document.h"

#include <gtest/gtest.h>

namespace shellkit {
namespace {

// The origin a permission check would see, as text.
std::string seen(const CommittedDocument& document) {
  const Origin* origin = document.origin();
  if (!origin) return "(none)";
  if (origin->kind == Origin::Kind::Local) return "local";
  return origin->url->href();
}

TEST(CommittedDocument, TheSenderIsTheDocumentThatCommittedLast) {
  CommittedDocument document;
  EXPECT_EQ(seen(document), "(none)") << "nothing committed yet: nobody may call";

  document.commit("https://app.varlo.io/app/dutyforms?standalone=1");
  EXPECT_EQ(seen(document), "https://app.varlo.io/app/dutyforms?standalone=1");

  // A page of another host commits; the shell then starts a load of its own page. Until that
  // load commits, every message is still the foreign page's: nothing here moves.
  document.commit("https://evil.example/x");
  EXPECT_EQ(seen(document), "https://evil.example/x");

  document.commit("shellkit://localhost/index.html");
  EXPECT_EQ(seen(document), "local");
  document.commit("shellkit://elsewhere/index.html");
  EXPECT_EQ(seen(document), "shellkit://elsewhere/index.html");

  // An address that does not parse refuses everything, and keeps what it said.
  document.commit("not an address");
  EXPECT_EQ(seen(document), "(none)");
  EXPECT_EQ(document.address(), "not an address");
}

TEST(CommittedDocument, AWebProcessThatEndedLeavesNoSenderButKeepsTheAddress) {
  CommittedDocument document;
  document.commit("https://app.varlo.io/app/dutyforms");
  document.lose();
  EXPECT_EQ(seen(document), "(none)");
  EXPECT_EQ(document.address(), "https://app.varlo.io/app/dutyforms");
  document.commit("https://app.varlo.io/app/dutyforms");
  EXPECT_EQ(seen(document), "https://app.varlo.io/app/dutyforms");
}

TEST(CrashReload, OnceAndThenNotAgainForAPageThatEndsAtOnce) {
  using namespace std::chrono_literals;
  CrashReload policy;
  const auto t0 = CrashReload::Clock::time_point{} + 1000s;
  EXPECT_TRUE(policy.should_reload(t0));
  EXPECT_FALSE(policy.should_reload(t0 + 1s));
  EXPECT_FALSE(policy.should_reload(t0 + CrashReload::kQuietPeriod - 1s));
  // Long after, a new crash is a new event and gets its reload.
  EXPECT_TRUE(policy.should_reload(t0 + CrashReload::kQuietPeriod + 5s));
  EXPECT_FALSE(policy.should_reload(t0 + CrashReload::kQuietPeriod + 6s));
}

}  // namespace
}  // namespace shellkit
