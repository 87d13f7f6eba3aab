/*
 * Splits a call message into its header line, `key callback kind "command"`, and the arguments
 * that follow the first line feed. The header is checked strictly and any departure from the form
 * yields nothing, while the arguments are passed on without being looked at.
 */
#include "shellkit/call_message.h"

#include <cstring>

#include "shellkit/json.h"

namespace shellkit {
namespace {

// Sixteen decimal digits stay below 10^16, so the digit-by-digit sum below cannot overflow 64
// bits.
constexpr std::size_t kMaxCallbackDigits = 16;

// The next space-ended field of `rest`, taken off its front; nothing when there is no space.
std::optional<std::string_view> field(std::string_view& rest) {
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto value = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  return value;
}

}  // namespace

// Works without checking the rest of the header, so it can give a key for a message that
// `read_call_header` refuses. The result is empty when there is no space or the message starts
// with one.
std::string_view call_key(std::string_view message) {
  auto space = message.find(' ');
  return space == std::string_view::npos ? std::string_view() : message.substr(0, space);
}

std::optional<CallHeader> read_call_header(std::string_view message) {
  // The header ends at the first line feed; the command's JSON literal cannot hold one.
  const void* lf = std::memchr(message.data(), '\n', message.size());
  if (!lf) return std::nullopt;
  const auto header_size = static_cast<std::size_t>(static_cast<const char*>(lf) - message.data());
  std::string_view rest = message.substr(0, header_size);

  CallHeader header;
  // Each call shortens `rest`, so the order of these three is the order on the wire. What remains
  // is the command literal, which may itself contain spaces.
  auto key = field(rest);
  auto callback = field(rest);
  auto kind = field(rest);
  if (!key || key->empty() || !callback || !kind) return std::nullopt;
  header.key = *key;

  if (callback->empty() || callback->size() > kMaxCallbackDigits) return std::nullopt;
  for (char c : *callback) {
    if (c < '0' || c > '9') return std::nullopt;
    header.callback = header.callback * 10 + static_cast<std::uint64_t>(c - '0');
  }

  if (*kind == "j") header.kind = CallHeader::Kind::Json;
  else if (*kind == "b") header.kind = CallHeader::Kind::Bytes;
  else return std::nullopt;

  // The JSON reader would accept blanks around the literal; this test does not. The size check
  // keeps a lone quote from counting as both ends.
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
  Json name = Json::parse(rest.begin(), rest.end(), nullptr, false);
  if (name.is_discarded() || !name.is_string()) return std::nullopt;
  header.command = std::move(name.get_ref<std::string&>());

  // May be empty, and may hold further line feeds.
  header.arguments = message.substr(header_size + 1);
  return header;
}

}  // namespace shellkit
