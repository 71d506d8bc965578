#include "lib/base/name_lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "lib/base/bytes.h"
#include "lib/base/own_socket.h"
#include "lib/base/tcp.h"
#include "lib/base/text.h"

namespace varkel::base {

namespace {

using asio::ip::udp;
using boost::system::error_code;

std::atomic<std::shared_ptr<const BoundLookup>> gLookup;

constexpr uint16_t kTypeA = 1, kClassIN = 1;
constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxUdpAnswer = 4096;

// Moves at past the name that starts there (labels, possibly ending in a pointer); false when
// the message ends first.
bool skipName(std::span<const uint8_t> m, std::size_t& at) {
  while (at < m.size()) {
    uint8_t len = m[at];
    if ((len & 0xc0) == 0xc0) {
      if (at + 2 > m.size()) return false;
      at += 2;
      return true;
    }
    if ((len & 0xc0) != 0) return false;
    ++at;
    if (len == 0) return true;
    at += len;
  }
  return false;
}

// Compares the name at `at` (following pointers, at most a bounded number of them) with name.
bool nameIs(std::span<const uint8_t> m, std::size_t at, std::string_view name) {
  std::string got;
  for (int hops = 0; hops < 32;) {
    if (at >= m.size()) return false;
    uint8_t len = m[at];
    if ((len & 0xc0) == 0xc0) {
      if (at + 2 > m.size()) return false;
      at = std::size_t(len & 0x3f) << 8 | m[at + 1];
      ++hops;
      continue;
    }
    if ((len & 0xc0) != 0) return false;
    if (len == 0) break;
    if (at + 1 + len > m.size() || got.size() + len + 1 > 255) return false;
    if (!got.empty()) got += '.';
    got.append(reinterpret_cast<const char*>(m.data() + at + 1), len);
    at += 1 + len;
  }
  std::string_view want = name;
  if (!want.empty() && want.back() == '.') want.remove_suffix(1);
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (text::asciiLower(got[i]) != text::asciiLower(want[i])) return false;
  }
  return true;
}

uint16_t be16(std::span<const uint8_t> m, std::size_t at) { return uint16_t(m[at] << 8 | m[at + 1]); }

// Shared between an exchange and its timer, so a late timer never touches a finished exchange.
struct UdpAttempt {
  explicit UdpAttempt(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
  udp::socket sock;
  asio::steady_timer timer;
  bool timedOut = false;
};

enum class Outcome { kAnswer, kTimeout, kFailed };

struct Attempt {
  Outcome outcome = Outcome::kFailed;
  DnsAnswerA answer;
  Error gone;  // the bind address no longer exists: no server can be asked from it
};

Task<Attempt> askUdp(const BoundLookup& how, const asio::ip::address& server, const std::vector<uint8_t>& query,
                     uint16_t id, std::string_view name, std::chrono::steady_clock::duration limit) {
  auto st = std::make_shared<UdpAttempt>(co_await asio::this_coro::executor);
  error_code ec;
  st->sock.open(server.is_v4() ? udp::v4() : udp::v6(), ec);
  if (ec) co_return Attempt{};
  if (!how.bindIP.empty()) {
    auto local = asio::ip::make_address(how.bindIP, ec);
    if (ec || local.is_v4() != server.is_v4()) co_return Attempt{};
    st->sock.bind(udp::endpoint(local, 0), ec);
    if (ec) {
      Attempt a;
      if (Error e = errorFrom(ec); e.is(kAddrNotAvailable)) a.gone = wrap("bind: ", e);
      co_return a;
    }
  }
  if (how.control && how.control(st->sock.native_handle())) co_return Attempt{};
  if (prepareOwnSocket(st->sock.native_handle())) co_return Attempt{};
  st->sock.connect(udp::endpoint(server, how.port), ec);
  if (ec) co_return Attempt{};
  st->timer.expires_after(limit);
  st->timer.async_wait([st](const error_code& e) {
    if (e) return;
    st->timedOut = true;
    error_code ignored;
    st->sock.close(ignored);
  });
  // The time-out's wait holds the loop; it goes with the attempt, also when a cancelled one throws.
  struct StopTimer {
    asio::steady_timer& t;
    ~StopTimer() { t.cancel(); }
  } stopTimer{st->timer};
  auto [sec, sent] = co_await st->sock.async_send(asio::buffer(query), asio::as_tuple(asio::use_awaitable));
  std::vector<uint8_t> buf(kMaxUdpAnswer);
  // A connected socket hears only its server; a datagram that is not the answer (a late reply to
  // an earlier attempt, garbage) is skipped and the wait goes on.
  while (!sec && !st->timedOut) {
    auto [rec, n] = co_await st->sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    if (auto a = dnsParseA(std::span<const uint8_t>(buf.data(), n), id, name)) {
      st->timer.cancel();
      co_return Attempt{Outcome::kAnswer, std::move(*a), {}};
    }
  }
  st->timer.cancel();
  co_return Attempt{st->timedOut ? Outcome::kTimeout : Outcome::kFailed, {}, {}};
}

Task<Attempt> askTcp(const BoundLookup& how, const asio::ip::address& server, const std::vector<uint8_t>& query,
                     uint16_t id, std::string_view name, std::chrono::steady_clock::duration limit) {
  DialOptions opts;
  opts.timeout = limit;
  opts.bindIP = how.bindIP;
  opts.control = how.control;
  opts.keepAlive = false;
  auto c = co_await dialTCP(server.to_string(), how.port, opts);
  if (!c.ok()) {
    Attempt a{c.error().timeout() ? Outcome::kTimeout : Outcome::kFailed, {}, {}};
    if (c.error().is(kAddrNotAvailable)) a.gone = wrap("bind: ", Error(kAddrNotAvailable));
    co_return a;
  }
  TcpConn& conn = **c;
  conn.setReadDeadline(Clock::now() + limit);
  conn.setWriteDeadline(Clock::now() + limit);
  std::vector<uint8_t> out(2 + query.size());
  out[0] = uint8_t(query.size() >> 8);
  out[1] = uint8_t(query.size());
  std::copy(query.begin(), query.end(), out.begin() + 2);
  Attempt res;
  if (auto w = co_await conn.write(out); !w.err) {
    uint8_t len[2];
    Error err = co_await readFull(conn, len);
    std::vector<uint8_t> msg(std::size_t(len[0]) << 8 | len[1]);
    if (!err) err = co_await readFull(conn, msg);
    if (!err) {
      if (auto a = dnsParseA(msg, id, name)) res = Attempt{Outcome::kAnswer, std::move(*a), {}};
    } else if (err.timeout()) {
      res.outcome = Outcome::kTimeout;
    }
  }
  conn.closeNow();
  co_return res;
}

}  // namespace

void setBoundLookup(std::shared_ptr<const BoundLookup> lookup) { gLookup.store(std::move(lookup)); }

std::shared_ptr<const BoundLookup> boundLookup() { return gLookup.load(); }

std::optional<std::vector<uint8_t>> dnsQueryA(std::string_view name, uint16_t id) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    q.push_back(uint8_t(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return std::nullopt;  // "a..": the trailing dot was already removed
  }
  q.insert(q.end(), {0, 0, kTypeA, 0, kClassIN});
  return q;
}

std::optional<DnsAnswerA> dnsParseA(std::span<const uint8_t> m, uint16_t id, std::string_view name) {
  if (m.size() < kHeader || be16(m, 0) != id || (m[2] & 0x80) == 0) return std::nullopt;
  DnsAnswerA out;
  out.truncated = (m[2] & 0x02) != 0;
  out.rcode = m[3] & 0x0f;
  if (be16(m, 4) != 1) return std::nullopt;
  std::size_t at = kHeader;
  if (!nameIs(m, at, name) || !skipName(m, at) || at + 4 > m.size()) return std::nullopt;
  if (be16(m, at) != kTypeA || be16(m, at + 2) != kClassIN) return std::nullopt;
  at += 4;
  // A truncated answer's records are not read: the exchange is repeated over TCP.
  if (out.truncated) return out;
  for (uint16_t n = be16(m, 6); n > 0; --n) {
    if (!skipName(m, at) || at + 10 > m.size()) return std::nullopt;
    uint16_t type = be16(m, at), cls = be16(m, at + 2), rdlen = be16(m, at + 8);
    at += 10;
    if (at + rdlen > m.size()) return std::nullopt;
    // Every A record of the answer: the ones of the name and of the aliases it leads to.
    if (type == kTypeA && cls == kClassIN && rdlen == 4) {
      out.addrs.emplace_back(asio::ip::address_v4::bytes_type{m[at], m[at + 1], m[at + 2], m[at + 3]});
    }
    at += rdlen;
  }
  return out;
}

Task<Result<std::vector<asio::ip::address>>> lookupBound(const BoundLookup& how, std::string host,
                                                         std::chrono::steady_clock::duration timeout) {
  auto fail = [&](const char* why, ErrKind kind = ErrKind::kOther) {
    return Error("lookup " + host + ": " + why, kind);
  };
  uint16_t id = 0;
  randomBytes(MutableByteSpan(reinterpret_cast<uint8_t*>(&id), sizeof id));
  auto query = dnsQueryA(host, id);
  if (!query) co_return fail("no such host");
  auto deadline = Clock::now() + timeout;
  bool anyTimeout = false;
  // Two rounds over the servers, as the system resolver does by default.
  for (int round = 0; round < 2; ++round) {
    for (const auto& server : how.servers) {
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return fail("operation was canceled", ErrKind::kCanceled);
      }
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) co_return fail("i/o timeout", ErrKind::kTimeout);
      auto limit = std::min(left, how.attemptTimeout);
      Attempt a = co_await askUdp(how, server, *query, id, host, limit);
      if (a.outcome == Outcome::kAnswer && a.answer.truncated) {
        left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return fail("i/o timeout", ErrKind::kTimeout);
        a = co_await askTcp(how, server, *query, id, host, std::min(left, how.attemptTimeout));
      }
      if (a.gone) co_return wrap("lookup " + host + ": ", a.gone);
      if (a.outcome == Outcome::kTimeout) anyTimeout = true;
      if (a.outcome != Outcome::kAnswer) continue;
      // NXDOMAIN, or a name without IPv4 addresses: the answer is final.
      if (a.answer.rcode == 3 || (a.answer.rcode == 0 && a.answer.addrs.empty())) co_return fail("no such host");
      if (a.answer.rcode != 0) continue;  // SERVFAIL, REFUSED, ...: ask the next server
      std::vector<asio::ip::address> out(a.answer.addrs.begin(), a.answer.addrs.end());
      co_return out;
    }
  }
  if (how.servers.empty()) co_return fail("no name servers recorded");
  co_return anyTimeout ? fail("i/o timeout", ErrKind::kTimeout) : fail("server misbehaving");
}

}  // namespace varkel::base
