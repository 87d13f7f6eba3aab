#include "shellkit/base64.h"

#include <array>
#include <cstdint>

namespace shellkit {
namespace {

// 0-63 for the alphabet, kSkip for the four blanks, kEnd for '=', kBad otherwise.
constexpr std::uint8_t kBad = 0xFF;
constexpr std::uint8_t kSkip = 0xFE;
constexpr std::uint8_t kEnd = 0xFD;

constexpr std::array<std::uint8_t, 256> make_base64_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kBad;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::uint8_t>(i);
    table['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::uint8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  table['\t'] = kSkip;
  table['\n'] = kSkip;
  table['\r'] = kSkip;
  table[' '] = kSkip;
  table['='] = kEnd;
  return table;
}
constexpr auto kBase64 = make_base64_table();

}  // namespace

Result<std::string> decode_base64(std::string_view data) {
  std::string bytes;
  bytes.reserve(data.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int waiting = 0;
  for (unsigned char c : data) {
    const std::uint8_t value = kBase64[c];
    if (value == kEnd) break;
    if (value == kSkip) continue;
    if (value == kBad) return make_error("bad base64");
    bits = (bits << 6) | value;
    waiting += 6;
    if (waiting >= 8) {
      waiting -= 8;
      bytes.push_back(static_cast<char>((bits >> waiting) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace shellkit
