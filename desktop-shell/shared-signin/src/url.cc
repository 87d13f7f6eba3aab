#include "url.h"

#include <shellkit/text.h>
#include <shellkit/url.h>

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

namespace {

// Any https origin serves: a relative reference that keeps the host of one keeps it for
// every other.
constexpr std::string_view kCheckOrigin = "https://platform.invalid";

// Whether a path, resolved against an https origin, stays on that origin.
bool stays_on_origin(const std::string& path) {
  static const auto origin = shellkit::Url::parse(kCheckOrigin);
  if (!origin) return false;
  const auto resolved = shellkit::Url::parse(path, &*origin);
  return resolved && resolved->origin() == origin->origin();
}

}  // namespace

std::string next_path(std::string_view address) {
  std::string_view rest = shellkit::trim_unicode(address);
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
  }
  std::string_view tail = "/";
  std::string_view lead;
  const auto cut = rest.find_first_of("/?#");
  if (cut != std::string_view::npos) {
    tail = rest.substr(cut);
    if (rest[cut] != '/') lead = "/";
  }
  // URL parsers drop tabs and line breaks anywhere and read a backslash as '/' in an
  // https address, so "/\evil.example" or "/<tab>/evil.example" would name another host.
  std::string path(lead);
  for (const char c : tail) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '\\') {
      path += "%5C";
    } else {
      path += c;
    }
  }
  // A leading "//" would make the platform read the rest as another host.
  std::size_t drop = 0;
  while (path.size() - drop > 1 && path.compare(drop, 2, "//") == 0) ++drop;
  path.erase(0, drop);
  if (path.empty() || !stays_on_origin(path)) return "/";
  return path;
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
