#pragma once
// One large string argument read straight from a call's arguments text, without a JSON tree
// around it: a download piece is megabytes of base64, and building a tree copies it
// character by character.
#include <optional>
#include <string_view>

namespace shellkit {

// The characters of the string member `key` of a JSON object text, as they stand between
// the quotes, when the whole text is an object that the JSON reader would take and that
// member is a plain string. Only the simple form is read here: ASCII text without any
// backslash escape, nesting at most a few levels deep, the member present once. Anything
// else gives nullopt and is left to the JSON reader, whose answer and errors are then the
// call's; so the two ways never disagree.
std::optional<std::string_view> plain_string_member(std::string_view object_text, std::string_view key);

}  // namespace shellkit
