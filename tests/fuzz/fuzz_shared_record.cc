// The shared sign-in record's reader over arbitrary text, as another program may have left
// it in the secret store. A record that reads writes back to JSON that reads as itself.
#include <string>

#include "fuzz_check.h"
#include "record.h"

namespace {

using varlo::signin::SharedRecord;

bool same(const SharedRecord& a, const SharedRecord& b) {
  return a.v == b.v && a.user_id == b.user_id && a.refresh_token == b.refresh_token && a.updated_at == b.updated_at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const auto parsed = varlo::signin::parse_shared_record(input);
  const auto loaded = varlo::signin::read_shared_record(input);
  fuzz::check(!loaded || parsed, "a record that loads also parses");
  if (parsed) {
    const std::string json = varlo::signin::shared_record_to_json(*parsed);
    const auto again = varlo::signin::parse_shared_record(json);
    fuzz::check(again && same(*again, *parsed), "a parsed record writes JSON that parses to itself");
    fuzz::check(varlo::signin::read_shared_record(json).has_value() == loaded.has_value(),
                "the written record loads exactly when the original did");
  }
  return 0;
}
