#include "shellkit/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdlib>

namespace shellkit {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t scalar;     // kInvalid for an ill-formed sequence
  std::size_t length;  // bytes consumed, at least 1
};

// Decodes one UTF-8 sequence at `at`. An ill-formed sequence consumes its maximal subpart
// (the longest prefix that could still begin a well-formed sequence, or one byte), which
// is how the Unicode standard and WHATWG count replacement characters, and how ICU's
// U8_NEXT reads.
Decoded decode(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int64_t i = static_cast<std::int64_t>(at);
  const auto length = static_cast<std::int64_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  return {c < 0 ? kInvalid : static_cast<char32_t>(c), static_cast<std::size_t>(i) - at};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.scalar == kInvalid) return false;
    i += d.length;
  }
  return true;
}

std::u32string decode_utf8(std::string_view bytes, bool* valid) {
  std::u32string out;
  out.reserve(bytes.size());
  if (valid) *valid = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    if (d.scalar == kInvalid) {
      out.push_back(U'\uFFFD');
      if (valid) *valid = false;
    } else {
      out.push_back(d.scalar);
    }
    i += d.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    if (d.scalar == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    if (d.scalar == kInvalid || !u_isUWhiteSpace(static_cast<UChar32>(d.scalar))) break;
    begin += d.length;
  }
  // Walk forward rather than backward: decoding is only well defined from the front.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Decoded d = decode(text, i);
    i += d.length;
    if (d.scalar == kInvalid || !u_isUWhiteSpace(static_cast<UChar32>(d.scalar))) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view text) {
  // Context-sensitive mappings such as the final sigma need the whole string at once.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  // An ill-formed sequence counts as the one replacement character it would become.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += decode(text, i).length;
  return count;
}

std::string_view take_scalars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < text.size(); ++taken) i += decode(text, i).length;
  return text.substr(0, i);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}


}  // namespace shellkit
