// The resolver of global mode: DNS messages forwarded unchanged over DNS-over-TCP to one upstream
// server, reached through the program's own SOCKS5 proxy, with a 60-second cache keyed by the
// query without its ID. Plus the few DNS messages the TUN path answers itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace varkel::dns {

using Bytes = std::vector<uint8_t>;

inline constexpr std::size_t kCacheLimit = 4096;
inline constexpr std::chrono::seconds kCacheLife{60};
inline constexpr std::chrono::seconds kExchangeTimeout{8};

// "8.8.8.8" -> "8.8.8.8:53", "2001:db8::1" -> "[2001:db8::1]:53", "" -> "8.8.8.8:53"; a text that
// already splits into host and port stays.
std::string normalizeUpstream(const std::string& upstream);

// The client side of a SOCKS5 CONNECT (no authentication) on c. IPv4 (or IPv4-mapped) hosts go
// as address type 01, other IP addresses as 04, names as 03. Errors: "socks: bad method reply
// %x", "socks: hostname too long", "socks: connect refused (%d)", or the connection's error.
Task<Error> socksConnect(Conn& c, const std::string& host, uint16_t port);

class DnsResolver {
 public:
  using Clock = std::chrono::steady_clock;

  DnsResolver(std::string socksAddr, const std::string& upstream);

  const std::string& socksAddr() const { return socksAddr_; }
  const std::string& upstream() const { return upstream_; }

  // The answer to query: from the cache (with the query's ID) or from the upstream.
  Task<Result<Bytes>> Resolve(Bytes query);
  // One exchange with the upstream through the SOCKS5 proxy, on a connection of its own.
  Task<Result<Bytes>> exchangeTCP(const Bytes& query);

  std::size_t cacheSize() const;
  // Tests move time on.
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Entry {
    Bytes resp;
    Clock::time_point expires;
  };
  void store(const std::string& key, const Bytes& answer);

  std::string socksAddr_, upstream_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

// ---- messages the TUN path builds itself ---------------------------------------------------------

// The QTYPE of the first question, when the message has one.
std::optional<uint16_t> queryType(std::span<const uint8_t> query);
// An answer to query with the given response code and no records: header and question only.
// Nothing when the query's question cannot be read.
std::optional<Bytes> emptyAnswer(std::span<const uint8_t> query, uint8_t rcode);
// An answer that fits a UDP datagram of at most max bytes: itself when it fits, otherwise its
// header and question with TC set and no records (the asker retries over TCP).
Bytes fitForUDP(const Bytes& answer, std::size_t max);

}  // namespace varkel::dns
