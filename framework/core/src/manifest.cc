/*
 * Serves Brotli-packed assets by path and parses semantic version numbers. Assets stay packed in
 * the table and are unpacked afresh on each request, so callers get their own copy of the bytes.
 * The version parser peels the text from the right, build part first, then pre-release, and reads
 * the three numbers from what is left.
 */
#include "shellkit/manifest.h"

#include <brotli/decode.h>

#include <array>
#include <charconv>
#include <limits>

namespace shellkit {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// All of the input is handed over at once, so a decoder that asks for more means failure, and the
// partial output is dropped with it.
std::optional<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> packed) {
  DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16 * 1024> chunk{};
  std::size_t available_in = packed.size();
  const std::uint8_t* next_in = packed.data();
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    // The decoder has moved `next_out` past the last byte it wrote, so a partly filled chunk adds
    // only its written part.
    out.insert(out.end(), chunk.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Continues the outer loop, which offers the emptied chunk again; the input position
        // carries over in `next_in` and `available_in`.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: the stream is cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
    return std::nullopt;
  }
}

// A SemVer number part: decimal digits without a leading zero, fitting 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // "0" passes, while "" and "01" do not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first non-digit without an error, so "1x" is caught by the end
  // check; a value above 64 bits is caught by the error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; in a pre-release a purely numeric
// identifier may not have a leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Catches "a..b" and also "a.", where the last part starts at the very end of the text.
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    // As a pre-release, "01" is refused but "0" and "01a" pass; build parts are called with the
    // flag off, so "001" is fine there.
    if (numeric_without_leading_zero && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Nothing comes back both for an unknown path and for data that does not unpack.
std::optional<std::vector<std::uint8_t>> AssetTable::get(const std::string& path) const {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return unpack(it->second);
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> AssetTable::entries() const {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  out.reserve(files.size());
  for (const auto& [path, packed] : files) {
    // A file that fails to unpack is left out, so the result can be shorter than the table.
    if (auto bytes = unpack(packed)) out.emplace_back(path, std::move(*bytes));
  }
  return out;
}

std::vector<std::string> AssetTable::csp_hashes(const std::string& path) const {
  std::vector<std::string> out;
  // Page hashes come first, then the global ones, which a path without hashes of its own still
  // gets.
  if (auto it = page_csp_hashes.find(path); it != page_csp_hashes.end()) out = it->second;
  out.insert(out.end(), global_csp_hashes.begin(), global_csp_hashes.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> AssetTable::resolve(std::string path) const {
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  // "docs" tries "/docs", "/docs.html", "/docs/index.html" and finally "/index.html". The first
  // name present in the table decides: if its data does not unpack, later candidates are not
  // tried.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (files.contains(candidate)) return get(candidate);
  }
  return std::nullopt;
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  // The '+' has to be handled before the '-', because a build part may contain dashes: "1.2.3+a-b"
  // has build "a-b" and no pre-release. Both parts may also contain dots, so they are cut off
  // before the dots between the numbers are searched.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    version.pre_release = std::string(pre);
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, first));
  auto minor = parse_number(text.substr(first + 1, second - first - 1));
  auto patch = parse_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace shellkit
