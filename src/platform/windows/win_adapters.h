// The system's network adapters as GetAdaptersAddresses lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace varkel::platform::win {

struct Adapter {
  std::string name;          // the friendly name ("Ethernet", "Varkel")
  uint32_t ifIndex = 0;      // IPv4 interface index
  uint32_t ipv6IfIndex = 0;  // IPv6 interface index
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses;    // unicast IPv4 and IPv6 texts
  std::vector<std::string> gateways;     // IPv4 gateways
  std::vector<std::string> nameServers;  // IPv4 DNS servers
};

Result<std::vector<Adapter>> listAdapters();

}  // namespace varkel::platform::win
