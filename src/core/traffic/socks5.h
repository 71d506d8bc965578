// The local SOCKS5 proxy: RFC 1928, CONNECT (and UDP ASSOCIATE while `udp` is on), no
// authentication.
//
// The wire half (namespace socks5) reads the greeting and the request from a Conn and builds the
// replies; it knows nothing of routing, so tests and the fuzzer drive it from plain bytes. The
// server half accepts connections and runs each one from greeting to the end of its relay.
//
// No deadline is ever set on a SOCKS5 client: the netstack bridge and the DNS resolver keep long
// quiet connections through this proxy, and a client that stalls mid-handshake is cut by
// closeActiveConns or by closing its own side.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/task_scope.h"

namespace varkel::traffic {

class Router;
class Stats;

namespace socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUdpAssociate = 3;
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

// Reply codes this server sends (RFC 1928 section 6).
enum class ReplyCode : uint8_t {
  kSucceeded = 0x00,
  kConnectionRefused = 0x05,    // any routing failure, whatever its cause
  kCommandNotSupported = 0x07,  // also sent for a request whose version is not 5
  kAddressTypeNotSupported = 0x08,
};

// "No authentication required", sent whatever methods the client offered.
inline constexpr std::array<uint8_t, 2> kMethodReply{0x05, 0x00};

// Every reply after the method reply: version, code, reserved 0, type IPv4, 0.0.0.0, port 0.
using Reply = std::array<uint8_t, 10>;
Reply makeReply(ReplyCode code);

// Reads the greeting (version, method count, methods). Nil when it was a SOCKS5 greeting; an
// error (read failure, or a version other than 5) means the connection ends without a reply.
Task<Error> readGreeting(Conn& c);

// A CONNECT destination. host is the text routing sees: dotted IPv4, IPv6 text (an IPv4-mapped
// address in dotted form), or the client's domain bytes unchanged. target is host:port with an
// IPv6 host in brackets.
struct Request {
  uint8_t command = kCmdConnect;
  std::string host;
  uint16_t port = 0;
  std::string target;
};

struct RequestRead {
  enum class Outcome {
    kOk,       // request holds the destination
    kClosed,   // a read failed: end without a reply
    kRefused,  // answer with makeReply(refusal) and end
  };
  Outcome outcome = Outcome::kClosed;
  Request request;
  ReplyCode refusal = ReplyCode::kSucceeded;
  Error err;  // the read error when kClosed
};

// Reads the request that follows the method reply. Reads exactly the request's bytes, so whatever
// the client sent after it stays on the connection for the relay. CONNECT is the one command
// taken, and UDP ASSOCIATE too when udpAssociate is set (its address is the client's own, read
// like a destination); any other command is refused with 07.
Task<RequestRead> readRequest(Conn& c, bool udpAssociate = false);

// Host texts of the binary address forms.
std::string ipv4Text(std::span<const uint8_t, 4> a);
std::string ipv6Text(std::span<const uint8_t, 16> a);

}  // namespace socks5

// One client from greeting to the end of its relay. Registers the connection with the exchanger
// for its whole life and closes it (and its upstream) on every way out.
Task<void> socksHandleConn(ConnPtr client, Router& router, Stats& st);

// Accept loop: one socksHandleConn task per accepted connection, on the listener's executor, as a
// task of conns. Runs until the listener is closed or fails; accept time-outs are retried. Nothing
// is logged. The exchanger and the stats must outlive every connection handler (cancel conns and
// wait for it first).
Task<void> serveSocks(std::shared_ptr<asio::ip::tcp::acceptor> listener, Router& router, Stats& st,
                      std::shared_ptr<TaskScope> conns);

}  // namespace varkel::traffic
