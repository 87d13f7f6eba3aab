#pragma once
// Standard base64 (RFC 4648 alphabet) read back into bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shellkit/result.h"

namespace shellkit {

// The most bytes `length` characters of base64 text can decode to, with room to spare.
constexpr std::size_t base64_decoded_capacity(std::size_t length) { return length / 4 * 3 + 3; }

// Decodes `text` into `out`, which holds at least base64_decoded_capacity(text.size())
// bytes, and gives the number of bytes written. Tab, line feed, carriage return and space
// are skipped wherever they stand; the first '=' ends the text; bits left over at the end
// (a last group of one to three characters) are dropped. Any other character outside the
// alphabet gives nullopt, and `out` then holds nothing of meaning.
std::optional<std::size_t> decode_base64_into(std::string_view text, std::span<std::uint8_t> out);

// The same into a string of its own, or "bad base64".
Result<std::string> decode_base64(std::string_view data);

}  // namespace shellkit
