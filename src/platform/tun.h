// The platform side of global mode: the virtual adapter, its address, the half-default routes and
// the adapter's DNS server, finding the physical interface, and the reverse-path filter setting
// that would otherwise drop replies to sockets bound to the physical interface.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace varkel::platform {

inline constexpr const char* kTunName = "Varkel";
inline constexpr int kTunMTU = 1400;
inline constexpr const char* kTunAddr = "10.111.222.1";
inline constexpr const char* kTunDNS = "10.111.222.53";
// The adapter's unique-local IPv6 address and network.
inline constexpr const char* kTunAddr6 = "fd0a:6fde::1/64";

// Bytes of the virtio-net header in front of every packet read from or written to the device.
inline constexpr std::size_t kTunVnetHeader = 10;

// An open packet device: read and write one IP packet per call, each behind a header of
// `header` bytes (see tun/packet.h's VnetHeader). With `offload`, TCP packets may arrive as
// segments larger than the MTU with their transport checksum left partial.
struct TunDevice {
  int fd = -1;
  std::string name;  // as the system reports it
  std::size_t header = 0;
  bool offload = false;
};

// Creates the adapter (non-persistent: it disappears with the descriptor). Errors read
// "create Varkel adapter (admin rights required): %w".
Result<TunDevice> createTunDevice();

// Gives the adapter its addresses (10.111.222.1/24, and fd0a:6fde::1/64 where the system has
// IPv6) and MTU and brings it up. On failure the commands' output is in `output`. IPv6 is
// optional: when its address cannot be set, why is in `v6Failure` and the adapter carries IPv4
// alone.
Error setupTunAddress(const std::string& name, std::string& output, std::string& v6Failure);

// What activation changed, so that deactivation undoes exactly that.
struct TunActivation {
  bool resolved = false;        // the adapter's DNS server was set through systemd-resolved
  bool v6Routes = false;        // the two IPv6 half-default routes were added
  std::string rpIface;          // the physical interface whose rp_filter was changed
  int rpBefore = -1;            // its value before
};

// The DNS server of the adapter (where systemd-resolved is the resolver) and the two half-default
// routes through the adapter (0.0.0.0/1 and 128.0.0.0/1; with v6 also ::/1 and 8000::/1);
// relaxes strict reverse-path filtering on physIface. On failure `output` holds the failing
// command's output and whatever was done is undone.
Error activateTunRoutes(const std::string& name, const std::string& physIface, bool v6, TunActivation& done,
                        std::string& output);
// Removes the routes (naming the adapter, so no other interface's routes are touched), reverts
// the adapter's DNS settings and restores rp_filter. Failures are ignored.
void deactivateTunRoutes(const std::string& name, const TunActivation& done);

struct PhysicalInterface {
  std::string name;
  std::string ip;  // IPv4 text
};
// The interface of the IPv4 default route with its first usable address; failing that, the first
// interface that is up, not loopback, not named like the adapter, with a usable IPv4 address.
// Error: "no usable physical IPv4 address found".
Result<PhysicalInterface> detectPhysicalInterface();

// The IPv4 name servers that can be asked through the physical interface (read before the routes
// go up): those of resolvConf other than loopback; when it lists only a local stub, the upstream
// servers systemd-resolved writes to resolvedConf.
std::vector<std::string> systemNameServers(const std::string& resolvConf = "/etc/resolv.conf",
                                           const std::string& resolvedConf = "/run/systemd/resolve/resolv.conf");

// rp_filter of an interface (0, 1 or 2), or nothing when it cannot be read.
std::optional<int> readRpFilter(const std::string& iface);

}  // namespace varkel::platform
