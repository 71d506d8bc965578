// The platform side of global mode: the virtual adapter, its address, the half-default routes, the
// name servers' host routes and the adapter's DNS server, finding the physical interface, and the
// reverse-path filter setting that would otherwise drop replies to sockets bound to the physical
// interface.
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
// IPv6) and MTU and brings it up. On failure `output` names the step that failed. IPv6 is
// optional: when its address cannot be set, why is in `v6Failure` and the adapter carries IPv4
// alone.
Error setupTunAddress(const std::string& name, std::string& output, std::string& v6Failure);

// What activation changed, so that deactivation undoes exactly that.
struct TunActivation {
  int ifindex = 0;                      // the adapter's interface index
  bool resolved = false;                // the adapter's DNS server was set through systemd-resolved
  bool v6Routes = false;                // the two IPv6 half-default routes were added
  std::vector<std::string> hostRoutes;  // the name servers' host routes through the adapter
  std::string rpIface;                  // the physical interface whose rp_filter was changed
  int rpBefore = -1;                    // its value before
  std::string recordPath;               // the record of these changes, removed once they are undone
};

// The DNS server of the adapter (where systemd-resolved is the resolver), the two half-default
// routes through the adapter (0.0.0.0/1 and 128.0.0.0/1; with v6 also ::/1 and 8000::/1) and a
// host route through it for each name server of /etc/resolv.conf (IPv6 ones with v6); relaxes
// strict reverse-path filtering on physIface. The name-server routes and rp_filter's value before
// are written to recordPath (when not empty) before they change; a record left there by a killed
// run is undone first. On failure `output` names the step that failed and whatever was done is
// undone.
Error activateTunRoutes(const std::string& name, const std::string& physIface, bool v6, const std::string& recordPath,
                        TunActivation& done, std::string& output);
// Removes the routes (naming the adapter, so no other interface's routes are touched), reverts
// the adapter's DNS settings, restores rp_filter and removes the record. Failures are ignored.
void deactivateTunRoutes(const std::string& name, const TunActivation& done);
// Undoes what the record at recordPath names (a run killed while global mode was active) and
// removes it; a missing record does nothing. A value that cannot be written yet (no right to)
// stays recorded.
void restoreTunRecord(const std::string& recordPath);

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
