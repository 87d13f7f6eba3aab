#pragma once
// Standard base64 (RFC 4648 alphabet) read back into bytes.
#include <string>
#include <string_view>

#include "shellkit/result.h"

namespace shellkit {

// The bytes of base64 text, or "bad base64". Blanks (tab, line feed, carriage return and
// space) are skipped, the first '=' ends the text, and a lone trailing sextet is dropped.
Result<std::string> decode_base64(std::string_view data);

}  // namespace shellkit
