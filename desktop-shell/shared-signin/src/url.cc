#include "url.h"

#include "text_util.h"

namespace varlo::signin {

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string next_path(std::string_view address) {
  std::string_view rest = trim_white_space(address);
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
  }
  std::string path;
  const auto cut = rest.find_first_of("/?#");
  if (cut == std::string_view::npos) {
    path = "/";
  } else if (rest[cut] == '/') {
    path = std::string(rest.substr(cut));
  } else {
    path = "/" + std::string(rest.substr(cut));
  }
  // A leading "//" would make the platform read the rest as another host.
  std::size_t drop = 0;
  while (path.size() - drop > 1 && path.compare(drop, 2, "//") == 0) ++drop;
  return path.substr(drop);
}

std::string session_url(std::string_view base_url, std::string_view ticket, std::string_view next) {
  std::string url(base_url);
  url += "/api/sso/session?ticket=";
  url += percent_encode_component(ticket);
  url += "&next=";
  url += percent_encode_component(next);
  return url;
}

}  // namespace varlo::signin
