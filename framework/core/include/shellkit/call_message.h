#pragma once
// One page call as the page API sends it: a single text whose small header the bridge reads
// before it looks at the arguments, so a call without the key, or one the permission tables
// refuse, costs no parsing of its arguments.
//
//   KEY SP CALLBACK SP KIND SP COMMAND LF ARGUMENTS
//
// KEY      the invoke key (no space in it)
// CALLBACK the page's number of the call, decimal, at most 16 digits
// KIND     "j": ARGUMENTS is JSON text (empty means an object without members)
//          "b": ARGUMENTS is the standard base64 text of raw bytes
// COMMAND  the command name as a JSON string literal: it holds no line feed, and every
//          character of the name (NUL included) survives
// ARGUMENTS everything after the first line feed, untouched
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shellkit {

struct CallHeader {
  enum class Kind { Json, Bytes };

  std::string_view key;
  std::uint64_t callback = 0;
  Kind kind = Kind::Json;
  std::string command;
  std::string_view arguments;  // a view into the message
};

// The header of a call message; nothing when the text is not one. Reads only the header.
std::optional<CallHeader> read_call_header(std::string_view message);

// The invoke key alone, for the check made before anything else is read.
std::string_view call_key(std::string_view message);

}  // namespace shellkit
