#include "language.h"

#include <array>
#include <string>

#include "shellkit/text.h"

namespace varlo::signin {

bool is_persian_language(std::string_view tag) {
  const std::string_view trimmed = shellkit::trim_unicode(tag);
  if (trimmed.empty()) return false;
  const std::string_view prefix = trimmed.substr(0, trimmed.find_first_of("-.@_"));
  std::string lower(prefix);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // ISO 639-1 and -3 codes of Persian and of its Iranian and Dari varieties.
  static constexpr std::array<std::string_view, 5> kCodes = {"fa", "fas", "per", "pes", "prs"};
  for (std::string_view code : kCodes) {
    if (lower == code) return true;
  }
  return false;
}

}  // namespace varlo::signin
