#pragma once
// The framework's JavaScript interface bundle, put into every page when the global API
// is on. The text holds a placeholder for the per-process invoke key, which the
// framework writes in when it starts.
#include <string_view>

namespace shellkit {

std::string_view api_bundle_template();
inline constexpr std::string_view kInvokeKeyPlaceholder = "__SHELLKIT_INVOKE_KEY__";

}  // namespace shellkit
