// The web-platform-tests URL parsing cases (urltestdata.json), run against our parser.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shellkit/url.h"
#include "url_test_support.h"

namespace {

using shellkit::Json;
using shellkit::Url;

// Inputs whose expected result we knowingly do not produce, each with the reason.
const std::set<std::string> kKnownFailures = {};

TEST(UrlWpt, UrlTestData) {
  auto data = url_test::load_testdata("urltestdata.json");
  ASSERT_TRUE(data) << "no test data at " << url_test::testdata_path("urltestdata.json");

  int cases = 0;
  for (const Json& row : *data) {
    if (!row.is_object()) continue;  // comments
    ++cases;
    const std::string input = row.at("input").get<std::string>();
    std::optional<Url> base;
    bool base_failed = false;
    if (row.contains("base") && !row.at("base").is_null()) {
      auto parsed_base = Url::parse(row.at("base").get<std::string>());
      if (parsed_base) base = std::move(parsed_base).value();
      else base_failed = true;
    }
    SCOPED_TRACE("input: " + input + "  base: " + (row.contains("base") ? row.at("base").dump() : "none"));
    const bool known = kKnownFailures.count(input) > 0;
    auto url = base_failed ? shellkit::Result<Url>(shellkit::make_error("bad base"))
                           : Url::parse(input, base ? &*base : nullptr);
    if (row.value("failure", false)) {
      if (known) continue;
      EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
      continue;
    }
    if (known) {
      EXPECT_TRUE(!url.ok() || url_test::components(*url)["href"] != row.at("href"))
          << "a known failure now passes; take it off the list";
      continue;
    }
    ASSERT_TRUE(url.ok()) << "failed to parse";
    Json got = url_test::components(*url);
    for (const char* key : {"href", "origin", "protocol", "username", "password", "host", "hostname", "port",
                            "pathname", "search", "hash"}) {
      if (!row.contains(key)) continue;
      EXPECT_EQ(got[key], row.at(key)) << key;
    }
  }
  EXPECT_GT(cases, 500);
}

}  // namespace
