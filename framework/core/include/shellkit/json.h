#pragma once
#include <nlohmann/json.hpp>

namespace shellkit {
using Json = nlohmann::json;
}
