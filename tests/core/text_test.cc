#include "shellkit/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace shellkit {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Ill-formed input: how many replacement characters each sequence becomes follows the
// "maximal subpart" practice (Unicode chapter 3, table 3-8, and the WHATWG decoder).
TEST(Utf8, ValidityAndLossyDecoding) {
  const struct {
    std::string bytes;
    bool valid;
    std::string lossy;
  } rows[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9", true, "\xC3\xA9"},                     // é
      {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},             // €
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},     // U+1F600
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},     // U+10FFFF
      {"\xEF\xBF\xBD", true, kFffd},                      // U+FFFD itself is fine
      {"a\x80" "b", false, "a" + kFffd + "b"},            // lone trail byte
      {"\xC0\xAF", false, repeat(kFffd, 2)},              // overlong '/'
      {"\xC1\xBF", false, repeat(kFffd, 2)},
      {"\xE0\x80\xAF", false, repeat(kFffd, 3)},          // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", false, repeat(kFffd, 3)},          // surrogate D800
      {"\xF0\x80\x80\xAF", false, repeat(kFffd, 4)},      // overlong four-byte form
      {"\xF4\x90\x80\x80", false, repeat(kFffd, 4)},      // above U+10FFFF
      {"\xF5\x80\x80\x80", false, repeat(kFffd, 4)},
      {"\xFF", false, kFffd},
      {"\xE2\x82", false, kFffd},                         // cut short: one for the subpart
      {"\xE2\x82" "A", false, kFffd + "A"},
      {"\xF0\x9F\x98", false, kFffd},
      {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", false, kFffd + "\xF0\x9F\x98\x80"},
      {"\xE2\x28\xA1", false, kFffd + "(" + kFffd},
      {"\xC3", false, kFffd},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << testing::PrintToString(row.bytes);
    EXPECT_EQ(utf8_lossy(row.bytes), row.lossy) << testing::PrintToString(row.bytes);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(row.bytes)));
  }
}

TEST(TrimUnicode, Table) {
  const struct {
    std::string text;
    std::string trimmed;
  } rows[] = {
      {"", ""},
      {"   ", ""},
      {"  fa_IR  ", "fa_IR"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},                      // U+00A0 no-break space
      {"\xE3\x80\x80" "دوتیا" "\xE3\x80\x80", "دوتیا"},  // U+3000 ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},              // line and paragraph separators
      {"\xC2\x85x", "x"},                              // U+0085 next line
      {"a b", "a b"},                                  // inner white space stays
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is not White_Space
      {" \xFF ", "\xFF"},                              // an ill-formed byte is content
  };
  for (const auto& row : rows) {
    EXPECT_EQ(trim_unicode(row.text), row.trimmed) << testing::PrintToString(row.text);
  }
}

TEST(Lowering, FullAndAscii) {
  const struct {
    std::string text;
    std::string full;
    std::string ascii;
  } rows[] = {
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},                // final sigma at the end of a word
      {"ΣΑΣ ΟΔΟΣ", "σας οδος", "ΣΑΣ ΟΔΟΣ"},
      {"Σ", "σ", "Σ"},                          // a lone sigma is not final
      {"FA-IR", "fa-ir", "fa-ir"},
      {"İ", "i\xCC\x87", "İ"},                  // root locale: I with dot above keeps the dot
      {"ÄÖÜ Straße", "äöü straße", "ÄÖÜ straße"},
      {"Setup.AppImage", "setup.appimage", "setup.appimage"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_lower_full(row.text), row.full) << row.text;
    EXPECT_EQ(ascii_lower(row.text), row.ascii) << row.text;
  }
}

TEST(Scalars, CountAndTake) {
  const std::string text = "aé€\xF0\x9F\x98\x80z";  // 5 scalars in 1+2+3+4+1 bytes
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars(text), 5u);
  const struct {
    std::size_t n;
    std::string expected;
  } rows[] = {
      {0, ""}, {1, "a"}, {2, "aé"}, {3, "aé€"}, {4, "aé€\xF0\x9F\x98\x80"}, {5, text}, {99, text},
  };
  for (const auto& row : rows) EXPECT_EQ(take_scalars(text, row.n), row.expected) << row.n;
  // Ill-formed bytes count like the replacement characters they would become, and a cut
  // never splits a sequence.
  EXPECT_EQ(count_scalars("a\xE2\x82" "b"), 3u);
  EXPECT_EQ(take_scalars("\xE2\x82" "b", 1), "\xE2\x82");
}

TEST(EnvText, UnsetInvalidAndValid) {
  ::unsetenv("SHELLKIT_TEST_ENV");
  EXPECT_EQ(env_text("SHELLKIT_TEST_ENV"), std::nullopt);
  ::setenv("SHELLKIT_TEST_ENV", "", 1);
  EXPECT_EQ(env_text("SHELLKIT_TEST_ENV"), std::optional<std::string>(""));
  ::setenv("SHELLKIT_TEST_ENV", "/home/ü", 1);
  EXPECT_EQ(env_text("SHELLKIT_TEST_ENV"), std::optional<std::string>("/home/ü"));
  ::setenv("SHELLKIT_TEST_ENV", "/home/\xFF", 1);
  EXPECT_EQ(env_text("SHELLKIT_TEST_ENV"), std::nullopt);
  ::unsetenv("SHELLKIT_TEST_ENV");
}

}  // namespace
}  // namespace shellkit
