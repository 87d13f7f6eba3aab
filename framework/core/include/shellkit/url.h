#pragma once
// WHATWG URL parsing and serialisation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shellkit/result.h"

namespace shellkit {

class Url {
 public:
  // Parses `input` (UTF-8) as an absolute URL, or relative to `base` when one is given.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  std::string href() const;        // the serialised URL
  std::string origin() const;      // "null" for opaque origins
  const std::string& scheme() const { return m_scheme; }  // without ':'
  const std::string& username() const { return m_username; }
  const std::string& password() const { return m_password; }
  // The host as serialised (ASCII domain, dotted IPv4, bracketed IPv6, opaque host).
  const std::optional<std::string>& host() const { return m_host; }
  const std::optional<std::uint16_t>& port() const { return m_port; }  // absent when default
  std::string pathname() const;
  const std::optional<std::string>& query() const { return m_query; }        // without '?'
  const std::optional<std::string>& fragment() const { return m_fragment; }  // without '#'
  bool has_opaque_path() const { return m_opaque_path; }
  bool is_special() const;

 private:
  friend class UrlParser;
  std::string m_scheme;
  std::string m_username;
  std::string m_password;
  std::optional<std::string> m_host;
  std::optional<std::uint16_t> m_port;
  bool m_opaque_path = false;
  std::string m_opaque;                  // the opaque path, when m_opaque_path
  std::vector<std::string> m_path;       // path segments otherwise
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
};

// "ftp", "file", "http", "https", "ws" and "wss".
bool is_special_scheme(std::string_view scheme);
// The default port of a special scheme; absent for "file" and every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Canonical forms of single URL components, as the URL parser writes them into
// "https://dummy.invalid/". URL patterns use them to bring the fixed text of a pattern
// into the form that parsed URLs have, so both compare byte for byte.
namespace url_canon {
Result<std::string> protocol(std::string_view value);
std::string username(std::string_view value);
std::string password(std::string_view value);
Result<std::string> hostname(std::string_view value);
Result<std::string> ipv6_hostname(std::string_view value);
Result<std::string> port(std::string_view value, std::string_view scheme = {});
std::string pathname(std::string_view value);
std::string opaque_pathname(std::string_view value);
std::string search(std::string_view value);
std::string hash(std::string_view value);
}  // namespace url_canon

}  // namespace shellkit
