#pragma once
// URL-pattern matching for constructor-string patterns such as "https://host" and
// "https://*.example.org". Unspecified path, query and fragment match anything.
//
// The text is read by the URL Pattern Standard's constructor-string rules and each component
// is compiled by its pattern-string rules (fixed text, `*` wildcards, `:name` groups,
// `{...}` groups and the `?`, `*` and `+` modifiers). Groups with a custom regular
// expression, such as "(\\d+)", are refused when the pattern is parsed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shellkit/result.h"
#include "shellkit/url.h"

namespace shellkit {

class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view constructor_string);
  bool matches(const Url& url) const;
  const std::string& source() const { return m_source; }

 private:
  // One component compiled to a small automaton over bytes, run without backtracking so a
  // long address cannot make matching slow.
  struct Instruction {
    enum class Op : std::uint8_t { Byte, AnyByte, AnyByteExcept, Split, Jump, Match };
    Op op = Op::Match;
    char byte = 0;
    std::uint32_t first = 0;   // Split: the preferred branch; Jump: the target
    std::uint32_t second = 0;  // Split: the other branch
  };
  struct Component {
    std::string pattern;  // the component's pattern text, e.g. "*" or "*.example.org"
    std::vector<Instruction> program;
    bool any = false;  // a lone "*": matches every text without running the program
    bool matches(std::string_view text) const;
  };

  std::string m_source;
  Component m_protocol, m_username, m_password, m_hostname, m_port, m_pathname, m_search, m_hash;
  friend class UrlPatternCompiler;
};

}  // namespace shellkit
