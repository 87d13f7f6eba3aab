#pragma once
#include <string_view>

namespace varlo::signin {

// True when one locale value or language tag ("fa_IR.UTF-8", "fa-IR") names Persian.
// Splitting a list such as LANGUAGE is the caller's work.
bool is_persian_language(std::string_view tag);

}  // namespace varlo::signin
