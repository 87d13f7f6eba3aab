#pragma once
// The browser hand-off address that signs the main window's web view in from a ticket.
#include <string>
#include <string_view>

namespace varlo::signin {

// Keeps ASCII letters, digits and - . _ ~; every other byte becomes %XX (upper-case hex).
std::string percent_encode_component(std::string_view text);

// The path (with query and fragment) of an address, always starting with a single '/'.
std::string next_path(std::string_view address);

// base_url + "/api/sso/session?ticket=" + encoded ticket + "&next=" + encoded next.
std::string session_url(std::string_view base_url, std::string_view ticket, std::string_view next);

}  // namespace varlo::signin
