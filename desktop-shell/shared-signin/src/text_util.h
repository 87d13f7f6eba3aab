#pragma once
// Small text helpers of the sign-in library. Kept here so the library stands on its own
// in every desktop shell that links it.
#include <string_view>

namespace varlo::signin {

bool is_valid_utf8(std::string_view text);

// Removes every Unicode White_Space character from both ends of UTF-8 text. Invalid
// sequences are not white space, so they stop the trimming like any other character.
std::string_view trim_white_space(std::string_view text);

}  // namespace varlo::signin
