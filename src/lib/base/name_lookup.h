// Name lookups that leave through one interface. In global mode the system resolver's queries
// would follow the adapter's routes back into the client's own resolver, which needs the very
// connection being dialled: the client's own names are asked instead of the name servers that
// served the machine before the routes went up, over sockets bound to the physical interface.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/namespace.h"

namespace varkel::base {

struct BoundLookup {
  std::vector<asio::ip::address> servers;  // port 53 each
  std::string bindIP;                      // local address of every query socket
  // Called on each query socket after bind (pins it to the interface).
  std::function<Error(int fd)> control;
  // Per server and attempt; the caller's time-out bounds the whole lookup.
  std::chrono::steady_clock::duration attemptTimeout = std::chrono::seconds(2);
  uint16_t port = 53;
};

// Process-wide: while set, dials bound to a local address resolve names with this lookup
// instead of the system resolver; HTTP requests bound to an interface do too.
void setBoundLookup(std::shared_ptr<const BoundLookup> lookup);
std::shared_ptr<const BoundLookup> boundLookup();

// The IPv4 addresses of host, asked of each server in turn over UDP (over TCP when the answer is
// truncated), within timeout. Errors read "lookup HOST: no such host" (the name does not exist or
// has no address), "lookup HOST: server misbehaving" (every server failed or answered nonsense) or
// "lookup HOST: i/o timeout" (kind kTimeout).
Task<Result<std::vector<asio::ip::address>>> lookupBound(const BoundLookup& how, std::string host,
                                                         std::chrono::steady_clock::duration timeout);

// ---- wire form (exposed for tests and fuzzing) ------------------------------------------------

// A recursive A query for name with the given ID; nothing when name is not a valid DNS name
// (empty label, label over 63 bytes, name over 253 bytes).
std::optional<std::vector<uint8_t>> dnsQueryA(std::string_view name, uint16_t id);

struct DnsAnswerA {
  uint8_t rcode = 0;
  bool truncated = false;
  std::vector<asio::ip::address_v4> addrs;
};
// Reads a response to dnsQueryA(name, id): the A records of its answer section. Nothing when the
// message is not such a response (wrong ID, not a response, another question, cut short, a
// compression loop).
std::optional<DnsAnswerA> dnsParseA(std::span<const uint8_t> msg, uint16_t id, std::string_view name);

}  // namespace varkel::base
