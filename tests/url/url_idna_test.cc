// The web-platform-tests IDNA cases (IdnaTestV2.json), run the way browsers run them:
// each input becomes the host of "https://<input>/x".
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shellkit/url.h"
#include "url_test_support.h"

namespace {

using shellkit::Json;
using shellkit::Url;

// Inputs whose expected result we knowingly do not produce, each with the reason.
const std::map<std::string, std::string> kKnownFailures = {};

TEST(UrlIdna, IdnaTestV2Hosts) {
  auto data = url_test::load_testdata("IdnaTestV2.json");
  ASSERT_TRUE(data) << "no test data at " << url_test::testdata_path("IdnaTestV2.json");

  int cases = 0;
  for (const Json& row : *data) {
    if (!row.is_object()) continue;  // comments
    const std::string input = row.at("input").get<std::string>();
    // An empty host cannot be written into a URL, and a delimiter would end the host early
    // (in "8ss.-?x" only "8ss.-" is the host): such rows do not test host parsing.
    if (input.empty() || input.find_first_of("/?#\\@:\t\n\r") != std::string::npos) continue;
    ++cases;
    SCOPED_TRACE("input: " + row.at("input").dump() + (row.contains("comment") ? "  " + row.at("comment").dump() : ""));
    auto url = Url::parse("https://" + input + "/x");
    const bool known = kKnownFailures.count(input) > 0;
    if (row.at("output").is_null()) {
      if (known) {
        EXPECT_TRUE(url.ok()) << "a known failure now passes; take it off the list";
      } else {
        EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
      }
      continue;
    }
    const std::string output = row.at("output").get<std::string>();
    if (known) {
      EXPECT_TRUE(!url.ok() || url->host() != output) << "a known failure now passes; take it off the list";
      continue;
    }
    ASSERT_TRUE(url.ok()) << "failed to parse";
    EXPECT_EQ(url->host(), output);
    EXPECT_EQ(url->pathname(), "/x");
    EXPECT_EQ(url->href(), "https://" + output + "/x");
  }
  EXPECT_GT(cases, 1000);
}

}  // namespace
