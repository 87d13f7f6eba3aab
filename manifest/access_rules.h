#pragma once
// The permission tables: which window, on which page, may call which command.
#include <string>

#include "shellkit/acl.h"
#include "shellkit/result.h"

namespace varlo {

// The hosts of the three remote grants: "https://" + web_host, "https://" + second_host
// and "https://*." + domain.
struct RemoteHosts {
  std::string web_host;  // may carry a port, "localhost:8443"
  std::string second_host;
  std::string domain;
};

RemoteHosts build_remote_hosts();  // the hosts this build was configured with

// Fails only when a remote pattern does not parse.
shellkit::Result<shellkit::AccessRules> build_access_rules(const RemoteHosts& hosts);

}  // namespace varlo
