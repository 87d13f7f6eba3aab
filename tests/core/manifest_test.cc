/*
 * Checks how packed site files are looked up and unpacked, and how version strings are parsed.
 * Each asset test builds a fixture whose files are Brotli-compressed in memory, queries its table
 * by path, and turns the optional result into text so that a plain string comparison covers
 * success and failure alike. Damaged entries sit beside good ones, which shows that a failed
 * unpack yields no bytes instead of partial ones. The version test needs no fixture and runs on a
 * table of accepted and refused strings.
 */
#include "shellkit/manifest.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace shellkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer starts at the encoder's worst-case size. The encoder reads its capacity from size and
// writes the real length back there, so the final resize drops the unused tail.
Bytes compress(const std::string& text) {
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// The marker keeps a missing result apart from an entry that unpacks to zero bytes, which gives
// "".
std::string as_text(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<nothing>");
}

// The table only refers to its bytes, so the fixture owns them.
struct Fixture {
  std::map<std::string, Bytes> storage;
  AssetTable table;

  explicit Fixture(std::map<std::string, Bytes> files) : storage(std::move(files)) {
    // The loop walks the member, not the moved-from parameter, so the spans point at vectors the
    // fixture keeps. A copied fixture's spans would still refer to the source's storage.
    for (const auto& [path, bytes] : storage) table.files.emplace(path, std::span<const std::uint8_t>(bytes));
  }
};

const std::string kBig(100000, 'x');

Fixture site() {
  // Half of a valid stream starts well and then stops, unlike /broken, whose bytes are arbitrary.
  // The decoder must notice the missing end.
  Bytes truncated = compress(kBig + "tail");
  truncated.resize(truncated.size() / 2);
  return Fixture({
      {"/index.html", compress("<index>")},
      {"/about.html", compress("<about>")},
      {"/docs/index.html", compress("<docs>")},
      {"/raw", compress("<raw>")},
      {"/big", compress(kBig)},
      {"/empty", compress("")},
      {"/broken", Bytes{0xde, 0xad, 0xbe, 0xef, 0x00, 0x11}},
      {"/truncated", truncated},
  });
}

TEST(AssetTable, GetUnpacksOrGivesNothing) {
  const Fixture f = site();
  EXPECT_EQ(as_text(f.table.get("/index.html")), "<index>");
  EXPECT_EQ(as_text(f.table.get("/big")), kBig);  // larger than one output chunk
  EXPECT_EQ(as_text(f.table.get("/empty")), "");
  EXPECT_EQ(as_text(f.table.get("/missing")), "<nothing>");
  EXPECT_EQ(as_text(f.table.get("index.html")), "<nothing>");  // keys are exact
  EXPECT_EQ(as_text(f.table.get("/broken")), "<nothing>");
  EXPECT_EQ(as_text(f.table.get("/truncated")), "<nothing>");
}

TEST(AssetTable, ResolveTriesPathHtmlIndexThenRootIndex) {
  const Fixture f = site();
  const struct {
    const char* path;
    const char* expected;
  } rows[] = {
      {"/", "<index>"},
      {"", "<index>"},
      {"/index.html", "<index>"},
      {"index.html", "<index>"},
      {"/about", "<about>"},
      {"about", "<about>"},
      {"/about.html", "<about>"},
      {"/docs", "<docs>"},
      {"/raw", "<raw>"},
      {"/missing/deep/page", "<index>"},
      {"/About", "<index>"},
      // A present entry that does not unpack is not replaced by another one.
      {"/broken", "<nothing>"},
  };
  // "/about" has no exact entry and finds "/about.html", while "/docs" gets as far as
  // "/docs/index.html". "/About" ends at the root index because keys are case-sensitive.
  for (const auto& row : rows) EXPECT_EQ(as_text(f.table.resolve(row.path)), row.expected) << row.path;

  // With no root index the last fallback has nothing to give, so "/" stays empty-handed.
  const Fixture without_index({{"/a.html", compress("<a>")}});
  EXPECT_EQ(as_text(without_index.table.resolve("/a")), "<a>");
  EXPECT_EQ(as_text(without_index.table.resolve("/")), "<nothing>");
}

TEST(AssetTable, EntriesAndCspHashes) {
  Fixture f({{"/index.html", compress("<index>")}, {"/x.html", compress("<x>")}, {"/bad", Bytes{1, 2, 3}}});
  const auto entries = f.table.entries();
  // Three files go in and two come out: "/bad" does not unpack and is left out. The size is
  // asserted first because the lines below index into the result.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "/index.html");
  EXPECT_EQ(as_text(entries[0].second), "<index>");
  EXPECT_EQ(entries[1].first, "/x.html");
  EXPECT_EQ(as_text(entries[1].second), "<x>");

  // A page's own hashes come before the global ones, and a page without its own gets the global
  // ones alone.
  EXPECT_TRUE(f.table.csp_hashes("/index.html").empty());
  f.table.global_csp_hashes = {"'sha256-g1'", "'sha256-g2'"};
  f.table.page_csp_hashes["/x.html"] = {"'sha256-p'"};
  EXPECT_EQ(f.table.csp_hashes("/x.html"), (std::vector<std::string>{"'sha256-p'", "'sha256-g1'", "'sha256-g2'"}));
  EXPECT_EQ(f.table.csp_hashes("/index.html"), (std::vector<std::string>{"'sha256-g1'", "'sha256-g2'"}));
}

// The two long numbers mark the 64-bit limit: 18446744073709551615 is accepted, and one more is
// refused instead of wrapping to 0. Leading zeros are refused in "1.2.3-01" but allowed in build
// text such as "1.007".
TEST(SemVer, Parse) {
  const struct {
    const char* text;
    bool ok;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  } rows[] = {
      {"1.1.0", true, 1, 1, 0, "", ""},
      {"0.0.0", true, 0, 0, 0, "", ""},
      {"10.20.30", true, 10, 20, 30, "", ""},
      {"1.0.0-alpha.1", true, 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7", true, 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x-y-z.--", true, 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0+20130313144700", true, 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", true, 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0+build-1.007", true, 1, 0, 0, "", "build-1.007"},
      {"1.0.0-rc+b-2", true, 1, 0, 0, "rc", "b-2"},
      {"18446744073709551615.0.0", true, 18446744073709551615ull, 0, 0, "", ""},
      {"", false, 0, 0, 0, "", ""},
      {"1", false, 0, 0, 0, "", ""},
      {"1.2", false, 0, 0, 0, "", ""},
      {"1.2.3.4", false, 0, 0, 0, "", ""},
      {"01.2.3", false, 0, 0, 0, "", ""},
      {"1.2.03", false, 0, 0, 0, "", ""},
      {"1.2.-3", false, 0, 0, 0, "", ""},
      {"1.2.+3", false, 0, 0, 0, "", ""},
      {"v1.2.3", false, 0, 0, 0, "", ""},
      {" 1.2.3", false, 0, 0, 0, "", ""},
      {"1.2.3 ", false, 0, 0, 0, "", ""},
      {"1..3", false, 0, 0, 0, "", ""},
      {"18446744073709551616.0.0", false, 0, 0, 0, "", ""},
      {"1.2.3-", false, 0, 0, 0, "", ""},
      {"1.2.3+", false, 0, 0, 0, "", ""},
      {"1.2.3-a..b", false, 0, 0, 0, "", ""},
      {"1.2.3-01", false, 0, 0, 0, "", ""},
      {"1.2.3-a_b", false, 0, 0, 0, "", ""},
      {"1.2.3+a+b", false, 0, 0, 0, "", ""},
  };
  for (const auto& row : rows) {
    const auto v = SemVer::parse(row.text);
    ASSERT_EQ(v.has_value(), row.ok) << row.text;
    // Refused rows stop here, so the zeros and empty strings in them are only filler.
    if (!v) continue;
    EXPECT_EQ(v->major, row.major) << row.text;
    EXPECT_EQ(v->minor, row.minor) << row.text;
    EXPECT_EQ(v->patch, row.patch) << row.text;
    EXPECT_EQ(v->pre_release, row.pre) << row.text;
    EXPECT_EQ(v->build, row.build) << row.text;
  }
}

}  // namespace
}  // namespace shellkit
