#pragma once
// Unicode helpers over UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shellkit {

// The one UTF-8 reader of the code base, on ICU (U8_NEXT): every maximal ill-formed
// subsequence counts as one invalid sequence, as in the Unicode standard and WHATWG.
bool is_valid_utf8(std::string_view text);
// Code points, with U+FFFD for every invalid sequence; `valid` (when given) tells whether
// there was none.
std::u32string decode_utf8(std::string_view bytes, bool* valid = nullptr);
// Appends the UTF-8 form of one code point.
void append_utf8(char32_t c, std::string& out);
// Bytes read as UTF-8 with U+FFFD for every invalid sequence.
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode white space (White_Space property) from both ends.
std::string_view trim_unicode(std::string_view text);
// Full Unicode lower-case mapping (final sigma included).
std::string to_lower_full(std::string_view text);
std::string ascii_lower(std::string_view text);
// Number of Unicode scalar values; the text must be valid UTF-8.
std::size_t count_scalars(std::string_view text);
// The first `n` scalar values of valid UTF-8 text.
std::string_view take_scalars(std::string_view text, std::size_t n);
// An environment variable read as text: absent when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace shellkit
