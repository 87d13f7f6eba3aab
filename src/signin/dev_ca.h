#pragma once
// The certificate a local build trusts for its stand-in platform. Only a build configured
// with VARLO_DEV_CA has these functions (and VARLO_HAS_DEV_CA); a default build has
// neither the certificate nor any code that trusts it.
#include <optional>
#include <string>
#include <vector>

#if VARLO_HAS_DEV_CA
namespace varlo {

std::optional<std::string> dev_ca_pem();
std::vector<std::string> dev_ca_hosts();

}  // namespace varlo
#endif
