// The URL parser over arbitrary text: one line parses alone; "BASE\nINPUT" parses INPUT
// against BASE. A parsed URL must serialise to text that parses back to the same URL.
#include <string>

#include "fuzz_check.h"
#include "shellkit/url.h"

namespace {

void check_reparses(const shellkit::Url& url) {
  const std::string href = url.href();
  auto again = shellkit::Url::parse(href);
  fuzz::check(again.ok(), "a serialised URL parses");
  fuzz::check(again->href() == href, "a serialised URL parses to itself");
  fuzz::check(again->origin() == url.origin(), "a reparsed URL keeps its origin");
  (void)url.pathname();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, rest, has_rest] = fuzz::split_line(fuzz::text(data, size));
  auto url = shellkit::Url::parse(first);
  if (url) check_reparses(*url);
  if (has_rest) {
    auto relative = shellkit::Url::parse(rest, url ? &*url : nullptr);
    if (relative) check_reparses(*relative);
  }
  return 0;
}
