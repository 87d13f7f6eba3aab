#include "shellkit/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace shellkit {
namespace {

// The decoder as the download pieces define it, one character at a time.
std::optional<std::string> reference_decode(std::string_view text) {
  std::string bytes;
  std::uint32_t bits = 0;
  int waiting = 0;
  for (unsigned char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') break;
    else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    else return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    waiting += 6;
    if (waiting >= 8) {
      waiting -= 8;
      bytes.push_back(static_cast<char>((bits >> waiting) & 0xFF));
    }
  }
  return bytes;
}

// The block decoder's answer, in a buffer exactly as large as it asks for, so that a write
// past the end shows under the address sanitizer.
std::optional<std::string> block_decode(std::string_view text) {
  std::vector<std::uint8_t> out(base64_decoded_capacity(text.size()));
  auto written = decode_base64_into(text, out);
  if (!written) return std::nullopt;
  EXPECT_LE(*written, out.size());
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*written));
}

std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t w = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                            std::uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) text.push_back(kAlphabet[(w >> shift) & 63]);
  }
  if (i < bytes.size()) {
    const std::uint32_t w = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                            (i + 1 < bytes.size() ? std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 : 0);
    text.push_back(kAlphabet[(w >> 18) & 63]);
    text.push_back(kAlphabet[(w >> 12) & 63]);
    text.push_back(i + 1 < bytes.size() ? kAlphabet[(w >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

TEST(Base64, BlockDecoderAgreesWithTheReferenceOnTheTable) {
  const struct {
    std::string text;
    std::optional<std::string> bytes;
  } rows[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUJDREVG", "ABCDEF"},
      // Padding, and groups short of four without it.
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QUI", "AB"},
      {"QQ", "A"},
      {"Q", ""},
      {"QUJDRA", "ABCD"},
      {"QUJDREU", "ABCDE"},
      {"QUJDR", "ABC"},
      // '=' ends the text, whatever follows, a bad character or more base64 included.
      {"QUJD=!!", "ABC"},
      {"QUJD=\xff", "ABC"},
      {"QU=JD", "A"},
      {"QUJD====QUJD", "ABC"},
      {"=QUJD", ""},
      // Blanks anywhere, splitting blocks too.
      {"QU JD\n", "ABC"},
      {"\tQU\r\nJD ", "ABC"},
      {"Q U J D Q U J D", "ABCABC"},
      {" \t\r\n", ""},
      {"QUJDREVGR0hJ\nSktM", "ABCDEFGHIJKL"},
      {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
      {"+/+/", "\xfb\xff\xbf"},
      {"////////", "\xff\xff\xff\xff\xff\xff"},
      // Bad characters: in a block, in a short group, after blanks, non-ASCII bytes.
      {"QUJD!", std::nullopt},
      {"!QUJ", std::nullopt},
      {"QUJDQ!JD", std::nullopt},
      {"QU\vJD", std::nullopt},
      {"QU\fJD", std::nullopt},
      {"QU-_", std::nullopt},
      {"QUJ\xc3\xa9", std::nullopt},
      {std::string("QU\0D", 4), std::nullopt},
      {"QUJD QUJD \x80", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    EXPECT_EQ(reference_decode(row.text), row.bytes);
    EXPECT_EQ(block_decode(row.text), row.bytes);
  }
}

TEST(Base64, BlockDecoderAgreesWithTheReferenceOnRandomText) {
  std::mt19937 random(20241231);
  // Mostly the alphabet, now and then a blank, an '=' or a bad character, at every length
  // around a few blocks.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string others = " \t\r\n=!-_\v\x80\xff";
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length = random() % 40;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      text.push_back(random() % 12 == 0 ? others[random() % others.size()] : alphabet[random() % alphabet.size()]);
    }
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(block_decode(text), reference_decode(text));
  }
}

TEST(Base64, TwoMebibytePieceDecodesToItsBytes) {
  std::mt19937 random(7);
  std::string bytes(2 << 20, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  const std::string text = encode(bytes);
  EXPECT_EQ(block_decode(text), bytes);
  EXPECT_EQ(reference_decode(text), bytes);

  // A piece one or two bytes short ends in padding; one with line breaks every 76
  // characters, as some encoders write it, decodes the same.
  const std::string shorter = encode(std::string_view(bytes).substr(0, bytes.size() - 1));
  EXPECT_EQ(block_decode(shorter), bytes.substr(0, bytes.size() - 1));
  std::string wrapped;
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  EXPECT_EQ(block_decode(wrapped), bytes);
  // One bad character anywhere fails the whole piece.
  std::string broken = text;
  broken[broken.size() / 2] = '.';
  EXPECT_EQ(block_decode(broken), std::nullopt);
}

}  // namespace
}  // namespace shellkit
