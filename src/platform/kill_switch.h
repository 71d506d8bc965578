// The kill switch: a firewall table of our own that, while it is in place, lets nothing leave the
// machine but the client's own sockets, loopback, the adapter, DHCP/NDP and (when allowed) the
// LAN. The Linux side lives in platform/linux/kill_switch.cpp.
//
// The client's own connections (to the node, the bridge, the broker, the account backend, its
// resolver's upstreams) are recognised by a firewall mark that markSocket puts on their sockets
// before they connect; every other outgoing or forwarded packet is rejected (a TCP reset for TCP,
// an ICMP "administratively prohibited" otherwise, so programs fail at once rather than wait for a
// time-out), unless it goes
//   - over loopback or out of the adapter (global mode's own path into the tunnel),
//   - as a reply of a connection this machine accepted (inbound connections are taken only from
//     loopback, the adapter and, with allowLan, the LAN, so replies reach nobody else),
//   - as DHCP (UDP 68 to 67), DHCPv6 (546 to 547) or NDP/MLD, without which the machine would lose
//     its own address while the switch is on,
//   - with allowLan, to the LAN: 10/8, 172.16/12, 192.168/16, 169.254/16, 224.0.0.0/24 and the
//     broadcast address; fc00::/7, fe80::/10 and ff02::/16.
// New inbound connections from anywhere else are dropped (silently: a reject would itself be a
// packet leaving the machine).
//
// The table is applied as one transaction that replaces an earlier one whole, so there is never a
// moment without it nor a second copy of its rules. It belongs to the system, not to this process:
// it stays when the client crashes or is killed, keeping the machine closed until the next start
// removes or re-applies it or the user switches it off. A normal quit calls removeKillSwitch.
//
// All of these are blocking netlink exchanges of a few milliseconds: call them from the blocking
// pool. They need CAP_NET_ADMIN (or root), as markSocket does.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace varkel::platform {

// The mark of the client's own sockets unless the configuration names another; any value but 0
// (the mark of every unmarked socket) works, as long as nothing else on the machine uses it.
inline constexpr uint32_t kDefaultFirewallMark = 0x7661726b;
// The nftables table (family inet) the switch owns; nothing else of ours goes into it.
inline constexpr const char* kKillSwitchTable = "varkel";

struct KillSwitchRules {
  std::string tunName;                   // the adapter whose traffic may leave (may not exist yet)
  bool allowLan = false;                 // the LAN ranges are reachable in both directions
  uint32_t mark = kDefaultFirewallMark;  // the mark markSocket sets on the client's sockets
};

// Puts the table in place, replacing an earlier one atomically. Errors (nothing changed then):
// "kill switch: firewall mark must not be 0", "kill switch: bad adapter name %q" (letters,
// digits and ._- only, at most 15), "kill switch: libnftables could not start",
// "kill switch: apply firewall table: <nftables' error>", and "kill switch: apply firewall
// table: operation not permitted (admin rights required)" without CAP_NET_ADMIN.
Error applyKillSwitch(const KillSwitchRules& rules);

// Removes the table; no error when there is none. Errors as applyKillSwitch's, with
// "remove firewall table".
Error removeKillSwitch();

// True when the table is in place (false also when the firewall cannot be read at all).
bool killSwitchPresent();

// Sets the firewall mark (SO_MARK) on a socket, before it connects or sends. Errors:
// "mark socket: <system error>", with " (admin rights required)" for a missing CAP_NET_ADMIN.
Error markSocket(int fd, uint32_t mark);

}  // namespace varkel::platform
