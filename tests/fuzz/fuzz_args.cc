// The command argument readers over every body a page can send: the text is read as the
// bridge reads a call's JSON arguments, or taken as a raw bytes payload when it is no JSON.
// Each reader either answers or gives the framework's argument error, and a text argument
// read in place from the call's text answers exactly what the JSON tree answers.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "shellkit/args.h"

namespace {

constexpr std::string_view kCommand = "fuzz_command";

template <class T>
void check_error(const shellkit::Result<T>& result) {
  if (!result) fuzz::check(result.error().starts_with("invalid args `"), "a reader fails with the argument error");
}

void read_all(shellkit::Body& body, std::string_view key) {
  check_error(shellkit::read_text(body, kCommand, key));
  check_error(shellkit::read_optional_text(body, kCommand, key));
  check_error(shellkit::read_optional_number(body, kCommand, key));
  auto count = shellkit::read_optional_count(body, kCommand, key);
  check_error(count);
  auto rate = shellkit::read_rate(body, kCommand, key);
  check_error(rate);
  // Taking the text moves it out, so it goes last.
  check_error(shellkit::take_text(body, kCommand, key));
}

// What the bridge's road through a JSON tree answers for this call text.
std::string tree_answer(std::string_view input, std::string_view key) {
  shellkit::Json tree = input.empty() ? shellkit::Json::object() : shellkit::Json::parse(input, nullptr, false);
  if (tree.is_discarded()) return "error: " + shellkit::not_json_error(kCommand);
  auto text = shellkit::read_text(shellkit::Body(std::move(tree)), kCommand, key);
  return text ? "text: " + *text : "error: " + text.error();
}

void check_in_place(std::string_view input, std::string_view key) {
  shellkit::Body untouched = shellkit::Json::object();
  auto read = shellkit::read_text_argument(untouched, input, kCommand, key);
  const std::string got = read ? "text: " + std::string(read->text()) : "error: " + read.error();
  fuzz::check(got == tree_answer(input, key), "a text argument read in place is the one in the JSON tree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  shellkit::Json json = shellkit::Json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
  shellkit::Body body;
  if (json.is_discarded()) {
    body = shellkit::Bytes(data, data + size);
  } else {
    body = std::move(json);
  }
  std::vector<std::string> keys = {"text", "rate", "size", ""};
  if (const auto* object = std::get_if<shellkit::Json>(&body); object && object->is_object()) {
    for (const auto& item : object->items()) keys.push_back(item.key());
  }
  for (const auto& key : keys) check_in_place(input, key);
  for (const auto& key : keys) read_all(body, key);
  return 0;
}
