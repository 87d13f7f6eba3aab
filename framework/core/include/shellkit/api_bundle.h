#pragma once
// The framework's JavaScript interface, put into the top frame of every page when the global
// API is on, in two halves. The bundle runs in the framework's own script world beside the
// message handler and holds the invoke key: its text has a placeholder for the per-process
// key, which the framework writes in when it starts. The page API runs in the page's world
// (window.__SHELLKIT__) and hands every call to the bundle as text.
#include <string_view>

namespace shellkit {

std::string_view api_bundle_template();
std::string_view page_api_script();
inline constexpr std::string_view kInvokeKeyPlaceholder = "__SHELLKIT_INVOKE_KEY__";

}  // namespace shellkit
