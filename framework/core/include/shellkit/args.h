#pragma once
// Typed readers of a command call's arguments. Every failure is the framework's
// argument error text: "invalid args `KEY` for command `CMD`: REASON".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shellkit/json.h"
#include "shellkit/result.h"

namespace shellkit {

using Bytes = std::vector<std::uint8_t>;

// A call's arguments: a JSON value (normally an object) or a raw bytes payload.
using Body = std::variant<Json, Bytes>;

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reason);

Result<std::string> read_text(const Body& body, std::string_view command, std::string_view key);
// The same as read_text, but moves the string out of the body, which the caller no longer
// needs: a download piece is megabytes of text.
Result<std::string> take_text(Body& body, std::string_view command, std::string_view key);
Result<std::optional<std::string>> read_optional_text(const Body& body, std::string_view command, std::string_view key);
Result<std::optional<double>> read_optional_number(const Body& body, std::string_view command, std::string_view key);
// A whole JSON number from 0 to 2^64-1, written without fraction or exponent.
Result<std::optional<std::uint64_t>> read_optional_count(const Body& body, std::string_view command, std::string_view key);
// Absent or null gives 1.0; any JSON number becomes its nearest 32-bit float.
Result<float> read_rate(const Body& body, std::string_view command, std::string_view key);

// The error of a call whose arguments text is not JSON.
std::string not_json_error(std::string_view command);

// A text argument: a view into the call's arguments text, or a string of its own.
class TextArgument {
 public:
  static TextArgument viewing(std::string_view text) {
    TextArgument argument;
    argument.m_view = text;
    return argument;
  }
  static TextArgument owning(std::string text) {
    TextArgument argument;
    argument.m_owned = std::move(text);
    argument.m_owns = true;
    return argument;
  }
  std::string_view text() const { return m_owns ? std::string_view(m_owned) : m_view; }

 private:
  std::string m_owned;
  std::string_view m_view;
  bool m_owns = false;
};

// A text argument read from the call's JSON arguments text (`arguments_text`, which must
// outlive the answer): a plain string member is handed out in place, without a JSON tree;
// anything else is read as read_text reads it, with its errors. Without a text, the body is
// read (take_text): its tree, or the bytes payload that carries no named arguments.
Result<TextArgument> read_text_argument(Body& body, std::string_view arguments_text, std::string_view command,
                                        std::string_view key);

}  // namespace shellkit
