// Parser behaviour beyond the shared test suites: origins, undecodable input, the component
// canonicalisers that URL patterns rely on, long input and use from several threads.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shellkit/url.h"
#include "url_test_support.h"

namespace {

using shellkit::Url;

TEST(UrlParse, Origins) {
  const struct {
    const char* input;
    const char* origin;
  } cases[] = {
      {"https://App.Varlo.io:443/x", "https://app.varlo.io"},
      {"https://app.varlo.io:8443/x", "https://app.varlo.io:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"wss://h/", "wss://h"},
      {"ftp://h:21/", "ftp://h"},
      {"file:///etc/passwd", "null"},
      {"shellkit://localhost/index.html", "null"},
      {"data:text/html,x", "null"},
      {"about:blank", "null"},
      {"blob:https://app.varlo.io/1234", "https://app.varlo.io"},
      {"blob:file:///x", "null"},
      {"blob:nothing", "null"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
  EXPECT_EQ(Url{}.origin(), "null");
}

TEST(UrlParse, UndecodableBytes) {
  // Invalid UTF-8 reads as U+FFFD, which paths and queries percent-encode...
  auto url = Url::parse("https://h/a\xff" "b?\xc3");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "https://h/a%EF%BF%BDb?%EF%BF%BD");
  // ...and which no host may hold, whether raw or percent-encoded.
  EXPECT_FALSE(Url::parse("https://a\xff.com/").ok());
  EXPECT_FALSE(Url::parse("https://a%ff.com/").ok());
  EXPECT_FALSE(Url::parse("https://a%C3.com/").ok());
  EXPECT_EQ(Url::parse("https://%C3%BC.com/")->host(), "xn--tda.com");
}

TEST(UrlParse, EmbeddedNulAndControls) {
  auto url = Url::parse(std::string("https://h/a\0b", 13));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->pathname(), "/a%00b");
  EXPECT_FALSE(Url::parse(std::string("https://a\0b/", 12)).ok());
}

TEST(UrlParse, ComponentCanonicalisers) {
  namespace canon = shellkit::url_canon;
  EXPECT_EQ(*canon::protocol("HTTPS"), "https");
  EXPECT_FALSE(canon::protocol("1x").ok());
  EXPECT_EQ(*canon::hostname("APP.Varlo.IO"), "app.varlo.io");
  EXPECT_EQ(*canon::hostname("bücher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(*canon::hostname(".varlo.io"), ".varlo.io");  // the fixed tail of "*.varlo.io"
  EXPECT_EQ(*canon::hostname("0x7f.1"), "127.0.0.1");
  EXPECT_FALSE(canon::hostname("a b").ok());
  EXPECT_FALSE(canon::hostname("a:1").ok());
  EXPECT_EQ(*canon::ipv6_hostname("[::ABC]"), "[::abc]");
  EXPECT_FALSE(canon::ipv6_hostname("[::g]").ok());
  EXPECT_EQ(*canon::port("8443"), "8443");
  EXPECT_EQ(*canon::port("443", "https"), "");
  EXPECT_EQ(*canon::port("443"), "443");
  EXPECT_FALSE(canon::port("65536").ok());
  EXPECT_FALSE(canon::port("x").ok());
  EXPECT_EQ(canon::username("a b:c"), "a%20b%3Ac");
  EXPECT_EQ(canon::pathname("/a b/../c"), "/c");
  EXPECT_EQ(canon::pathname("a?b#c"), "a%3Fb%23c");  // a piece of a path keeps no leading '/'
  EXPECT_EQ(canon::pathname(".x"), ".x");
  EXPECT_EQ(canon::opaque_pathname("a b?c"), "a b?c");
  EXPECT_EQ(canon::search("a b'#c"), "a%20b%27%23c");
  EXPECT_EQ(canon::hash("a b#`"), "a%20b#%60");
}

TEST(UrlParse, SerialisationReparsesToItself) {
  // The standard promises that parsing a serialised URL gives the same URL back. Inputs are
  // glued together from pieces that steer the parser into its rarer states.
  const char* pieces[] = {"https://", "foo:", "file:", "sc://", "sc:", "//", "/", "/../", "/./", "\\", "..", ".", "%2e", "%2E.",
                          "?", "#", "@", ":", "[", "]", "::1", "0x7f", "1.2", "256", "\u00fc", "xn--",
                          " ", "\t", "a", "B", "%41", "%", "|", "c:", "C|", "localhost", "443", "'", "`",
                          "^", "{", "\xff", "\u200d", "blob:", "data:", "ws:", "\x01", "\u00df"};
  std::mt19937 random(20240601);
  int parsed = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string input;
    for (unsigned k = 0, n = 1 + random() % 10; k < n; ++k) input += pieces[random() % std::size(pieces)];
    auto url = Url::parse(input);
    if (!url) continue;
    ++parsed;
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok()) << "input: " << input << "  href: " << url->href();
    ASSERT_EQ(again->href(), url->href()) << "input: " << input;
  }
  EXPECT_GT(parsed, 1000);
}

TEST(UrlParse, LongInput) {
  std::string path;
  for (int i = 0; i < 100000; ++i) path += "/seg/..";
  auto url = Url::parse("https://h" + path + "/end" + std::string(1 << 20, 'x'));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->pathname().size(), 4 + (1u << 20));
}

TEST(UrlParse, SameResultsFromManyThreads) {
  // International hosts go through the one shared UTS #46 processor.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://BÜcher.example/", "https://xn--bcher-kva.example/"},
      {"https://faß.de/x", "https://xn--fa-hia.de/x"},
      {"https://例子.测试/", "https://xn--fsqu00a.xn--0zwm56d/"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
  };
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        const auto& [input, href] = cases[static_cast<std::size_t>(round + t) % cases.size()];
        auto url = Url::parse(input);
        if (!url || url->href() != href) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
