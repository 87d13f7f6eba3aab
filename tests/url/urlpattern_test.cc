// URL patterns as the permission tables use them: "https://" + host (maybe with a port) and
// "https://*." + domain, matched against parsed page addresses.
#include <gtest/gtest.h>

#include <string>

#include "shellkit/url.h"
#include "shellkit/urlpattern.h"

namespace {

using shellkit::Url;
using shellkit::UrlPattern;

struct MatchCase {
  const char* pattern;
  const char* url;
  bool expected;
};

const MatchCase kMatchCases[] = {
    // A bare host: any path, query and fragment on the default port of that scheme.
    {"https://app.varlo.io", "https://app.varlo.io/", true},
    {"https://app.varlo.io", "https://app.varlo.io/app/dutyforms?standalone=1&sv=1.1.0.11#top", true},
    {"https://app.varlo.io", "https://APP.Varlo.IO/x", true},
    {"https://app.varlo.io", "https://app.varlo.io:443/x", true},  // 443 is the default and drops out
    {"https://app.varlo.io", "https://app.varlo.io:8443/x", false},
    {"https://app.varlo.io", "http://app.varlo.io/", false},
    {"https://app.varlo.io", "wss://app.varlo.io/", false},
    {"https://app.varlo.io", "https://user:secret@app.varlo.io/x", true},  // user name and password are open
    {"https://app.varlo.io", "https://app.varlo.io.evil.example/", false},
    {"https://app.varlo.io", "https://evilapp.varlo.io/", false},
    {"https://app.varlo.io", "https://sub.app.varlo.io/", false},
    {"https://app.varlo.io", "https://evil.example/?https://app.varlo.io", false},
    {"https://app.varlo.io", "https://evil.example/#@app.varlo.io", false},
    {"https://app.varlo.io", "https://app.varlo.io@evil.example/", false},
    {"https://app.varlo.io/", "https://app.varlo.io/deep/path?q#f", true},
    // Any subdomain, at any depth, but not the bare domain.
    {"https://*.varlo.io", "https://varlo.io/", false},
    {"https://*.varlo.io", "https://www.varlo.io/", true},
    {"https://*.varlo.io", "https://a.b.c.varlo.io/x?y#z", true},
    {"https://*.varlo.io", "https://evilvarlo.io/", false},
    {"https://*.varlo.io", "https://www.varlo.io.evil.example/", false},
    {"https://*.varlo.io", "https://www.varlo.io./", false},
    {"https://*.varlo.io", "http://www.varlo.io/", false},
    {"https://*.varlo.io", "https://www.varlo.io:8443/", false},
    {"https://*.varlo.io", "https://u:p@www.varlo.io/", true},
    // A host with a port: only that port.
    {"https://127.0.0.1:8443", "https://127.0.0.1:8443/x?y#z", true},
    {"https://127.0.0.1:8443", "https://127.0.0.1:8444/", false},
    {"https://127.0.0.1:8443", "https://127.0.0.1/", false},
    {"https://127.0.0.1:8443", "https://0x7f.0.0.1:8443/", true},  // the parser's canonical address
    {"https://[\\:\\:1]:8443", "https://[0:0::1]:8443/", true},  // colons in the host are escaped
    {"https://app.varlo.io:443", "https://app.varlo.io/", true},
    {"https://app.varlo.io:*", "https://app.varlo.io:8443/", true},
    // Pattern text is canonicalised like a URL is.
    {"https://APP.VARLO.IO", "https://app.varlo.io/", true},
    {"https://bücher.example", "https://xn--bcher-kva.example/", true},
    {"HTTPS://app.varlo.io", "https://app.varlo.io/", true},
    // Paths, queries and fragments that are written out are matched.
    {"https://app.varlo.io/app/*", "https://app.varlo.io/app/dutyforms", true},
    {"https://app.varlo.io/app/*", "https://app.varlo.io/other", false},
    {"https://app.varlo.io/app/:name", "https://app.varlo.io/app/a/b", false},
    {"https://app.varlo.io/app/:name?", "https://app.varlo.io/app", true},
    {"https://app.varlo.io/a b", "https://app.varlo.io/a%20b", true},
    {"https://app.varlo.io?x=1", "https://app.varlo.io/any?x=1", true},
    {"https://app.varlo.io?x=1", "https://app.varlo.io/any?x=2", false},
    {"https://app.varlo.io/p#top", "https://app.varlo.io/p#bottom", false},
    {"https://app.varlo.io/x{/v:ver}+", "https://app.varlo.io/x/v1/v2", true},
    {"https://app.varlo.io/x{/v:ver}+", "https://app.varlo.io/x", false},
    // The URL Pattern Standard's own introductory example.
    {"https://example.com/:category/*", "https://example.com/products/", true},
    {"https://example.com/:category/*", "https://example.com/blog/our-greatest-product-ever", true},
    {"https://example.com/:category/*", "https://example.com/", false},
    {"https://example.com/:category/*", "http://example.com/products/", false},
    {"https://example.com/:category/*", "https://example.com:8443/blog/our-greatest-product-ever", false},
    // Other schemes and groups.
    {"http{s}?://example.com", "http://example.com/", true},
    {"http{s}?://example.com", "https://example.com/", true},
    {"http{s}?://example.com", "ftp://example.com/", false},
    {"https://*", "https://anything.example/", true},
    {"https://*", "https://anything.example:8443/", false},
};

TEST(UrlPatternMatch, Table) {
  for (const MatchCase& c : kMatchCases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.url);
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(pattern->matches(*url), c.expected);
    EXPECT_EQ(pattern->source(), c.pattern);
  }
}

TEST(UrlPatternMatch, DefaultUrlMatchesNoRemotePattern) {
  // The framework hands an unparsable page address over as an empty URL.
  for (const char* text : {"https://app.varlo.io", "https://*.varlo.io", "https://*:*"}) {
    auto pattern = UrlPattern::parse(text);
    ASSERT_TRUE(pattern.ok());
    EXPECT_FALSE(pattern->matches(Url{})) << text;
  }
}

TEST(UrlPatternParse, RefusesBadPatterns) {
  for (const char* text : {
           "app.varlo.io",               // no scheme
           "/app/*",                     // relative
           "https://exa mple.com",       // forbidden host code point
           "https://a.com:99999",        // port out of range
           "https://[::1]",              // unescaped ':' reads as a group name
           "https://a.com/(\\d+)",       // custom regular expression
           "https://{a.com",             // unclosed group
           "https://a.com/:id/:id",      // duplicate name
           "https://a.com/\\",           // dangling escape
       }) {
    auto pattern = UrlPattern::parse(text);
    EXPECT_FALSE(pattern.ok()) << text;
    if (!pattern.ok()) {
      EXPECT_NE(pattern.error().find(text), std::string::npos) << pattern.error();
    }
  }
}

TEST(UrlPatternMatch, LongAddressesMatchInLinearTime) {
  // A pattern that would make a backtracking matcher explode on a long run of 'a'.
  auto pattern = UrlPattern::parse("https://h/*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  auto miss = Url::parse("https://h/" + std::string(20000, 'a'));
  auto hit = Url::parse("https://h/" + std::string(20000, 'a') + "b");
  ASSERT_TRUE(miss.ok() && hit.ok());
  EXPECT_FALSE(pattern->matches(*miss));
  EXPECT_TRUE(pattern->matches(*hit));
}

}  // namespace
