// The UDP ASSOCIATE relay: one relay socket per association, one upstream per destination.
#include "core/traffic/udp_associate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "lib/base/bytes.h"
#include "lib/base/log.h"
#include "lib/base/own_socket.h"
#include "lib/base/task_scope.h"
#include "lib/base/tcp.h"
#include "lib/protocol/protocol.h"

namespace varkel::traffic {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// The largest UDP payload, and room for the header in front of it.
constexpr std::size_t kMaxUdpPayload = 65535;

Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

class DirectUdp final : public UdpUpstream {
 public:
  explicit DirectUdp(udp::socket s) : sock_(std::move(s)) {}

  Task<Error> send(std::span<const uint8_t> d) override {
    auto [ec, n] = co_await sock_.async_send(asio::buffer(d.data(), d.size()), asio::as_tuple(asio::use_awaitable));
    co_return errorFrom(ec);
  }

  Task<Result<std::size_t>> receive(std::span<uint8_t> buf) override {
    for (;;) {
      auto [ec, n] =
          co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
      // A refusal is the ICMP answer to an earlier datagram; later ones may still be answered.
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return errorFrom(ec);
      co_return n;
    }
  }

  Task<Error> close() override {
    boost::system::error_code ec;
    sock_.close(ec);
    co_return Error();
  }

 private:
  udp::socket sock_;
};

class VmessUdp final : public UdpUpstream {
 public:
  explicit VmessUdp(std::unique_ptr<vmess::UdpSession> s) : s_(std::move(s)) {}
  Task<Error> send(std::span<const uint8_t> d) override { return s_->send(d); }
  Task<Result<std::size_t>> receive(std::span<uint8_t> buf) override {
    // A datagram too long for buf is dropped by the session, which goes on.
    for (;;) {
      auto r = co_await s_->receive(buf);
      if (r.ok() || r.error().text().find("does not fit") == std::string::npos) co_return r;
    }
  }
  Task<Error> close() override { return s_->close(); }

 private:
  std::unique_ptr<vmess::UdpSession> s_;
};

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

Result<asio::ip::address> hostIP(const std::string& hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  boost::system::error_code ec;
  auto a = asio::ip::make_address(hp->host, ec);
  if (ec) return Error("not an IP address: " + hostport);
  return unmapped(a);
}

// One destination: its upstream, the datagrams waiting for it, and when it was last used.
struct Entry {
  explicit Entry(const asio::any_io_executor& ex) : wake(ex) {}
  std::string host, target;
  uint16_t port = 0;
  Bytes header;  // the SOCKS5 UDP header of the datagrams it answers
  std::deque<Bytes> queue;
  asio::steady_timer wake;  // the sender waits on it; cancelled when the queue gains a datagram
  Clock::time_point lastActive = Clock::now();
  std::unique_ptr<UdpUpstream> up;
};

struct Association {
  Association(udp::socket s, UdpUpstreamOpener o, UdpAssociateOptions op)
      : sock(std::move(s)), open(std::move(o)), opts(op) {}
  udp::socket sock;
  UdpUpstreamOpener open;
  UdpAssociateOptions opts;
  asio::ip::address clientIP;
  std::optional<udp::endpoint> client;
  std::map<std::string, std::shared_ptr<Entry>> entries;
  UdpAssociateStats stats;
  std::size_t queuedBytes = 0;  // in every entry's queue
  bool loggedFull = false;

  // Takes e out of the table (when it is still there) with the datagrams waiting for it.
  void forget(const std::shared_ptr<Entry>& e) {
    for (const auto& d : e->queue) queuedBytes -= d.size();
    e->queue.clear();
    auto it = entries.find(e->target);
    if (it != entries.end() && it->second == e) entries.erase(it);
  }
};

Task<void> sendLoop(std::shared_ptr<Association> a, std::shared_ptr<Entry> e) {
  for (;;) {
    while (!e->queue.empty()) {
      Bytes d = std::move(e->queue.front());
      e->queue.pop_front();
      a->queuedBytes -= d.size();
      if (Error err = co_await e->up->send(d)) co_return;
      a->stats.fromClient++;
      a->stats.bytesFromClient += d.size();
    }
    e->wake.expires_at(Clock::time_point::max());
    co_await e->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (co_await cancelled()) co_return;
  }
}

// Replies go out without waiting: a client that does not read loses datagrams, as UDP does,
// instead of holding the other destinations up.
Task<void> receiveLoop(std::shared_ptr<Association> a, std::shared_ptr<Entry> e) {
  std::size_t h = e->header.size();
  Bytes out(h + kMaxUdpPayload);
  std::copy(e->header.begin(), e->header.end(), out.begin());
  for (;;) {
    auto r = co_await e->up->receive(std::span<uint8_t>(out).subspan(h));
    if (!r.ok()) co_return;
    e->lastActive = Clock::now();
    boost::system::error_code ec;
    a->sock.send_to(asio::buffer(out.data(), h + *r), *a->client, 0, ec);
    if (ec) continue;
    a->stats.toClient++;
    a->stats.bytesToClient += *r;
  }
}

Task<void> idleWatch(std::shared_ptr<Entry> e, Clock::duration idle) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    auto deadline = e->lastActive + idle;
    if (Clock::now() >= deadline) co_return;
    t.expires_at(deadline);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (co_await cancelled()) co_return;
  }
}

// Opens the destination's upstream and runs it until it fails, goes idle or is cancelled.
Task<void> runEntry(std::shared_ptr<Association> a, std::shared_ptr<Entry> e) {
  auto up = co_await a->open(e->host, e->port, e->target);
  if (!up.ok()) {
    a->stats.openFailures++;
    a->forget(e);
    co_return;
  }
  e->up = std::move(*up);
  co_await (sendLoop(a, e) || receiveLoop(a, e) || idleWatch(e, a->opts.idleTimeout));
  // Cancelled: the association is ending and closes what is left in its table (this task can
  // await nothing more).
  if (co_await cancelled()) co_return;
  a->forget(e);
  co_await e->up->close();
}

void fromClient(const std::shared_ptr<Association>& a, TaskScope& scope, const asio::any_io_executor& ex,
                ByteSpan packet, const udp::endpoint& from) {
  if (!a->client) {
    if (unmapped(from.address()) != a->clientIP) {
      a->stats.droppedForeign++;
      return;
    }
    a->client = from;
  } else if (from != *a->client) {
    a->stats.droppedForeign++;
    return;
  }
  auto d = protocol::decodeSocks5Udp(packet);
  if (!d.ok()) {
    a->stats.droppedMalformed++;
    return;
  }
  if (d->frag != 0) {
    a->stats.droppedFragment++;
    return;
  }
  std::shared_ptr<Entry>& slot = a->entries[d->target];
  if (!slot) {
    auto header = protocol::encodeSocks5UdpHeader(d->host, d->port);
    if (a->entries.size() > a->opts.maxUpstreams || !header.ok()) {
      a->entries.erase(d->target);
      a->stats.droppedFull += header.ok() ? 1 : 0;
      a->stats.droppedMalformed += header.ok() ? 0 : 1;
      if (header.ok() && !a->loggedFull) {
        a->loggedFull = true;
        logf("socks5 udp: {} destinations in use by {}; datagrams to new ones are dropped", a->opts.maxUpstreams,
             endpointText(asio::ip::tcp::endpoint(from.address(), from.port())));
      }
      return;
    }
    slot = std::make_shared<Entry>(ex);
    slot->host = d->host;
    slot->port = d->port;
    slot->target = d->target;
    slot->header = std::move(*header);
    a->stats.peakUpstreams = std::max(a->stats.peakUpstreams, a->entries.size());
    if (!scope.spawn(ex, runEntry(a, slot))) {
      a->entries.erase(d->target);
      return;
    }
  }
  std::shared_ptr<Entry> e = a->entries.count(d->target) ? a->entries[d->target] : nullptr;
  if (!e) return;  // its upstream failed to open at once
  std::size_t size = packet.size() - d->dataOffset;
  if (e->queue.size() >= a->opts.maxQueued || a->queuedBytes + size > a->opts.maxQueuedBytes) {
    a->stats.droppedFull++;
    return;
  }
  e->queue.emplace_back(packet.begin() + std::ptrdiff_t(d->dataOffset), packet.end());
  a->queuedBytes += size;
  e->lastActive = Clock::now();
  e->wake.cancel();
}

Task<void> clientLoop(std::shared_ptr<Association> a, TaskScope& scope) {
  auto ex = co_await asio::this_coro::executor;
  Bytes buf(kMaxUdpPayload);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await a->sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !a->sock.is_open()) co_return;
    if (ec) continue;  // an ICMP error for an earlier reply; the socket goes on
    fromClient(a, scope, ex, ByteSpan(buf.data(), n), from);
  }
}

// Ends when the client closes the control connection or it fails; what it sends is ignored.
Task<void> watchControl(ConnPtr control) {
  uint8_t buf[512];
  for (;;) {
    IoResult r = co_await control->read(buf);
    if (!r.ok()) co_return;
  }
}

Bytes replyFor(uint8_t code, const asio::ip::address& ip, uint16_t port) {
  // The reply's address part (ATYP, address, port) is the datagram header's; its first three
  // bytes (RSV, RSV, FRAG) become VER, REP, RSV.
  // An IP text always encodes.
  Bytes r = protocol::encodeSocks5UdpHeader(ip.to_string(), port).value();
  r[0] = 5;
  r[1] = code;
  r[2] = 0;
  return r;
}

}  // namespace

Result<std::unique_ptr<UdpUpstream>> openDirectUdp(const asio::any_io_executor& ex, const udp::endpoint& dest,
                                                   const std::string& bindIP,
                                                   const std::function<Error(int fd)>& control) {
  const std::string prefix = "udp " + endpointText(asio::ip::tcp::endpoint(dest.address(), dest.port())) + ": ";
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(dest.protocol(), ec);
  if (ec) return wrap(prefix, errorFrom(ec));
  if (!bindIP.empty()) {
    auto ip = asio::ip::make_address(bindIP, ec);
    if (!ec) s.bind(udp::endpoint(ip, 0), ec);
    if (ec) return wrap(prefix + "bind " + bindIP + ": ", errorFrom(ec));
  }
  if (control) {
    if (Error e = control(s.native_handle())) return wrap(prefix, e);
  }
  if (Error e = prepareOwnSocket(s.native_handle())) return wrap(prefix, e);
  s.connect(dest, ec);
  if (ec) return wrap(prefix, errorFrom(ec));
  return std::unique_ptr<UdpUpstream>(std::make_unique<DirectUdp>(std::move(s)));
}

std::unique_ptr<UdpUpstream> vmessUdpUpstream(std::unique_ptr<vmess::UdpSession> session) {
  return std::make_unique<VmessUdp>(std::move(session));
}

Task<Result<UdpAssociateStats>> serveUdpAssociate(ConnPtr control, UdpUpstreamOpener open, UdpAssociateOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  auto local = hostIP(control->localAddr());
  auto peer = hostIP(control->remoteAddr());
  boost::system::error_code ec;
  udp::socket sock(ex);
  if (local.ok() && peer.ok()) {
    sock.open(local->is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) sock.bind(udp::endpoint(*local, 0), ec);
    if (!ec) sock.non_blocking(true, ec);
  }
  if (!local.ok() || !peer.ok() || ec) {
    Error why = !local.ok() ? local.error() : !peer.ok() ? peer.error() : errorFrom(ec);
    Bytes fail = replyFor(1, asio::ip::address_v4::any(), 0);
    (void)co_await control->write(fail);
    co_return wrap("socks5 udp: relay socket: ", why);
  }
  auto a = std::make_shared<Association>(std::move(sock), std::move(open), opts);
  a->clientIP = *peer;
  udp::endpoint bound = a->sock.local_endpoint(ec);
  Bytes ok = replyFor(0, *local, bound.port());
  if (IoResult w = co_await control->write(ok); !w.ok()) co_return wrap("socks5 udp: reply: ", w.err);

  TaskScope scope;
  co_await (watchControl(control) || clientLoop(a, scope));
  scope.cancel();
  co_await scope.wait();
  for (auto& [target, e] : a->entries) {
    if (e->up) co_await e->up->close();
  }
  a->entries.clear();
  a->sock.close(ec);
  co_return a->stats;
}

}  // namespace varkel::traffic
