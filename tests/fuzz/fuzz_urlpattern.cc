// URL patterns over arbitrary text: "PATTERN\nURL" parses the pattern and matches the URL
// against it; the component canonicalisers the patterns build on get each line too.
#include <string>

#include "fuzz_check.h"
#include "shellkit/url.h"
#include "shellkit/urlpattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, rest, has_rest] = fuzz::split_line(fuzz::text(data, size));
  auto pattern = shellkit::UrlPattern::parse(first);
  if (pattern && has_rest) {
    if (auto url = shellkit::Url::parse(rest)) {
      const bool matched = pattern->matches(*url);
      fuzz::check(pattern->matches(*url) == matched, "matching is repeatable");
    }
  }
  namespace canon = shellkit::url_canon;
  const std::string_view part = has_rest ? rest : first;
  (void)canon::protocol(part);
  (void)canon::username(part);
  (void)canon::password(part);
  (void)canon::hostname(part);
  (void)canon::ipv6_hostname(part);
  (void)canon::port(part, "https");
  (void)canon::pathname(part);
  (void)canon::opaque_pathname(part);
  (void)canon::search(part);
  (void)canon::hash(part);
  return 0;
}
