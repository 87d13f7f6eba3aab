#include "shellkit/args_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace shellkit {
namespace {

constexpr int kMaxDepth = 32;

// Bytes that end the fast walk through a string: the closing quote, a backslash, control
// characters and every non-ASCII byte.
constexpr std::array<bool, 256> make_stops() {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  for (int c = 0x80; c < 0x100; ++c) stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}
constexpr auto kStops = make_stops();

// Whether any byte of the word is a quote, a backslash, below 0x20 or above 0x7F (the
// usual test for a zero byte, applied to the word and to its differences from '"' and '\\').
bool may_stop(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return ((word & kHighs) | below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A strict reader of the JSON grammar over ASCII text without escapes; any step it does not
// take fails, and the caller then leaves the text to the full JSON reader.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : m_text(text) {}

  bool at_end() const { return m_at == m_text.size(); }
  bool peek(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++m_at;
    return true;
  }
  void blanks() {
    while (m_at < m_text.size()) {
      const char c = m_text[m_at];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++m_at;
    }
  }

  // A string at the current place; its characters between the quotes.
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_text.data());
    const std::size_t start = m_at;
    std::size_t i = m_at;
    // Eight bytes at a time while none of them stops the walk: a piece is megabytes long.
    while (i + 8 <= m_text.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if (may_stop(word)) break;
      i += 8;
    }
    while (i < m_text.size() && !kStops[bytes[i]]) ++i;
    if (i == m_text.size() || m_text[i] != '"') return std::nullopt;
    m_at = i + 1;
    return m_text.substr(start, i - start);
  }

  bool number() {
    const std::size_t start = m_at;
    if (!number_syntax()) return false;
    // The JSON reader refuses a number beyond the range of a double; leave such edges to it.
    double value = 0;
    const char* first = m_text.data() + start;
    const auto [end, error] = std::from_chars(first, m_text.data() + m_at, value);
    return error == std::errc() && end == m_text.data() + m_at && std::isfinite(value);
  }

  bool number_syntax() {
    take('-');
    if (take('0')) {
      // No leading zeros: "01" is not a number.
    } else if (m_at < m_text.size() && m_text[m_at] >= '1' && m_text[m_at] <= '9') {
      digits();
    } else {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool word(std::string_view w) {
    if (m_text.substr(m_at, w.size()) != w) return false;
    m_at += w.size();
    return true;
  }

  bool value(int depth) {
    if (depth > kMaxDepth || m_at >= m_text.size()) return false;
    switch (m_text[m_at]) {
      case '"':
        return string().has_value();
      case '{':
        return members(depth + 1, {}, nullptr);
      case '[':
        return elements(depth + 1);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  // An object at the current place. When `key` is not empty, the string value of that
  // member goes to `found`; the member twice, or with another kind of value, fails.
  bool members(int depth, std::string_view key, std::optional<std::string_view>* found) {
    if (!take('{')) return false;
    blanks();
    if (take('}')) return true;
    bool seen = false;
    for (;;) {
      blanks();
      auto name = string();
      if (!name) return false;
      blanks();
      if (!take(':')) return false;
      blanks();
      if (found != nullptr && *name == key) {
        if (seen) return false;  // the JSON reader would keep the last one
        seen = true;
        *found = string();
        if (!*found) return false;
      } else if (!value(depth)) {
        return false;
      }
      blanks();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

 private:
  bool digits() {
    const std::size_t start = m_at;
    while (m_at < m_text.size() && is_digit(m_text[m_at])) ++m_at;
    return m_at > start;
  }

  bool elements(int depth) {
    if (!take('[')) return false;
    blanks();
    if (take(']')) return true;
    for (;;) {
      blanks();
      if (!value(depth)) return false;
      blanks();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view m_text;
  std::size_t m_at = 0;
};

}  // namespace

std::optional<std::string_view> plain_string_member(std::string_view object_text, std::string_view key) {
  Scanner scanner(object_text);
  std::optional<std::string_view> found;
  scanner.blanks();
  if (!scanner.members(0, key, &found)) return std::nullopt;
  scanner.blanks();
  if (!scanner.at_end()) return std::nullopt;
  return found;
}

}  // namespace shellkit
