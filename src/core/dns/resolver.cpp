#include "core/dns/resolver.h"

// GCC 12 takes the coroutine frame's destruction of a Result<Bytes> for a delete of a pointer
// into the frame (a false free-nonheap-object warning); clang and later GCCs do not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <charconv>

#include "lib/base/bytes.h"
#include "lib/base/tcp.h"

namespace varkel::dns {

namespace {

struct HostPortParts {
  std::string host;
  uint16_t port = 0;
};

// "host:port" with no other colon in host, or "[v6]:port"; nullopt for anything else.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
  }
  auto colon = s.rfind(':');
  if (colon == std::string::npos || s.find(':') != colon) return std::nullopt;
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

std::optional<HostPortParts> hostAndPort(const std::string& s) {
  auto hp = splitHostPort(s);
  if (!hp) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec != std::errc() || end != hp->second.data() + hp->second.size() || port > 65535) return std::nullopt;
  return HostPortParts{hp->first, uint16_t(port)};
}

Task<Result<Bytes>> exchangeOn(std::shared_ptr<TcpConn> conn, std::string upstream, Bytes query) {
  conn->setDeadline(Clock::now() + kExchangeTimeout);
  auto up = hostAndPort(upstream);
  if (!up) co_return Error("dns: bad upstream " + upstream);
  if (Error e = co_await socksConnect(*conn, up->host, up->port)) co_return e;
  Bytes framed;
  framed.reserve(query.size() + 2);
  framed.push_back(uint8_t(query.size() >> 8));
  framed.push_back(uint8_t(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  auto w = co_await conn->write(framed);
  if (w.err) co_return w.err;
  uint8_t len[2];
  if (Error e = co_await readFull(*conn, len)) co_return e;
  std::size_t n = (std::size_t(len[0]) << 8) | len[1];
  if (n < 12) co_return Error("dns: short response");
  Bytes answer(n);
  if (Error e = co_await readFull(*conn, answer)) co_return e;
  co_return answer;
}

}  // namespace

std::string normalizeUpstream(const std::string& upstream) {
  if (upstream.empty()) return "8.8.8.8:53";
  if (splitHostPort(upstream)) return upstream;
  if (upstream.find(':') == std::string::npos) return upstream + ":53";
  return "[" + upstream + "]:53";
}

Task<Error> socksConnect(Conn& c, const std::string& host, uint16_t port) {
  static const uint8_t greeting[] = {5, 1, 0};
  auto w = co_await c.write(greeting);
  if (w.err) co_return w.err;
  uint8_t method[2];
  if (Error e = co_await readFull(c, method)) co_return e;
  if (method[0] != 5 || method[1] != 0) co_return Error("socks: bad method reply " + hexEncode(ByteSpan(method, 2)));

  Bytes req = {5, 1, 0};
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (!ec && addr.is_v4()) {
    req.push_back(1);
    auto b = addr.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec) {
    req.push_back(4);
    auto b = addr.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    if (host.size() >= 256) co_return Error("socks: hostname too long");
    req.push_back(3);
    req.push_back(uint8_t(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(uint8_t(port >> 8));
  req.push_back(uint8_t(port));
  w = co_await c.write(req);
  if (w.err) co_return w.err;
  uint8_t reply[10];
  if (Error e = co_await readFull(c, reply)) co_return e;
  if (reply[1] != 0) co_return Error(fmt::format("socks: connect refused ({})", reply[1]));
  co_return Error();
}

DnsResolver::DnsResolver(std::string socksAddr, const std::string& upstream)
    : socksAddr_(std::move(socksAddr)), upstream_(normalizeUpstream(upstream)) {}

std::size_t DnsResolver::cacheSize() const {
  std::lock_guard lk(mu_);
  return cache_.size();
}

Task<Result<Bytes>> DnsResolver::Resolve(Bytes query) {
  if (query.size() < 12) co_return Error("dns: short query");
  std::string key(query.begin() + 2, query.end());
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && now_() < it->second.expires) {
      Bytes out = it->second.resp;
      out[0] = query[0];
      out[1] = query[1];
      co_return out;
    }
  }
  auto answer = co_await exchangeTCP(query);
  if (!answer.ok()) co_return answer.error();
  uint8_t rcode = (*answer)[3] & 0x0F;
  if (rcode == 0 || rcode == 3) store(key, *answer);
  co_return std::move(*answer);
}

void DnsResolver::store(const std::string& key, const Bytes& answer) {
  std::lock_guard lk(mu_);
  auto now = now_();
  if (cache_.size() >= kCacheLimit) {
    // One walk: expired entries go, and live ones too while the cache is still full.
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (now >= it->second.expires || cache_.size() >= kCacheLimit) {
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }
  cache_[key] = Entry{answer, now + kCacheLife};
}

Task<Result<Bytes>> DnsResolver::exchangeTCP(const Bytes& query) {
  auto socks = hostAndPort(socksAddr_);
  if (!socks) co_return Error("dial tcp " + socksAddr_ + ": address " + socksAddr_ + ": missing port in address");
  DialOptions opts;
  opts.timeout = kExchangeTimeout;
  auto dialed = co_await dialTCP(socks->host, socks->port, opts);
  if (!dialed.ok()) co_return dialed.error();
  auto conn = *dialed;
  Result<Bytes> out = co_await exchangeOn(conn, upstream_, query);
  conn->closeNow();
  co_return out;
}

// ---- messages built here ---------------------------------------------------------------------------

namespace {

// The end of the first question (after QTYPE and QCLASS), when QDCOUNT >= 1 and it can be read.
std::optional<std::size_t> questionEnd(std::span<const uint8_t> q) {
  if (q.size() < 12 || ((q[4] << 8) | q[5]) < 1) return std::nullopt;
  std::size_t at = 12;
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= q.size()) return std::nullopt;
    uint8_t len = q[at];
    if (len == 0) {
      at += 1;
      if (at + 4 > q.size()) return std::nullopt;
      return at + 4;
    }
    if ((len & 0xC0) != 0) return std::nullopt;  // no compression in a question we answer ourselves
    at += 1 + len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> queryType(std::span<const uint8_t> query) {
  auto end = questionEnd(query);
  if (!end) return std::nullopt;
  return uint16_t((query[*end - 4] << 8) | query[*end - 3]);
}

std::optional<Bytes> emptyAnswer(std::span<const uint8_t> query, uint8_t rcode) {
  auto end = questionEnd(query);
  if (!end) return std::nullopt;
  Bytes out(query.begin(), query.begin() + long(*end));
  out[2] = uint8_t(0x80 | (query[2] & 0x79));  // QR, the query's opcode and RD
  out[3] = uint8_t(0x80 | (rcode & 0x0F));     // RA
  out[4] = 0;
  out[5] = 1;  // the first question only
  for (int i = 6; i < 12; ++i) out[i] = 0;
  return out;
}

Bytes fitForUDP(const Bytes& answer, std::size_t max) {
  if (answer.size() <= max) return answer;
  auto end = questionEnd(answer);
  Bytes out(answer.begin(), answer.begin() + long(end && *end <= max ? *end : 12));
  if (!end || *end > max) out[4] = out[5] = 0;
  else {
    out[4] = 0;
    out[5] = 1;
  }
  out[2] |= 0x02;  // TC
  for (int i = 6; i < 12; ++i) out[i] = 0;
  return out;
}

}  // namespace varkel::dns
