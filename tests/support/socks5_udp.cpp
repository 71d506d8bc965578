#include "tests/support/socks5_udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace varkel::testing {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Reads exactly n bytes within five seconds.
bool readExactly(int fd, uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (!readable(fd, std::chrono::seconds(5))) return false;
    ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Connects, greets and sends the ASSOCIATE request; the socket, or -1.
int associate(uint16_t proxyPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(proxyPort);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const uint8_t greeting[] = {5, 1, 0};
  uint8_t method[2];
  const uint8_t request[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  if (!writeAll(fd, greeting, sizeof greeting) || !readExactly(fd, method, 2) || method[0] != 5 || method[1] != 0 ||
      !writeAll(fd, request, sizeof request)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<uint8_t> Socks5UdpClient::probe(uint16_t proxyPort) {
  int fd = associate(proxyPort);
  if (fd < 0) return {};
  std::vector<uint8_t> out;
  uint8_t buf[64];
  while (readable(fd, std::chrono::seconds(2))) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
}

std::optional<Socks5UdpClient> Socks5UdpClient::open(uint16_t proxyPort, std::string* why) {
  auto fail = [why](const char* text) -> std::optional<Socks5UdpClient> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  Socks5UdpClient c;
  c.tcp_ = associate(proxyPort);
  if (c.tcp_ < 0) return fail("no SOCKS5 greeting");
  uint8_t head[4];
  if (!readExactly(c.tcp_, head, 4)) return fail("no reply");
  if (head[0] != 5 || head[1] != 0) return fail("refused");
  if (head[3] != 1) return fail("relay address is not IPv4");
  uint8_t addr[6];
  if (!readExactly(c.tcp_, addr, 6)) return fail("short reply");
  c.relay_.sin_family = AF_INET;
  std::memcpy(&c.relay_.sin_addr, addr, 4);
  std::memcpy(&c.relay_.sin_port, addr + 4, 2);
  c.udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self = loopback(0);
  if (c.udp_ < 0 || ::bind(c.udp_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::connect(c.udp_, reinterpret_cast<sockaddr*>(&c.relay_), sizeof c.relay_) != 0) {
    return fail("udp socket");
  }
  int size = 4 << 20;
  ::setsockopt(c.udp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(c.udp_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return std::optional<Socks5UdpClient>(std::move(c));
}

Socks5UdpClient::Socks5UdpClient(Socks5UdpClient&& o) noexcept
    : tcp_(std::exchange(o.tcp_, -1)), udp_(std::exchange(o.udp_, -1)), relay_(o.relay_) {}

Socks5UdpClient::~Socks5UdpClient() {
  if (udp_ >= 0) ::close(udp_);
  if (tcp_ >= 0) ::close(tcp_);
}

bool Socks5UdpClient::send(const std::string& host, uint16_t port, const std::string& payload, uint8_t frag) {
  std::vector<uint8_t> d{0, 0, frag};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    d.push_back(1);
    auto* b = reinterpret_cast<const uint8_t*>(&v4);
    d.insert(d.end(), b, b + 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    d.push_back(4);
    auto* b = reinterpret_cast<const uint8_t*>(&v6);
    d.insert(d.end(), b, b + 16);
  } else {
    d.push_back(3);
    d.push_back(static_cast<uint8_t>(host.size()));
    d.insert(d.end(), host.begin(), host.end());
  }
  d.push_back(static_cast<uint8_t>(port >> 8));
  d.push_back(static_cast<uint8_t>(port & 0xff));
  d.insert(d.end(), payload.begin(), payload.end());
  return ::send(udp_, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size());
}

std::optional<Socks5UdpClient::Reply> Socks5UdpClient::receive(std::chrono::milliseconds limit) {
  if (!readable(udp_, limit)) return std::nullopt;
  std::vector<uint8_t> buf(65536);
  ssize_t n = ::recv(udp_, buf.data(), buf.size(), 0);
  if (n < 4) return std::nullopt;
  Reply r;
  std::size_t at = 4;
  char text[INET6_ADDRSTRLEN];
  switch (buf[3]) {
    case 1:
      if (n < 10) return std::nullopt;
      ::inet_ntop(AF_INET, &buf[4], text, sizeof text);
      r.host = text;
      at += 4;
      break;
    case 4:
      if (n < 22) return std::nullopt;
      ::inet_ntop(AF_INET6, &buf[4], text, sizeof text);
      r.host = text;
      at += 16;
      break;
    case 3:
      if (n < 5 || n < 7 + buf[4]) return std::nullopt;
      r.host.assign(reinterpret_cast<const char*>(&buf[5]), buf[4]);
      at += 1 + buf[4];
      break;
    default: return std::nullopt;
  }
  r.port = static_cast<uint16_t>(buf[at] << 8 | buf[at + 1]);
  at += 2;
  r.payload.assign(reinterpret_cast<const char*>(buf.data()) + at, static_cast<std::size_t>(n) - at);
  return r;
}

bool Socks5UdpClient::controlClosed(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  uint8_t buf[64];
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!readable(tcp_, left)) return false;
    if (::read(tcp_, buf, sizeof buf) <= 0) return true;
  }
  return false;
}

UdpEcho::UdpEcho(bool sink) : sink_(sink) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("udp echo: no loopback socket");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    while (!stop_.load()) {
      if (!readable(fd_, std::chrono::milliseconds(100))) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      count_.fetch_add(1);
      bytes_.fetch_add(static_cast<uint64_t>(n));
      if (!sink_) ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_.store(true);
  thread_.join();
  ::close(fd_);
}

}  // namespace varkel::testing
