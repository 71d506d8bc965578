// Addresses, links and routes over rtnetlink, in the process: nothing is spawned, so the
// capability that lets the process make the adapter (CAP_NET_ADMIN) also covers its address and
// routes. Building a request and reading its acknowledgement are pure; `Rtnl` sends them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace varkel::platform::rtnl {

using Message = std::vector<uint8_t>;

// An IPv4 or IPv6 network: family AF_INET or AF_INET6, the address bytes (4 or 16 used) and the
// prefix length.
struct Prefix {
  int family = 0;
  std::array<uint8_t, 16> addr{};
  int len = 0;

  std::size_t addrSize() const;
  std::string text() const;  // "0.0.0.0/1", "fd0a:6fde::1/64"
};

// "a.b.c.d/n" or "x:y::z/n"; without "/n" a host (/32 or /128). Nothing for anything else.
std::optional<Prefix> parsePrefix(const std::string& text);

// RTM_NEWADDR, create or replace: the address p on interface ifindex; noDad skips IPv6 duplicate
// address detection so the address can be bound at once.
Message addAddress(uint32_t seq, int ifindex, const Prefix& p, bool noDad);
// RTM_NEWLINK: the interface's MTU, and the interface up.
Message setLinkUp(uint32_t seq, int ifindex, uint32_t mtu);
// RTM_NEWROUTE (create, never replace) and RTM_DELROUTE of a route to dst through the interface
// alone (no gateway) in the main table with the given metric.
Message addRoute(uint32_t seq, int ifindex, const Prefix& dst, uint32_t metric);
Message delRoute(uint32_t seq, int ifindex, const Prefix& dst, uint32_t metric);

// The acknowledgement of request seq among the messages of one reply: 0 for success, the
// negative errno of a refusal, or nothing when the reply holds no acknowledgement of seq.
std::optional<int> ackOf(std::span<const uint8_t> reply, uint32_t seq);

// One rtnetlink socket; each request waits for its acknowledgement (bounded by a receive time-out).
class Rtnl {
 public:
  Rtnl();
  ~Rtnl();
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;

  // Why the socket could not be opened (empty when it is open).
  const Error& openError() const { return openError_; }
  uint32_t nextSeq() { return ++seq_; }
  // Sends m (whose sequence number is seq) and returns the kernel's refusal as an error
  // ("file exists", "operation not permitted"...).
  Error request(const Message& m, uint32_t seq);

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
  Error openError_;
};

}  // namespace varkel::platform::rtnl
