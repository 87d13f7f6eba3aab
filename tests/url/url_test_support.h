#pragma once
// Helpers shared by the URL tests: the web-platform-tests data files and the URL API's
// component getters (protocol, host, search, ... as a browser's URL object shows them).
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "shellkit/json.h"
#include "shellkit/url.h"

namespace url_test {

inline std::string testdata_path(const std::string& name) { return std::string(URL_TESTDATA_DIR) + "/" + name; }

// JavaScript strings may hold lone surrogates, which the data files use to test U+FFFD
// handling; a JSON reader rejects them. They become "\uFFFD", which is what a browser's
// URL parser sees for them too.
inline std::string replace_lone_surrogates(const std::string& text) {
  auto hex_at = [&](std::size_t i) -> std::optional<unsigned> {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      char c = text[k];
      unsigned digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return std::nullopt;
      value = value * 16 + digit;
    }
    return value;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {  // any other escape
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    auto unit = hex_at(i);
    if (!unit) {
      out.push_back(text[i++]);
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      auto low = hex_at(i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
      out += "\\uFFFD";
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      out += "\\uFFFD";
    } else {
      out.append(text, i, 6);
    }
    i += 6;
  }
  return out;
}

// The parsed file, or nothing when it cannot be read.
inline std::optional<shellkit::Json> load_testdata(const std::string& name) {
  std::ifstream file(testdata_path(name), std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return shellkit::Json::parse(replace_lone_surrogates(text.str()));
}

inline std::string protocol(const shellkit::Url& url) { return url.scheme() + ":"; }
inline std::string hostname(const shellkit::Url& url) { return url.host().value_or(""); }
inline std::string port(const shellkit::Url& url) { return url.port() ? std::to_string(*url.port()) : ""; }
inline std::string host(const shellkit::Url& url) {
  if (!url.host()) return "";
  return *url.host() + (url.port() ? ":" + port(url) : "");
}
inline std::string search(const shellkit::Url& url) {
  return url.query() && !url.query()->empty() ? "?" + *url.query() : "";
}
inline std::string hash(const shellkit::Url& url) {
  return url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : "";
}

// The components a browser's URL object shows, as JSON (the same shape the Node script prints).
inline shellkit::Json components(const shellkit::Url& url) {
  return {{"href", url.href()},         {"origin", url.origin()},     {"protocol", protocol(url)},
          {"username", url.username()}, {"password", url.password()}, {"host", host(url)},
          {"hostname", hostname(url)},  {"port", port(url)},          {"pathname", url.pathname()},
          {"search", search(url)},      {"hash", hash(url)}};
}

}  // namespace url_test
