// The URL Standard's basic URL parser, host parser and serialisers.
//
// The parser follows the standard's state machine closely, state by state, so that the two
// can be read side by side. It works on code points; every component it writes is ASCII.
#include "shellkit/url.h"
#include "shellkit/text.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shellkit {

// Compares exactly, so the scheme must already be in lower case; the parser lower-cases each
// scheme character before it gets here. The answer steers much of the parser: whether a backslash
// acts as a slash, whether a host is a domain or opaque, and whether an empty host is an error.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Schemes without a default port, "file" and the non-special ones, give nullopt. The parser
// compares this result with a port and drops the port on a match, so a stored port is one that has
// to be written out.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

// Marks the position past the last code point. It cannot collide with input, because decode_utf8
// yields Unicode scalars or U+FFFD, all far below this value.
constexpr char32_t kEof = 0xFFFFFFFF;

// Besides being the steps of the machine, several of these serve as entry points for
// UrlParser::edit, which starts in the state of the one component it is to canonicalise.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Hostname,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Takes a single code point and leaves everything outside A to Z alone, kEof included.
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Requires a hex digit that the caller has already checked; other input gives a meaningless
// number. For 'B' it computes 'b' - 'a' + 10 = 11.
unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// ---- UTF-8 ----

std::size_t code_point_length(std::string_view utf8) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which equals the number of
  // code points in well-formed text. The parser's buffers qualify, since append_utf8 fills them.
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
}

// ---- Percent-encoding ----

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// One 128-entry table per set; every byte above 0x7E is in every set.
struct EncodeTables {
  // Indexed by the numeric value of EncodeSet, so the array size has to follow the number of
  // enumerators.
  std::array<std::array<bool, 128>, 6> in{};
  constexpr EncodeTables() {
    // Marks ASCII characters only: a char of 0x80 or above would index past the 128 entries.
    auto add = [this](EncodeSet set, std::string_view chars) {
      for (char ch : chars) in[static_cast<std::size_t>(set)][static_cast<unsigned char>(ch)] = true;
    };
    // C0 controls and DEL belong to all six sets. EncodeSet::C0Control gets no further characters,
    // so for ASCII this loop is its whole definition.
    for (auto& table : in) {
      for (std::size_t b = 0; b < 0x20; ++b) table[b] = true;
      table[0x7F] = true;
    }
    // None of these lists contains '%', so sequences that are already percent-encoded pass through
    // unchanged: "%20" stays "%20" and does not become "%2520".
    add(EncodeSet::Fragment, " \"<>`");
    add(EncodeSet::Query, " \"#<>");
    // Differs from Query by the apostrophe alone, which is encoded in the query of a special URL
    // and kept in others.
    add(EncodeSet::SpecialQuery, " \"#<>'");
    add(EncodeSet::Path, " \"#<>?`{}");
    add(EncodeSet::Userinfo, " \"#<>?`{}/:;=@[\\]^|");
  }
};
constexpr EncodeTables kEncodeTables;

bool in_encode_set(unsigned char byte, EncodeSet set) {
  // The first test must come first: it keeps bytes above 0x7F from indexing outside the 128-entry
  // table.
  return byte >= 0x80 || kEncodeTables.in[static_cast<std::size_t>(set)][byte];
}

// Appends either the byte itself or '%' and two upper-case hex digits. A space, 0x20, splits into
// the nibbles 2 and 0 and gives "%20".
void percent_encode_byte(unsigned char byte, EncodeSet set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(byte, set)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

void percent_encode_code_point(char32_t c, EncodeSet set, std::string& out) {
  if (c < 0x80) {
    percent_encode_byte(static_cast<unsigned char>(c), set, out);
    return;
  }
  // Beyond ASCII the code point is first turned into UTF-8 and each byte is then encoded by
  // itself. U+00E9 becomes the bytes C3 A9 and so "%C3%A9".
  std::string bytes;
  append_utf8(c, bytes);
  for (char byte : bytes) percent_encode_byte(static_cast<unsigned char>(byte), set, out);
}

// Decodes byte by byte, so the result may be ill-formed UTF-8 and the caller has to check it. A
// '%' without two hex digits after it is copied as it stands: "%4" and "%zz" come out unchanged.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      // Together with the loop's own increment this passes all three characters. A decoded '%' is
      // therefore not looked at again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// ---- Hosts ----

bool is_forbidden_host_code_point(unsigned char c) {
  // A colon is refused here because the parser has already split off the port, and an IPv6 address
  // in brackets takes another path in parse_host.
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the test for opaque hosts. It is applied after percent-decoding and domain
// mapping, so a '%' still present at that point is an error and not the start of an escape.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, so callers may use back() without a check. The empty string gives one
// empty part, and "a.b." gives "a", "b" and "". The parts are views into the input and must not
// outlive it.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// One dotted part: decimal, octal with a leading "0", or hexadecimal after "0x".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // The hex prefix has to be tested before the octal one, since "0x1f" also begins with '0'. A
  // lone "0" matches neither and is read as decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Reached with the bare prefix "0x", which counts as zero. An empty part was already refused
  // above, so "1..2" still fails.
  if (input.empty()) return 0;
  // Any value past 2^32 fails later, so saturate instead of overflowing.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : input) {
    unsigned char c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // With value at most 2^40 and radix at most 16, the product stays far below 2^64. Once the cap
    // is reached, later digits leave it there, so a digit string of any length ends as a number
    // that is too large.
    value = std::min(kCap, value * radix + digit);
  }
  return value;
}

// Decides whether a host must be an IPv4 address. If its last part is numeric, parse_host accepts
// nothing but a valid address, so "foo.1" is an error and not a domain name. One trailing dot is
// ignored.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Needed beside the number parser: "09" is all digits but not valid octal, so the parser alone
  // would let the host pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts. All but the last stand for one byte each, and the last fills the
// bytes that remain, so "127.1" is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last of n parts has 5 - n bytes to fill. With two parts the limit is 2^24, with four it is
  // 2^8, and with one it is 2^32, which keeps the sum below within 32 bits.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  // Leading parts go into the top bytes. For "127.1" this adds 127 << 24 to the last number, 1,
  // and gives 0x7F000001.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Parses the text between the brackets. Pieces are stored from the front as they are read; if "::"
// occurred, its index is kept in compress and the pieces after it are moved to the end once the
// input is used up.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto c = [&]() -> char32_t { return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : kEof; };
  auto next = [&](std::size_t ahead) -> char32_t {
    return pointer + ahead < input.size() ? static_cast<unsigned char>(input[pointer + ahead]) : kEof;
  };

  if (c() == ':') {
    // An address may begin with "::" but not with a single colon.
    if (next(1) != ':') return std::nullopt;
    pointer += 2;
    // The "::" takes one slot, so an address with a compression has room for at most seven written
    // pieces. compress is the index of the first piece after it.
    compress = ++piece_index;
  }
  while (c() != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (c() == ':') {
      // A second "::" would make the length of both zero runs ambiguous, so "1::2::3" fails.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    // Stops after four digits. A fifth is then neither ':' nor '.' nor the end, and the address is
    // refused below.
    while (length < 4 && is_ascii_hex_digit(c())) {
      value = value * 0x10 + hex_value(c());
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted decimal number, so step back and read them
      // again in base 10.
      pointer -= length;
      // The IPv4 tail fills two 16-bit pieces, so it can start no later than index 6.
      if (piece_index > 6) return std::nullopt;
      unsigned numbers_seen = 0;
      while (c() != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(c())) return std::nullopt;
        while (is_ascii_digit(c())) {
          unsigned number = c() - '0';
          if (!ipv4_piece) {
            // A first digit of 0 can stand alone but not be continued: "0" is accepted and "01"
            // fails on its second digit. Unlike in parse_ipv4 there is no octal or hex here.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // Fewer than four numbers is an error. The break then leaves the outer loop, since the inner
      // one has run to the end of the input.
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c() == ':') {
      ++pointer;
      // A single colon must be followed by something, so "1:" fails. In "1::" the second colon is
      // still there and is handled as a compression at the top of the loop.
      if (c() == kEof) return std::nullopt;
    } else if (c() != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For "::1"
    // compress is 1 and piece_index is 2, so one swap exchanges address[7] with address[1] and the
    // 1 lands in the last piece.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison below
  // keeps the first of two runs of equal length.
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > longest) {
      longest = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece one colon has already been written, so a single one completes the
      // "::". At index 0 nothing precedes it and both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (piece >> shift) & 0xF;
      // Skips leading zero digits but writes the last digit in any case, so 0x00a0 becomes "a0"
      // and a piece of zero becomes "0".
      if (nibble || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Hosts of non-special schemes are neither percent-decoded nor lower-cased nor read as IPv4. The
// input may be empty, which gives an empty host.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (char ch : input) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    percent_encode_byte(c, EncodeSet::C0Control, out);
  }
  return out;
}

// The UTS #46 processor with the options of the URL Standard, made once and shared:
// ICU's UTS #46 objects are immutable and safe to use from several threads at once.
const UIDNA* uts46() {
  struct Closer {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
  };
  // The first call creates the processor, and initialisation of a local static is synchronised
  // between threads. If ICU cannot open it, the null result is kept too, and each domain that
  // needs IDNA then fails.
  static const std::unique_ptr<UIDNA, Closer> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    if (U_FAILURE(status)) idna = nullptr;
    return std::unique_ptr<UIDNA, Closer>(idna);
  }();
  return instance.get();
}

// Errors that UTS #46 reports only when CheckHyphens or VerifyDnsLength is set; the URL
// Standard sets neither.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // ASCII without a punycode label maps to its lower-case form; that is the common case.
  bool needs_idna = false;
  for (char ch : domain) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      needs_idna = true;
      break;
    }
  }
  if (!needs_idna) {
    for (auto label : split_on_dots(domain)) {
      // A label with the prefix "xn--" in any letter case is plain ASCII but still has to be
      // decoded and validated, so it cannot take the short path.
      if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
          label[2] == '-' && label[3] == '-') {
        needs_idna = true;
        break;
      }
    }
  }
  std::string result;
  if (!needs_idna) {
    result.reserve(domain.size());
    for (char ch : domain) result.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(ch))));
  } else {
    const UIDNA* idna = uts46();
    if (!idna || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    // A first guess for the output size. If it is too small, ICU reports the length it needs, and
    // the second attempt runs with a buffer of that size.
    result.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                              static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      // Two kinds of failure are checked: status tells whether the call itself worked, while
      // info.errors holds what is wrong with the name. Dropping the second check would let invalid
      // names through.
      if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  // The mapping can remove characters altogether: a domain made of nothing but a soft hyphen
  // becomes empty here.
  if (result.empty()) return std::nullopt;
  // Checked on the result because decoding and mapping can produce such characters. "%2F" has
  // become '/' by now, and a full-width slash is mapped to one.
  for (char ch : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  return result;
}

// Returns the serialised host, or nothing on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // Testing the size as well refuses a lone "[" before the substr below can compute size - 2
    // from a smaller length.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  // Opaque hosts leave before percent-decoding, so their escapes are kept as written.
  if (is_opaque) return parse_opaque_host(input);
  std::string domain = percent_decode(input);
  bool valid = true;
  (void)decode_utf8(domain, &valid);
  if (!valid) return std::nullopt;  // U+FFFD never survives domain-to-ASCII
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::nullopt;
    return serialize_ipv4(*ipv4);
  }
  return ascii;
}

// ---- Paths ----

bool is_windows_drive_letter(std::string_view s) {
  // Accepts '|' as well as ':' after the letter; the Path state rewrites '|' to ':' when it stores
  // the segment.
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// Looks at raw input, where the letter pair must be followed by the end or by a separator. "C|/x"
// matches, while "C|x" is an ordinary segment.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_ascii_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The encoded spellings count as well. The parser does not decode paths, so without them "%2e"
// would be stored as a normal segment.
bool is_single_dot_segment(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

}  // namespace

// The state machine. With `state_override` it edits one component of an existing URL, which is
// how URL patterns canonicalise their pieces; without one it builds a new URL.
class UrlParser {
 public:
  UrlParser(std::u32string_view input, const Url* base, Url& url, std::optional<State> state_override)
      : m_input(input), m_base(base), m_url(url), m_override(state_override) {}

  // False on failure; `url` may then hold a partial result and is not to be used.
  bool run();

  static Result<Url> parse(std::string_view input, const Url* base);
  // Runs the parser from `state` over `value`, editing `url` in place.
  static bool edit(std::string_view value, Url& url, State state);
  // The URL record of "https://dummy.invalid/".
  static Url dummy();
  // This and the setters below write straight into the record without parsing or encoding. They
  // prepare a URL before edit runs on one of its components.
  static void set_scheme(Url& url, std::string_view scheme) { url.m_scheme = scheme; }
  // From here on pathname() reads m_opaque and ignores the segment list, so the list need not be
  // emptied.
  static void set_opaque_path(Url& url) {
    url.m_opaque_path = true;
    url.m_opaque.clear();
  }
  static void clear_path(Url& url) { url.m_path.clear(); }
  static void set_query(Url& url, std::string query) { url.m_query = std::move(query); }
  static void set_fragment(Url& url, std::string fragment) { url.m_fragment = std::move(fragment); }

 private:
  // Positions outside the input, on either side, read as kEof, so states need no bounds check of
  // their own.
  char32_t at(std::ptrdiff_t p) const {
    return (p >= 0 && static_cast<std::size_t>(p) < m_input.size()) ? m_input[static_cast<std::size_t>(p)] : kEof;
  }
  std::u32string_view remaining() const {
    std::size_t from = static_cast<std::size_t>(m_pointer + 1);
    return from < m_input.size() ? m_input.substr(from) : std::u32string_view{};
  }
  bool special() const { return is_special_scheme(m_url.m_scheme); }
  bool includes_credentials() const { return !m_url.m_username.empty() || !m_url.m_password.empty(); }
  void shorten_path() {
    auto& path = m_url.m_path;
    if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  void copy_authority_from_base() {
    m_url.m_username = m_base->m_username;
    m_url.m_password = m_base->m_password;
    m_url.m_host = m_base->m_host;
    m_url.m_port = m_base->m_port;
  }

  // A view of text owned by the caller, which has to outlive the parser. Both parse and edit keep
  // the decoded string in a local variable for that purpose.
  std::u32string_view m_input;
  // Null when there is no base URL. The Relative and RelativeSlash states use it unchecked,
  // because they are entered only after another state has found it set.
  const Url* m_base;
  Url& m_url;
  std::optional<State> m_override;
  // Signed, because a state may step back to -1 so that the loop's increment lands on the first
  // code point again.
  std::ptrdiff_t m_pointer = 0;
};

bool UrlParser::run() {

  State state = m_override.value_or(State::SchemeStart);
  // Holds the component being read. A state that completes a component clears it before moving on,
  // since the next one expects to start empty; the drive letter in FileHost is the deliberate
  // exception.
  std::string buffer;  // UTF-8
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const bool overridden = m_override.has_value();

  // The increment runs after each state. A state that does `--m_pointer` therefore hands the same
  // code point to the next state, and one that does `++m_pointer` skips a code point it has looked
  // at ahead.
  for (m_pointer = 0;; ++m_pointer) {
    const char32_t c = at(m_pointer);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(static_cast<char>(ascii_lower(c)));
          state = State::Scheme;
        } else if (!overridden) {
          state = State::NoScheme;
          --m_pointer;
        } else {
          return false;
        }
        break;

      case State::Scheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(static_cast<char>(ascii_lower(c)));
        } else if (c == ':') {
          if (overridden) {
            // While editing, these three cases return true and leave the URL as it was: a switch
            // between special and non-special schemes, "file" for a URL with credentials or a
            // port, and any change to a file URL with an empty host.
            if (special() != is_special_scheme(buffer)) return true;
            if ((includes_credentials() || m_url.m_port) && buffer == "file") return true;
            if (m_url.m_scheme == "file" && m_url.m_host && m_url.m_host->empty()) return true;
          }
          m_url.m_scheme = buffer;
          if (overridden) {
            // A port that was worth storing under the old scheme may be the default of the new
            // one. If both sides are empty they compare equal and the reset changes nothing.
            if (m_url.m_port == default_port(m_url.m_scheme)) m_url.m_port.reset();
            return true;
          }
          buffer.clear();
          if (m_url.m_scheme == "file") {
            state = State::File;
          } else if (special() && m_base && m_base->m_scheme == m_url.m_scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::PathOrAuthority;
            ++m_pointer;
          } else {
            // No slash after the colon of a non-special scheme, as in "mailto:x": the rest is one
            // opaque string and is not split into segments.
            m_url.m_opaque_path = true;
            m_url.m_opaque.clear();
            state = State::OpaquePath;
          }
        } else if (!overridden) {
          // What looked like a scheme was not one, as in "foo/bar:baz". The letters collected so
          // far have to be read again as part of a relative reference.
          buffer.clear();
          state = State::NoScheme;
          m_pointer = -1;  // start over from the first code point
        } else {
          return false;
        }
        break;

      case State::NoScheme:
        // A relative reference needs a base. A base with an opaque path has no segments to resolve
        // against, so a fragment is all that can be changed on it.
        if (!m_base || (m_base->m_opaque_path && c != '#')) return false;
        if (m_base->m_opaque_path && c == '#') {
          m_url.m_scheme = m_base->m_scheme;
          m_url.m_opaque_path = true;
          m_url.m_opaque = m_base->m_opaque;
          m_url.m_query = m_base->m_query;
          m_url.m_fragment = std::string();
          state = State::Fragment;
        } else if (m_base->m_scheme != "file") {
          state = State::Relative;
          --m_pointer;
        } else {
          state = State::File;
          --m_pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++m_pointer;
        } else {
          state = State::Relative;
          --m_pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --m_pointer;
        }
        break;

      case State::Relative:
        // Has to come before the next test, because special() looks at the scheme of the URL being
        // built.
        m_url.m_scheme = m_base->m_scheme;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          m_url.m_path = m_base->m_path;
          m_url.m_query = m_base->m_query;
          // An empty reference takes neither branch nor the one for other characters, so it keeps
          // the base's path and query. A '?' replaces the query, and a '#' keeps it.
          if (c == '?') {
            m_url.m_query = std::string();
            state = State::Query;
          } else if (c == '#') {
            m_url.m_fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            // A new path drops the base's query and last segment. Against "/a/b?q" the reference
            // "c" leaves the segment "a" and ends as "/a/c".
            m_url.m_query.reset();
            shorten_path();
            state = State::Path;
            --m_pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // One slash replaces the whole path but stays on the same host, so the authority is
          // copied and the base's path is not.
          copy_authority_from_base();
          state = State::Path;
          --m_pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          ++m_pointer;
        } else {
          --m_pointer;
        }
        state = State::SpecialAuthorityIgnoreSlashes;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --m_pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // The earlier '@' turned out to be part of the credentials. In "a@b@host" the first one
          // stores "a", the second makes the buffer "%40b", and the username becomes "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char byte : buffer) {
            // The first colon separates name and password and is dropped. Later ones belong to the
            // password and are encoded as "%3A". The flag outlives this loop, so text after
            // another '@' still goes to the password.
            if (byte == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            std::string& target = password_token_seen ? m_url.m_password : m_url.m_username;
            percent_encode_byte(static_cast<unsigned char>(byte), EncodeSet::Userinfo, target);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return false;
          m_pointer -= static_cast<std::ptrdiff_t>(code_point_length(buffer)) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          append_utf8(c, buffer);
        }
        break;

      case State::Host:
      case State::Hostname:
        // File URLs have their own host rules, with no port and with "localhost" written as empty,
        // so an edit is passed on to that state.
        if (overridden && m_url.m_scheme == "file") {
          --m_pointer;
          state = State::FileHost;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return false;
          if (m_override == State::Hostname) return false;
          auto host = parse_host(buffer, !special());
          if (!host) return false;
          m_url.m_host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Leaves the delimiter for PathStart, which has to tell a path from a query or fragment.
          --m_pointer;
          if (special() && buffer.empty()) return false;
          if (overridden && buffer.empty() && (includes_credentials() || m_url.m_port)) return false;
          auto host = parse_host(buffer, !special());
          if (!host) return false;
          m_url.m_host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
          if (overridden) return true;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          append_utf8(c, buffer);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || overridden) {
          if (!buffer.empty()) {
            // Leading zeros are allowed; anything above 65535 is not.
            std::uint32_t port = 0;
            for (char digit : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              // Checked after each digit, so the value stays below 655360 and cannot overflow,
              // however many digits there are.
              if (port > 65535) return false;
            }
            if (default_port(m_url.m_scheme) == port) {
              m_url.m_port.reset();
            } else {
              m_url.m_port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
            if (overridden) return true;
          }
          if (overridden) return false;
          state = State::PathStart;
          --m_pointer;
        } else {
          return false;
        }
        break;

      case State::File:
        // Also reached from NoScheme with a relative reference, where no scheme has been stored
        // yet.
        m_url.m_scheme = "file";
        m_url.m_host = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (m_base && m_base->m_scheme == "file") {
          m_url.m_host = m_base->m_host;
          m_url.m_path = m_base->m_path;
          m_url.m_query = m_base->m_query;
          if (c == '?') {
            m_url.m_query = std::string();
            state = State::Query;
          } else if (c == '#') {
            m_url.m_fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            m_url.m_query.reset();
            if (!starts_with_windows_drive_letter(m_input.substr(static_cast<std::size_t>(m_pointer)))) {
              shorten_path();
            } else {
              m_url.m_path.clear();
            }
            state = State::Path;
            --m_pointer;
          }
        } else {
          state = State::Path;
          --m_pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (m_base && m_base->m_scheme == "file") {
            m_url.m_host = m_base->m_host;
            // The pointer may stand at the end of the input here. substr then returns an empty
            // view, which does not count as a drive letter.
            if (!starts_with_windows_drive_letter(m_input.substr(static_cast<std::size_t>(m_pointer))) &&
                !m_base->m_path.empty() && is_normalized_windows_drive_letter(m_base->m_path[0])) {
              m_url.m_path.push_back(m_base->m_path[0]);
            }
          }
          state = State::Path;
          --m_pointer;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --m_pointer;
          if (!overridden && is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            m_url.m_host = std::string();
            if (overridden) return true;
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return false;
            if (*host == "localhost") host->clear();
            m_url.m_host = std::move(*host);
            if (overridden) return true;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          append_utf8(c, buffer);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --m_pointer;
        } else if (!overridden && c == '?') {
          m_url.m_query = std::string();
          state = State::Query;
        } else if (!overridden && c == '#') {
          m_url.m_fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --m_pointer;
        } else if (overridden && !m_url.m_host) {
          m_url.m_path.emplace_back();
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || (!overridden && (c == '?' || c == '#'))) {
          if (is_double_dot_segment(buffer)) {
            shorten_path();
            // When the dots end the path, an empty segment keeps the trailing slash: "/a/b/.."
            // becomes "/a/", not "/a".
            if (!slash) m_url.m_path.emplace_back();
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) m_url.m_path.emplace_back();
          } else {
            // The Path encode set does not contain '|', so a drive letter arrives here unencoded
            // and can be recognised. Storing ':' lets shorten_path and later relative references
            // find it.
            if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            m_url.m_path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            m_url.m_query = std::string();
            state = State::Query;
          }
          if (c == '#') {
            m_url.m_fragment = std::string();
            state = State::Fragment;
          }
        } else {
          percent_encode_code_point(c, EncodeSet::Path, buffer);
        }
        break;
      }

      case State::OpaquePath:
        // When editing a lone path, '?' and '#' are part of it rather than separators.
        if (!overridden && c == '?') {
          m_url.m_query = std::string();
          state = State::Query;
        } else if (!overridden && c == '#') {
          m_url.m_fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          percent_encode_code_point(c, EncodeSet::C0Control, m_url.m_opaque);
        }
        break;

      case State::Query:
        if ((!overridden && c == '#') || c == kEof) {
          const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          if (!m_url.m_query) m_url.m_query = std::string();
          // The buffer holds plain UTF-8 until the query ends and is then encoded byte by byte.
          // The text is appended, so a caller that edits a URL should begin with an empty query.
          for (char byte : buffer) percent_encode_byte(static_cast<unsigned char>(byte), set, *m_url.m_query);
          buffer.clear();
          if (c == '#') {
            m_url.m_fragment = std::string();
            state = State::Fragment;
          }
        } else {
          append_utf8(c, buffer);
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          if (!m_url.m_fragment) m_url.m_fragment = std::string();
          percent_encode_code_point(c, EncodeSet::Fragment, *m_url.m_fragment);
        }
        break;
    }
    // Tested after the state has run, so kEof goes through the machine as well and closes the last
    // component. A state that stepped back from the end keeps the loop going for one more pass.
    if (m_pointer >= static_cast<std::ptrdiff_t>(m_input.size())) break;
  }
  return true;
}

// Ill-formed UTF-8 does not fail by itself: it is decoded to U+FFFD and then encoded or refused
// like other text, depending on the component.
Result<Url> UrlParser::parse(std::string_view input, const Url* base) {
  std::u32string code_points = decode_utf8(input);
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  auto is_c0_or_space = [](char32_t c) { return c <= 0x20; };
  auto first = std::find_if_not(code_points.begin(), code_points.end(), is_c0_or_space);
  // The reverse search stops at first, so an input of nothing but blanks gives an empty range and
  // not one whose end lies before its beginning.
  auto last = std::find_if_not(code_points.rbegin(), std::make_reverse_iterator(first), is_c0_or_space).base();
  std::u32string cleaned;
  cleaned.reserve(static_cast<std::size_t>(last - first));
  std::copy_if(first, last, std::back_inserter(cleaned), [](char32_t c) { return c != '\t' && c != '\n' && c != '\r'; });

  Url url;
  UrlParser parser(cleaned, base, url, std::nullopt);
  if (!parser.run()) return make_error("invalid URL");
  return url;
}

bool UrlParser::edit(std::string_view value, Url& url, State state) {
  std::u32string code_points = decode_utf8(value);
  // Unlike in parse, blanks at the ends are kept, because the value may be a piece from the middle
  // of a component, where a space has meaning.
  std::erase_if(code_points, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
  UrlParser parser(code_points, nullptr, url, state);
  return parser.run();
}

Url UrlParser::dummy() {
  Url url;
  url.m_scheme = "https";
  url.m_host = "dummy.invalid";
  // One empty segment, which pathname() writes as "/". A caller that wants to build its own path
  // has to remove it first.
  url.m_path = {""};
  return url;
}

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::parse(input, base); }

bool Url::is_special() const { return is_special_scheme(m_scheme); }

// Writes a slash before each segment, so an empty list gives "" while a single empty segment gives
// "/".
std::string Url::pathname() const {
  if (m_opaque_path) return m_opaque;
  std::string out;
  for (const auto& segment : m_path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = m_scheme;
  out.push_back(':');
  if (m_host) {
    out += "//";
    // A password may come without a username, which gives ":secret@" in front of the host. With
    // neither, the '@' is left out as well.
    if (!m_username.empty() || !m_password.empty()) {
      out += m_username;
      if (!m_password.empty()) {
        out.push_back(':');
        out += m_password;
      }
      out.push_back('@');
    }
    out += *m_host;
    if (m_port) {
      out.push_back(':');
      out += std::to_string(*m_port);
    }
  }
  // Keeps "web+demo:/.//not-a-host/" from reading back as a URL with a host.
  if (!m_host && !m_opaque_path && m_path.size() > 1 && m_path[0].empty()) out += "/.";
  out += pathname();
  if (m_query) {
    out.push_back('?');
    out += *m_query;
  }
  if (m_fragment) {
    out.push_back('#');
    out += *m_fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (m_scheme == "blob") {
    // A blob URL belongs to the origin of the http(s) page that made it.
    auto inner = Url::parse(pathname());
    if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || m_scheme == "file" || !m_host) return "null";
  std::string out = m_scheme + "://" + *m_host;
  if (m_port) out += ":" + std::to_string(*m_port);
  return out;
}

namespace url_canon {

Result<std::string> protocol(std::string_view value) {
  if (value.empty()) return std::string();
  std::string input(value);
  // Completes the scheme to a full URL so that the normal parser can judge it. "HTTP" comes back
  // as "http", while "1a" is no scheme and fails because there is no base to fall back on.
  input += "://dummy.invalid/";
  auto url = Url::parse(input);
  if (!url) return make_error("invalid scheme: " + std::string(value));
  return url->scheme();
}

std::string username(std::string_view value) {
  std::string out;
  for (char byte : value) percent_encode_byte(static_cast<unsigned char>(byte), EncodeSet::Userinfo, out);
  return out;
}

// Name and password share the Userinfo set, so a colon is encoded in both.
std::string password(std::string_view value) { return username(value); }

Result<std::string> hostname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = UrlParser::dummy();
  // The dummy's https scheme makes this a domain host, with IDNA mapping and IPv4 reading. A colon
  // outside brackets fails because the edit starts in the Hostname state.
  if (!UrlParser::edit(value, url, State::Hostname)) return make_error("invalid host: " + std::string(value));
  return url.host().value_or(std::string());
}

// Checks characters and lower-cases letters but does not parse an address, so an incomplete piece
// such as "[fe80:" is accepted.
Result<std::string> ipv6_hostname(std::string_view value) {
  std::string out;
  for (char byte : value) {
    unsigned char b = static_cast<unsigned char>(byte);
    if (!is_ascii_hex_digit(b) && b != '[' && b != ']' && b != ':') {
      return make_error("invalid IPv6 host: " + std::string(value));
    }
    out.push_back(static_cast<char>(ascii_lower(b)));
  }
  return out;
}

Result<std::string> port(std::string_view value, std::string_view scheme) {
  if (value.empty()) return std::string();
  Url url = UrlParser::dummy();
  // Only the scheme decides which port is the default one.
  UrlParser::set_scheme(url, scheme);
  if (!UrlParser::edit(value, url, State::Port)) return make_error("invalid port: " + std::string(value));
  // Empty both when no port was given and when it is the scheme's default: "443" with "https"
  // gives "", and "8080" gives "8080".
  return url.port() ? std::to_string(*url.port()) : std::string();
}

std::string pathname(std::string_view value) {
  if (value.empty()) return std::string();
  // A piece of a path need not begin with '/'; a stand-in first segment keeps the parser
  // from adding one (and from reading a leading "." as a dot segment).
  const bool leading_slash = value.front() == '/';
  std::string modified = leading_slash ? std::string() : std::string("/-");
  modified += value;
  Url url = UrlParser::dummy();
  // The dummy's own empty segment would otherwise stay in front of the result as an extra slash.
  UrlParser::clear_path(url);
  (void)UrlParser::edit(modified, url, State::PathStart);  // cannot fail from this state
  std::string result = url.pathname();
  return leading_slash ? result : result.substr(std::min<std::size_t>(2, result.size()));
}

std::string opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = UrlParser::dummy();
  // The scheme stays https, which does not matter here: the OpaquePath state does not ask whether
  // the URL is special.
  UrlParser::set_opaque_path(url);
  (void)UrlParser::edit(value, url, State::OpaquePath);
  return url.pathname();
}

std::string search(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = UrlParser::dummy();
  // The dummy's https scheme selects the SpecialQuery set, so an apostrophe in the value comes out
  // as "%27".
  UrlParser::set_query(url, std::string());
  (void)UrlParser::edit(value, url, State::Query);
  return url.query().value_or(std::string());
}

std::string hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = UrlParser::dummy();
  UrlParser::set_fragment(url, std::string());
  (void)UrlParser::edit(value, url, State::Fragment);
  return url.fragment().value_or(std::string());
}

}  // namespace url_canon

}  // namespace shellkit
