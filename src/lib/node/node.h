// Node transports: how a direct node (a NodeDescriptor) is dialled for one destination.
//
// The registry maps protocol names (exact, case-sensitive) to transports; it holds one entry,
// "vmess" → VMessTransport, and is only read. The bind address is one process-wide IP address
// (empty by default) that every later dial binds its local end to; it is swapped as a whole, so
// readers see the old or the new address, never a mix. Connections already open keep theirs.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "lib/protocol/protocol.h"
#include "lib/vmess/vmess.h"

namespace varkel::node {

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a connection through node to target (host:port). connectTimeout bounds only the TCP
  // connect to the node. node must stay valid until the returned task has finished.
  virtual Task<Result<ConnPtr>> Dial(std::chrono::steady_clock::duration connectTimeout,
                                     const protocol::NodeDescriptor& node, std::string target) const = 0;
  // The protocol the transport serves.
  virtual std::string Protocol() const = 0;
};

// VMess over raw TCP (vmess.h). Errors before the VMess ones:
//   "vmess transport: unsupported network %q (only raw tcp)"   Network other than "" or "tcp"
//   "vmess transport: node %q has no uuid"                     empty UUID (the node's ID quoted)
class VMessTransport final : public Transport {
 public:
  Task<Result<ConnPtr>> Dial(std::chrono::steady_clock::duration connectTimeout, const protocol::NodeDescriptor& node,
                             std::string target) const override;
  std::string Protocol() const override { return "vmess"; }

  // The VMess settings a dial through node uses: server "address:port" (IPv6 addresses in
  // brackets), the user id, the alter ID ("alterID", then "alterid" of Extra, numbers only,
  // truncated toward zero), the security (Extra "security" when it is text) and the current bind
  // address with its interface pinned.
  static Result<vmess::Client> clientFor(const protocol::NodeDescriptor& node);
};

// The transport registered for protocol, or
// "node: no transport registered for protocol %q (plug one in)". No case folding, no default.
// (`For` keeps the name callers know it by; it cannot be spelled in lower case in C++.)
Result<const Transport*> For(std::string_view protocol);

// Pins an outgoing socket (its descriptor) to the interface of its local address ip: binding the
// address alone does not keep a socket off routes that go through another interface. The
// platform provides it and the core installs it at start-up, so this library needs no platform
// code; until one is installed, dials bind to the address only.
using BindDeviceFn = std::function<Error(int fd, const std::string& ip)>;
// Installs (or, with an empty function, removes) it. Safe from any thread; dials already
// prepared keep the one they took.
void setBindDevice(BindDeviceFn fn);

// Sets (or, with nullopt, clears) the process-wide bind address. Safe from any thread.
void SetBindIP(std::optional<boost::asio::ip::address> ip);
// The current bind address, if any.
std::optional<boost::asio::ip::address> bindIP();

}  // namespace varkel::node
