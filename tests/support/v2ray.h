// v2ray (Debian's /usr/bin/v2ray, 4.x) as a test and benchmark peer: write a configuration, start
// it with -config, wait for its listening ports, stop it. Everything listens on loopback.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/json.h"
#include "tests/support/support.h"

namespace varkel::testing {

inline constexpr const char* kV2RayPath = "/usr/bin/v2ray";

// True when the v2ray program is installed.
bool v2ray_available();

// A VMess user of a server inbound.
struct V2RayUser {
  V2RayUser() {}
  std::string id;
  int alter_id = 0;
};

// A v2ray server: one VMess inbound per entry of ports (each with its users) on 127.0.0.1, a
// "freedom" outbound that resolves names through v2ray's own DNS (so hosts entries apply).
// hosts maps test names to loopback addresses.
json v2ray_vmess_server_config(const std::vector<std::pair<uint16_t, std::vector<V2RayUser>>>& inbounds,
                               const std::map<std::string, std::string>& hosts = {});

// A v2ray VMess node that reaches nothing beyond loopback: one VMess inbound on
// 127.0.0.1:port; each name in redirects (a full domain, matched exactly) goes to its own
// "freedom" outbound that dials the mapped 127.0.0.1:PORT whatever port the client named; other
// loopback IP destinations go out unchanged; every other destination, names included, goes to a
// "blackhole" outbound. Routing never resolves names, so no DNS query leaves the machine.
json v2ray_loopback_node_config(uint16_t port, const std::vector<V2RayUser>& users,
                                const std::map<std::string, std::string>& redirects);

// A v2ray client: a SOCKS5 inbound on 127.0.0.1:socks_port, a VMess outbound to server_port.
json v2ray_socks_client_config(uint16_t socks_port, const std::string& server_host, uint16_t server_port,
                               const std::string& uuid, int alter_id, const std::string& security);

class V2Ray {
 public:
  // Writes config into a fresh directory, starts v2ray and waits until every port in wait_ports
  // accepts connections. Throws with v2ray's output when it does not come up within 15 seconds.
  static std::unique_ptr<V2Ray> start(const json& config, const std::vector<uint16_t>& wait_ports,
                                      const std::map<std::string, std::string>& env = {});
  ~V2Ray();  // stops the process

  int pid() const { return pid_; }
  // Everything v2ray printed so far.
  std::string output() const { return proc_.output(); }
  // Stops v2ray (SIGTERM, then SIGKILL); returns its exit status.
  int stop();

 private:
  V2Ray() = default;
  TempDir dir_;
  Process proc_;
  int pid_ = -1;
};

}  // namespace varkel::testing
