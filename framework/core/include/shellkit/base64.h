#pragma once
// Base64 (RFC 4648 alphabet) decoding straight into a caller's buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace shellkit {

// The most bytes `length` characters of base64 text can decode to, with room to spare.
constexpr std::size_t base64_decoded_capacity(std::size_t length) { return length / 4 * 3 + 3; }

// Decodes `text` into `out`, which holds at least base64_decoded_capacity(text.size())
// bytes, and gives the number of bytes written. Tab, line feed, carriage return and space
// are skipped wherever they stand; the first '=' ends the text; bits left over at the end
// (a last group of one to three characters) are dropped. Any other character outside the
// alphabet gives nullopt, and `out` then holds nothing of meaning.
std::optional<std::size_t> decode_base64_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace shellkit
