// Build tool: compresses one file with Brotli and writes the bytes as a C++ array, so
// the program carries the page packed and the framework unpacks it on each get.
//
// usage: brotli_pack INPUT OUTPUT.cc SYMBOL
#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !is_identifier(argv[3])) {
    std::fprintf(stderr, "usage: brotli_pack INPUT OUTPUT.cc SYMBOL\n");
    return 2;
  }
  const std::string input = argv[1], output = argv[2], symbol = argv[3];

  std::vector<std::uint8_t> plain;
  if (!read_file(input, plain)) {
    std::fprintf(stderr, "brotli_pack: cannot read %s\n", input.c_str());
    return 1;
  }
  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(plain.size()));
  std::size_t packed_size = packed.size();
  if (packed.empty() || !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                               plain.size(), plain.data(), &packed_size, packed.data())) {
    std::fprintf(stderr, "brotli_pack: compressing %s failed\n", input.c_str());
    return 1;
  }
  packed.resize(packed_size);

  std::ostringstream cc;
  cc << "// Generated from " << file_name(input) << " by brotli_pack (" << plain.size() << " bytes unpacked);"
     << " do not edit.\n#include <cstdint>\n\n#include \"embedded.h\"\n\nnamespace varlo::embedded {\n\n"
     << "const std::uint8_t " << symbol << "[" << packed.size() << "] = {";
  char hex[8];
  for (std::size_t i = 0; i < packed.size(); ++i) {
    std::snprintf(hex, sizeof hex, "0x%02x,", packed[i]);
    cc << (i % 16 == 0 ? "\n    " : " ") << hex;
  }
  cc << "\n};\nconst std::size_t " << symbol << "_size = sizeof " << symbol << ";\n\n}  // namespace varlo::embedded\n";

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << cc.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "brotli_pack: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
