// A SOCKS5 UDP ASSOCIATE client (RFC 1928 section 7) and a UDP echo service, both blocking and on
// loopback, for tests and benchmarks that drive a proxy's UDP relay from outside.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varkel::testing {

// One association: the TCP control connection and a UDP socket connected to the relay.
class Socks5UdpClient {
 public:
  // The request and its reply, with no association made of it: what a proxy answers to
  // `05 03 00 01 0.0.0.0:0` (the reply's bytes, or empty when the connection ended first).
  static std::vector<uint8_t> probe(uint16_t proxyPort);

  // Greets the proxy on 127.0.0.1:proxyPort and asks for an association; nullopt (with why
  // filled) when the proxy refuses or the reply does not read.
  static std::optional<Socks5UdpClient> open(uint16_t proxyPort, std::string* why = nullptr);

  Socks5UdpClient(Socks5UdpClient&& o) noexcept;
  Socks5UdpClient& operator=(Socks5UdpClient&&) = delete;
  Socks5UdpClient(const Socks5UdpClient&) = delete;
  Socks5UdpClient& operator=(const Socks5UdpClient&) = delete;
  ~Socks5UdpClient();

  // One datagram to host:port (an IPv4/IPv6 literal, or a name) under a header with FRAG frag.
  bool send(const std::string& host, uint16_t port, const std::string& payload, uint8_t frag = 0);
  struct Reply {
    std::string host;  // the header's address
    uint16_t port = 0;
    std::string payload;
  };
  // The next datagram from the relay within limit, its header read.
  std::optional<Reply> receive(std::chrono::milliseconds limit);
  // True when the proxy closed the control connection within limit.
  bool controlClosed(std::chrono::milliseconds limit);
  // The relay's address as the reply gave it.
  const sockaddr_in& relay() const { return relay_; }
  int udpFd() const { return udp_; }

 private:
  Socks5UdpClient() = default;
  int tcp_ = -1, udp_ = -1;
  sockaddr_in relay_{};
};

// Echoes every datagram to 127.0.0.1:port() back to its sender and counts them, on a thread of
// its own until destroyed. sink: counts without answering.
class UdpEcho {
 public:
  explicit UdpEcho(bool sink = false);
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  uint16_t port() const { return port_; }
  uint64_t datagrams() const { return count_.load(); }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool sink_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0}, bytes_{0};
  std::thread thread_;
};

}  // namespace varkel::testing
