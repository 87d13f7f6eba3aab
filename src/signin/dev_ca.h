#pragma once
// The certificate a local build trusts for its stand-in platform. A default build trusts
// nothing extra: no certificate text is compiled in and the functions give nothing.
#include <optional>
#include <string>
#include <vector>

namespace varlo {

std::optional<std::string> dev_ca_pem();
std::vector<std::string> dev_ca_hosts();

}  // namespace varlo
