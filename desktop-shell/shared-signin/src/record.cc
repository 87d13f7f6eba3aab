/*
 * Builds, writes and reads the shared sign-in record, keeping its JSON shape apart from its value
 * rules. Reading has two stages: parse_shared_record checks form and member types, then
 * read_shared_record adds the version, user id and token rules. On the way out, new_shared_record
 * applies the same value rules before shared_record_to_json makes the text. A refused input gives
 * an empty optional without a reason.
 */
#include "record.h"

#include <array>
#include <limits>

#include <shellkit/json.h>

namespace varlo::signin {
namespace {

using shellkit::Json;

// Compares byte ranges, so the result does not depend on the locale and bytes from 0x80 up are
// refused.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::optional<std::uint8_t> read_version(const Json& value) {
  // Only integers: 1.0 and 1e0 are floating-point numbers to the parser.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // The range test must precede the cast: 257 would otherwise wrap to 1 and pass as the current
    // version. A version of 2 is let through here and refused later by read_shared_record.
    if (n <= 255) return static_cast<std::uint8_t>(n);
  } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    return 0;  // "-0"
  }
  return std::nullopt;
}

std::optional<std::int64_t> read_timestamp(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // 9223372036854775808 is one too large for the signed type and would turn negative in the
    // cast. Negative numbers take the branch below and are accepted.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A null pointer means an absent member. Only updated_at may be absent, which leaves it at 0; if
// it is present with a wrong type, JSON null included, the whole record is refused.
std::optional<SharedRecord> from_fields(const Json* v, const Json* user_id, const Json* refresh_token,
                                        const Json* updated_at) {
  if (v == nullptr || user_id == nullptr || refresh_token == nullptr) return std::nullopt;
  SharedRecord record;
  const auto version = read_version(*v);
  if (!version || !user_id->is_string() || !refresh_token->is_string()) return std::nullopt;
  record.v = *version;
  record.user_id = user_id->get<std::string>();
  record.refresh_token = refresh_token->get<std::string>();
  if (updated_at != nullptr) {
    const auto stamp = read_timestamp(*updated_at);
    if (!stamp) return std::nullopt;
    record.updated_at = *stamp;
  }
  return record;
}

}  // namespace

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  // duration_cast cuts toward zero, which is rounding down only from the epoch onward, so earlier
  // times are handled first.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_millis() { return millis_since_epoch(std::chrono::system_clock::now()); }

bool user_id_is_valid(std::string_view user_id) {
  if (user_id.empty() || user_id.size() > 64) return false;
  for (unsigned char c : user_id) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool token_has_bad_char(std::string_view token) {
  static constexpr std::string_view kExtra = "+-./=_~";
  for (unsigned char c : token) {
    if (!is_ascii_alnum(c) && kExtra.find(static_cast<char>(c)) == std::string_view::npos) return true;
  }
  return false;
}

bool refresh_token_is_valid(std::string_view token) {
  // The length is tested first, so an oversized token is refused without a scan of its bytes. It
  // also refuses the empty text, which token_has_bad_char lets pass.
  return token.size() >= 16 && token.size() <= 4096 && !token_has_bad_char(token);
}

std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token) {
  return new_shared_record(user_id, refresh_token, now_millis());
}

std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token,
                                              std::int64_t updated_at) {
  // These are the checks read_shared_record makes, so a record built here can be read back after
  // it is stored.
  if (!user_id_is_valid(user_id) || !refresh_token_is_valid(refresh_token)) return std::nullopt;
  return SharedRecord{kSharedRecordVersion, std::string(user_id), std::string(refresh_token), updated_at};
}

std::string shared_record_to_json(const SharedRecord& record) {
  // ordered_json keeps the declared member order that other programs expect to see.
  const nlohmann::ordered_json object = {
      {"v", record.v},
      {"user_id", record.user_id},
      {"refresh_token", record.refresh_token},
      {"updated_at", record.updated_at},
  };
  // The arguments ask for no indentation and no ASCII escaping. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where the default would throw; texts that keep the value rules are
  // plain ASCII and never need it.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<SharedRecord> parse_shared_record(std::string_view text) {
  // The parser would skip a byte-order mark; the record allows only JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser also stops at a NUL byte as if the text ended there; JSON never holds one
  // unescaped, so whatever follows it would pass unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;

  // The parser keeps the last of two equal member names; the record rules refuse them.
  static constexpr std::array<std::string_view, 4> kMembers = {"v", "user_id", "refresh_token", "updated_at"};
  std::array<bool, 4> seen{};
  bool duplicate = false;
  const Json::parser_callback_t watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (name == kMembers[i]) {
          if (seen[i]) duplicate = true;
          seen[i] = true;
        }
      }
    }
    // Keeps every value, since the callback only watches; false would drop the value from the
    // result.
    return true;
  };
  const Json value = Json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  // Malformed JSON and text after the value both come back as a discarded value, because
  // exceptions are off.
  if (value.is_discarded() || duplicate) return std::nullopt;

  if (value.is_object()) {
    const auto member = [&](const char* name) -> const Json* {
      const auto it = value.find(name);
      // The pointer leads into value, which outlives the from_fields call; that call copies the
      // strings into the record.
      return it == value.end() ? nullptr : &*it;
    };
    return from_fields(member("v"), member("user_id"), member("refresh_token"), member("updated_at"));
  }
  if (value.is_array()) {
    // The array form goes by position: [1, "ab", "token"] fills the first three members and leaves
    // updated_at at 0. A fifth element refuses the record, while an unknown member in the object
    // form is ignored.
    if (value.size() < 3 || value.size() > 4) return std::nullopt;
    return from_fields(&value[0], &value[1], &value[2], value.size() == 4 ? &value[3] : nullptr);
  }
  return std::nullopt;
}

std::optional<SharedRecord> read_shared_record(std::string_view text) {
  auto record = parse_shared_record(text);
  if (!record || record->v != kSharedRecordVersion || !user_id_is_valid(record->user_id) ||
      !refresh_token_is_valid(record->refresh_token)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace varlo::signin
