#pragma once
// The shared sign-in record: the one durable form of the sign-in session that every
// desktop shell of the platform reads and writes. Its JSON text and its rules are an
// interface between separately built programs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varlo::signin {

inline constexpr std::uint8_t kSharedRecordVersion = 1;

struct SharedRecord {
  std::uint8_t v = kSharedRecordVersion;
  std::string user_id;
  std::string refresh_token;
  std::int64_t updated_at = 0;  // Milliseconds since the Unix epoch; never checked when read.
};

// Milliseconds since the Unix epoch, rounded down; a time before the epoch gives 0.
std::int64_t millis_since_epoch(std::chrono::system_clock::time_point when);
std::int64_t now_millis();

// 1 to 64 bytes of [A-Za-z0-9_-].
bool user_id_is_valid(std::string_view user_id);
// True when the text holds a byte outside [A-Za-z0-9+-./=_~]; an empty text gives false.
bool token_has_bad_char(std::string_view token);
// 16 to 4096 bytes without a bad character.
bool refresh_token_is_valid(std::string_view token);

// A record made now, or nothing when either text breaks its rule.
std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token);
std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token,
                                              std::int64_t updated_at);

// Compact JSON with the members v, user_id, refresh_token, updated_at in that order.
std::string shared_record_to_json(const SharedRecord& record);

// Reads the JSON shape of a record (object or array form, member types, duplicates,
// trailing text) without applying the value rules.
std::optional<SharedRecord> parse_shared_record(std::string_view text);

// What a load accepts: the parsed shape and v = 1 and both value rules.
std::optional<SharedRecord> read_shared_record(std::string_view text);

}  // namespace varlo::signin
