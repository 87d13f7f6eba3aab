#include "shellkit/args.h"

#include "shellkit/args_text.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace shellkit {
namespace {

// How a wrong value is named in a reason: the kind of JSON value with the value itself
// for scalars, so the page author sees what was actually sent.
std::string describe(const Json& value) {
  const auto dump = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + dump(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + dump(value) + "`";
    case Json::value_t::string:
      return "string " + dump(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unreadable value";
}

std::string type_reason(const Json& given, std::string_view expected) {
  return "invalid type: " + describe(given) + ", expected " + std::string(expected);
}

Error arg_error(std::string_view key, std::string_view command, std::string_view reason) {
  return make_error(invalid_args_error(key, command, reason));
}

// The member named `key`, or null when the body has none. A bytes body cannot carry named
// arguments at all, which is its own error.
Result<const Json*> member(const Body& body, std::string_view command, std::string_view key) {
  if (std::holds_alternative<Bytes>(body)) {
    return arg_error(key, command,
                     "command " + std::string(command) + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload");
  }
  const Json& object = std::get<Json>(body);
  if (!object.is_object()) return static_cast<const Json*>(nullptr);
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

// Rounds to the nearest float the way IEEE conversion does, without the undefined
// behaviour of casting a double beyond the float range.
float nearest_float(double value) {
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    // Half an ulp above FLT_MAX rounds (ties to even) to infinity; less rounds to FLT_MAX.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    const float magnitude = std::fabs(value) >= limit ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return value < 0 ? -magnitude : magnitude;
  }
  return static_cast<float>(value);
}

}  // namespace

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

Result<std::string> read_text(const Body& body, std::string_view command, std::string_view key) {
  auto found = member(body, command, key);
  if (!found) return std::move(found).take_error();
  const Json* value = *found;
  if (!value) {
    return arg_error(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
  }
  if (!value->is_string()) return arg_error(key, command, type_reason(*value, "a string"));
  return value->get<std::string>();
}

Result<std::string> take_text(Body& body, std::string_view command, std::string_view key) {
  if (auto* object = std::get_if<Json>(&body); object && object->is_object()) {
    auto it = object->find(key);
    if (it != object->end() && it->is_string()) return std::move(it->get_ref<std::string&>());
  }
  return read_text(body, command, key);
}

Result<std::optional<std::string>> read_optional_text(const Body& body, std::string_view command,
                                                      std::string_view key) {
  auto found = member(body, command, key);
  if (!found) return std::move(found).take_error();
  const Json* value = *found;
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return arg_error(key, command, type_reason(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<double>> read_optional_number(const Body& body, std::string_view command,
                                                   std::string_view key) {
  auto found = member(body, command, key);
  if (!found) return std::move(found).take_error();
  const Json* value = *found;
  if (!value) return std::optional<double>();
  if (!value->is_number()) return arg_error(key, command, type_reason(*value, "f64"));
  return std::optional<double>(value->get<double>());
}

Result<std::optional<std::uint64_t>> read_optional_count(const Body& body, std::string_view command,
                                                         std::string_view key) {
  auto found = member(body, command, key);
  if (!found) return std::move(found).take_error();
  const Json* value = *found;
  if (!value) return std::optional<std::uint64_t>();
  // The JSON reader keeps a number written with a fraction or an exponent, and one too
  // large for 64 bits, as a float: none of those is a count.
  if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number < 0) return arg_error(key, command, "invalid value: " + describe(*value) + ", expected u64");
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
  }
  return arg_error(key, command, type_reason(*value, "u64"));
}

Result<float> read_rate(const Body& body, std::string_view command, std::string_view key) {
  auto found = member(body, command, key);
  if (!found) return std::move(found).take_error();
  const Json* value = *found;
  if (!value) return 1.0f;
  if (!value->is_number()) return arg_error(key, command, type_reason(*value, "f32"));
  return nearest_float(value->get<double>());
}

std::string not_json_error(std::string_view command) {
  return "invalid args for command `" + std::string(command) + "`: not JSON";
}

Result<TextArgument> read_text_argument(Body& body, std::string_view arguments_text, std::string_view command,
                                        std::string_view key) {
  if (arguments_text.empty()) {
    // No text: what the body holds is all there is (a tree, a bytes payload, or nothing).
    auto text = take_text(body, command, key);
    if (!text) return std::move(text).take_error();
    return TextArgument::owning(std::move(text).value());
  }
  if (auto plain = plain_string_member(arguments_text, key)) return TextArgument::viewing(*plain);
  Body parsed = Json::parse(arguments_text, nullptr, false);
  if (std::get<Json>(parsed).is_discarded()) return make_error(not_json_error(command));
  auto text = take_text(parsed, command, key);
  if (!text) return std::move(text).take_error();
  return TextArgument::owning(std::move(text).value());
}

}  // namespace shellkit
