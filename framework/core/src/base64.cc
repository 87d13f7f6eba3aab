#include "shellkit/base64.h"

#include <array>
#include <cassert>

namespace shellkit {
namespace {

// 0-63 for the alphabet; every other entry has one of the two top bits set, so one test
// on four values or'ed together tells a plain block from one that needs a closer look.
constexpr std::uint8_t kBad = 0xFF;
constexpr std::uint8_t kSkip = 0xFE;
constexpr std::uint8_t kEnd = 0xFD;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kBad;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::uint8_t>(i);
    table['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::uint8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  for (unsigned char blank : {'\t', '\n', '\r', ' '}) table[blank] = kSkip;
  table['='] = kEnd;
  return table;
}
constexpr auto kTable = make_table();

}  // namespace

std::optional<std::size_t> decode_base64_into(std::string_view text, std::span<std::uint8_t> out) {
  assert(out.size() >= base64_decoded_capacity(text.size()));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t length = text.size();
  std::uint8_t* to = out.data();
  std::size_t i = 0;
  std::uint32_t bits = 0;
  int waiting = 0;  // bits in `bits` not yet written out: 0, 6, 4 or 2 after each character
  for (;;) {
    if (waiting == 0) {
      // Whole blocks of four plain characters: three bytes each, no bit accumulator.
      while (i + 4 <= length) {
        const std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
        if (((a | b | c | d) & 0xC0) != 0) break;
        const std::uint32_t word = a << 18 | b << 12 | c << 6 | d;
        to[0] = static_cast<std::uint8_t>(word >> 16);
        to[1] = static_cast<std::uint8_t>(word >> 8);
        to[2] = static_cast<std::uint8_t>(word);
        to += 3;
        i += 4;
      }
    }
    if (i >= length) break;
    // One character at a time around blanks, the end mark, a bad character or a last
    // short group; back to whole blocks once the accumulator is empty again.
    const std::uint8_t value = kTable[in[i++]];
    if (value == kEnd) break;
    if (value == kSkip) continue;
    if (value == kBad) return std::nullopt;
    bits = (bits << 6 | value) & 0xFFFFFF;
    waiting += 6;
    if (waiting >= 8) {
      waiting -= 8;
      *to++ = static_cast<std::uint8_t>(bits >> waiting);
    }
  }
  return static_cast<std::size_t>(to - out.data());
}

Result<std::string> decode_base64(std::string_view data) {
  // One buffer at the size the text can need, decoded into in place, then cut to size.
  std::string bytes(base64_decoded_capacity(data.size()), '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(bytes.data());
  const auto written = decode_base64_into(data, std::span(out, bytes.size()));
  if (!written) return make_error("bad base64");
  bytes.resize(*written);
  return bytes;
}

}  // namespace shellkit
