// The relay behind a SOCKS5 UDP ASSOCIATE (RFC 1928 section 7).
//
// Once a client's ASSOCIATE request has been read, serveUdpAssociate binds a UDP socket on the
// address the client reached the proxy at, answers the request with that socket's address, and
// relays: every datagram from the client carries a SOCKS5 UDP header naming its destination, and
// goes out through an upstream opened for that destination (a direct UDP socket, or a VMess UDP
// session through the node: whatever the opener picks); every datagram an upstream receives goes
// back to the client under a header naming that destination.
//
// Only the associating client is served: the first datagram from the IP address of the control
// connection's peer fixes the client's address and port, and datagrams from anywhere else are
// dropped, as are fragments (FRAG other than 0) and datagrams whose header does not read. There
// is one upstream per destination, closed after it has been idle (no datagram either way) for the
// idle time-out, and at most maxUpstreams at once: a datagram for a new destination while the
// table is full is dropped (logged once per association). Everything ends when the control
// connection ends.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/vmess/vmess.h"

namespace varkel::traffic {

// One destination's UDP path. One send and one receive may run at the same time.
class UdpUpstream {
 public:
  virtual ~UdpUpstream() = default;
  // One datagram, whole.
  virtual Task<Error> send(std::span<const uint8_t> datagram) = 0;
  // The next datagram from the destination into buf: its size, or an error (which ends the
  // upstream). Must end when the awaiting coroutine is cancelled.
  virtual Task<Result<std::size_t>> receive(std::span<uint8_t> buf) = 0;
  virtual Task<Error> close() = 0;
};

// Opens the upstream for one destination: host is the header's host text (dotted IPv4, IPv6
// text, or a name), target is host:port. A failure drops the datagrams waiting for it; the next
// datagram for that destination tries again.
using UdpUpstreamOpener =
    std::function<Task<Result<std::unique_ptr<UdpUpstream>>>(std::string host, uint16_t port, std::string target)>;

// A connected UDP socket to dest on ex, bound to bindIP when it is not empty, with control called
// on the socket before it connects (e.g. to pin it to an interface). Names are the opener's to
// resolve.
Result<std::unique_ptr<UdpUpstream>> openDirectUdp(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& dest,
                                                   const std::string& bindIP = {},
                                                   const std::function<Error(int fd)>& control = {});

// A VMess UDP session (one destination through the node) as an upstream.
std::unique_ptr<UdpUpstream> vmessUdpUpstream(std::unique_ptr<vmess::UdpSession> session);

struct UdpAssociateOptions {
  UdpAssociateOptions() {}  // not an aggregate (coroutine arguments)
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
  std::size_t maxUpstreams = 256;
  // Datagrams waiting for one destination (while its upstream opens, or sends slowly), and
  // their bytes over all destinations of the association; more are dropped. With these, an
  // association holds at most maxQueuedBytes of waiting datagrams plus one 64 KiB receive buffer
  // per upstream.
  std::size_t maxQueued = 64;
  std::size_t maxQueuedBytes = std::size_t(1) << 20;
};

// What one association did, for its caller's counters and for tests.
struct UdpAssociateStats {
  uint64_t fromClient = 0;       // datagrams relayed towards destinations
  uint64_t toClient = 0;         // datagrams relayed back
  uint64_t bytesFromClient = 0;  // payload bytes (without the SOCKS5 headers)
  uint64_t bytesToClient = 0;
  uint64_t droppedForeign = 0;  // from an address other than the client's
  uint64_t droppedFragment = 0;
  uint64_t droppedMalformed = 0;
  uint64_t droppedFull = 0;  // a new destination while the table was full, or a full queue
  uint64_t openFailures = 0;
  std::size_t peakUpstreams = 0;
};

// Serves the association of control, a SOCKS5 client whose UDP ASSOCIATE request has just been
// read: the success reply (05 00 00, the relay's address and port), then the relay, until control
// ends (any read result but data; bytes the client sends on it are ignored). When no relay socket
// can be bound, writes the failure reply (05 01 00 01, 0.0.0.0, 0) and returns the error.
// control's local and remote addresses must be IP addresses. Runs on control's executor;
// cancelling the awaiting coroutine ends it too. On return every upstream is closed.
Task<Result<UdpAssociateStats>> serveUdpAssociate(ConnPtr control, UdpUpstreamOpener open,
                                                  UdpAssociateOptions opts = UdpAssociateOptions());

}  // namespace varkel::traffic
