#include "dev_ca.h"

namespace varlo {

std::optional<std::string> dev_ca_pem() { return std::nullopt; }
std::vector<std::string> dev_ca_hosts() { return {}; }

}  // namespace varlo
