#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/traffic/router.h"
#include "lib/base/gofmt.h"
#include "lib/base/log.h"
#include "lib/base/name_lookup.h"
#include "lib/base/tcp.h"
#include "lib/base/text.h"
#include "lib/china/china.h"
#include "lib/node/node.h"

namespace varkel::traffic {

namespace {

// TCP keep-alive period of plain dials: probes start after 30 s of silence and repeat every 30 s.
constexpr int kKeepAliveSeconds = 30;

Error setKeepAlivePeriod(int fd) {
  int secs = kKeepAliveSeconds;
#ifdef _WIN32
  // Winsock has the same options from Windows 10 1709 (TCP_KEEPALIVE, i.e. the idle time, is
  // 3 and TCP_KEEPINTVL 17 in ws2ipdef.h), taken through a char pointer.
  constexpr int kKeepIdle = 3, kKeepIntvl = 17;
  auto opt = reinterpret_cast<const char*>(&secs);
  auto sock = static_cast<SOCKET>(fd);
  if (::setsockopt(sock, IPPROTO_TCP, kKeepIdle, opt, sizeof secs) != 0 ||
      ::setsockopt(sock, IPPROTO_TCP, kKeepIntvl, opt, sizeof secs) != 0) {
    return Error("setsockopt keep-alive: error " + std::to_string(::WSAGetLastError()));
  }
  return Error();
#else
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Error("setsockopt keep-alive: " + std::string(std::strerror(errno)));
  }
  return Error();
#endif
}

// Why a UDP flow that would take the broker path is refused.
constexpr const char* kUdpBrokerReason = "UDP is not carried on the broker path (its exit handshake is TCP-only)";

// An upstream whose datagrams count into the service's counters like a routed TCP connection:
// one routed connection, active while it lives, payload bytes each way.
class CountedUdp final : public UdpUpstream {
 public:
  CountedUdp(std::unique_ptr<UdpUpstream> inner, std::shared_ptr<Stats> st)
      : inner_(std::move(inner)), st_(std::move(st)) {
    st_->addConn();
    st_->active.fetch_add(1, std::memory_order_relaxed);
  }
  ~CountedUdp() override { st_->active.fetch_sub(1, std::memory_order_relaxed); }
  CountedUdp(const CountedUdp&) = delete;
  CountedUdp& operator=(const CountedUdp&) = delete;

  Task<Error> send(std::span<const uint8_t> d) override {
    st_->up.fetch_add(static_cast<int64_t>(d.size()), std::memory_order_relaxed);
    co_return co_await inner_->send(d);
  }
  Task<Result<std::size_t>> receive(std::span<uint8_t> buf) override {
    auto r = co_await inner_->receive(buf);
    if (r.ok()) st_->down.fetch_add(static_cast<int64_t>(*r), std::memory_order_relaxed);
    co_return r;
  }
  Task<Error> close() override { return inner_->close(); }

 private:
  std::unique_ptr<UdpUpstream> inner_;
  std::shared_ptr<Stats> st_;
};

// The first address of a bypassed UDP destination. IP literals stand for themselves; a name is
// asked of the name servers behind the physical interface when the socket is bound there (global
// mode: the system resolver's queries would enter the adapter), else of the system resolver.
Task<Result<asio::ip::udp::endpoint>> resolveUdp(std::string host, uint16_t port, std::string bindIP,
                                                 Clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (literal.is_v6() && literal.to_v6().is_v4_mapped()) {
      literal = asio::ip::make_address_v4(asio::ip::v4_mapped, literal.to_v6());
    }
    co_return asio::ip::udp::endpoint(literal, port);
  }
  const std::string noHost = "udp: lookup " + host + ": no such host";
  if (auto lookup = base::boundLookup(); lookup && !bindIP.empty()) {
    auto addrs = co_await base::lookupBound(*lookup, host, timeout);
    if (!addrs.ok()) co_return wrap("udp: ", addrs.error());
    if (addrs->empty()) co_return Error(noHost);
    co_return asio::ip::udp::endpoint(addrs->front(), port);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  asio::steady_timer timer(ex, timeout);
  auto r = co_await (resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return Error("udp: lookup " + host + ": i/o timeout", ErrKind::kTimeout);
  auto [rec, results] = std::get<0>(std::move(r));
  if (rec || results.empty()) co_return Error(noHost);
  co_return results.begin()->endpoint();
}

}  // namespace

Router::Router(std::shared_ptr<tunnel::Exchanger> ex, RouterOptions opts)
    : ex_(std::move(ex)), opts_(std::move(opts)) {}

bool Router::bypass(std::string_view host) const {
  std::shared_ptr<const config::Config> cfg = ex_->cfgSnapshot();
  if (china::IsLAN(host)) return cfg->BlockLAN ? tunnel::isLoopbackHost(host) : true;
  if (cfg->ProxyChina) return false;
  return china::IsChineseHost(host);
}

Task<Result<Upstream>> Router::route(std::string target) {
  // The host is split out here, once: the decision below and every dial after it see the same
  // host, and a destination that does not split or names a host no resolver reads as written is
  // never dialled on any path.
  auto hp = splitHostPort(target);
  if (!hp.ok()) {
    // The split's text repeats the target unquoted; only its reason is kept.
    std::string text = hp.error().text();
    co_return Error("route " + goQuote(target) + ": " + text.substr(text.rfind(": ") + 2));
  }
  if (Error bad = dialHostError(hp->host)) co_return Error("route " + goQuote(target) + ": " + bad.text());
  Upstream up;
  up.halfCloseWait = opts_.halfCloseWait;
  if (bypass(hp->host)) {
    auto c = co_await dialPlain(target);
    if (!c.ok()) co_return c.error();
    up.conn = std::move(*c);
    up.via = "direct";
    co_return up;
  }
  if (ex_->isDirect()) {
    auto c = co_await ex_->dialDirect(target);
    if (!c.ok()) co_return c.error();
    up.conn = std::move(*c);
    up.via = "node";
    co_return up;
  }
  auto s = co_await ex_->streamFor(target);
  if (!s.ok()) co_return s.error();
  up.stream = std::move(s->stream);
  up.via = s->exit.hostname;
  co_return up;
}

Task<Result<ConnPtr>> Router::dialPlain(std::string target) {
  auto hp = splitHostPort(target);
  if (!hp.ok()) co_return Error("dial tcp " + target + ": " + hp.error().text());
  std::string host = hp->host;
  unsigned port = 0;
  auto [end, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || perr != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535) {
    co_return Error("dial tcp " + target + ": address " + target + ": invalid port");
  }
  std::string used = ex_->localBindFor(target);
  auto c = co_await dialPlainOnce(host, static_cast<uint16_t>(port));
  if (!c.ok() && co_await ex_->rebound(c.error(), used)) c = co_await dialPlainOnce(host, static_cast<uint16_t>(port));
  co_return c;
}

Task<Result<ConnPtr>> Router::dialPlainOnce(const std::string& host, uint16_t port) {
  DialOptions opts;
  opts.timeout = opts_.plainDialTimeout;
  opts.keepAlive = true;
  opts.bindIP = ex_->localBindFor(joinHostPort(host, port));
  auto bindControl = ex_->options().bindControl;
  std::string bindIP = opts.bindIP;
  opts.control = [bindControl, bindIP](int fd) -> Error {
    if (Error e = setKeepAlivePeriod(fd)) return e;
    if (!bindIP.empty() && bindControl) return bindControl(fd, bindIP);
    return Error();
  };
  // dialTCP never resolves on `net`: names go to the system resolver on a background thread, or
  // in global mode to the name servers asked through the physical interface.
  auto c = co_await dialTCP(host, port, opts);
  if (!c.ok()) co_return c.error();
  co_return ConnPtr(std::move(*c));
}

Task<Result<std::unique_ptr<UdpUpstream>>> Router::openUdp(std::string host, uint16_t port, std::string target) {
  const std::string prefix = "udp " + goQuote(target) + ": ";
  if (Error bad = dialHostError(host)) co_return Error(prefix + bad.text());
  config::Config cfg = ex_->currentCfg();
  if (!cfg.Udp) co_return Error(prefix + "UDP is switched off");
  std::unique_ptr<UdpUpstream> up;
  if (bypass(host)) {
    std::string bindIP = ex_->localBindFor(target);
    auto dest = co_await resolveUdp(host, port, bindIP, opts_.plainDialTimeout);
    if (!dest.ok()) co_return dest.error();
    std::function<Error(int)> control;
    if (auto bindControl = ex_->options().bindControl; !bindIP.empty() && bindControl) {
      control = [bindControl, bindIP](int fd) { return bindControl(fd, bindIP); };
    }
    auto ex = co_await asio::this_coro::executor;
    auto d = openDirectUdp(ex, *dest, bindIP, control);
    if (!d.ok()) co_return d.error();
    up = std::move(*d);
  } else if (ex_->isDirect()) {
    protocol::NodeDescriptor n = ex_->directNodeInfo();
    if (n.protocol != "vmess") co_return Error(prefix + "node protocol " + goQuote(n.protocol) + " carries no UDP");
    auto client = node::VMessTransport::clientFor(n);
    if (!client.ok()) co_return client.error();
    auto s = co_await client->DialUdp(target, ex_->options().directDialTimeout);
    if (!s.ok()) co_return s.error();
    up = vmessUdpUpstream(std::move(*s));
  } else {
    if (!udpBrokerLogged_.exchange(true))
      logf("udp: {}: UDP flows to foreign destinations are dropped", kUdpBrokerReason);
    co_return Error(prefix + kUdpBrokerReason);
  }
  if (udpStats_) up = std::make_unique<CountedUdp>(std::move(up), udpStats_);
  co_return up;
}

UdpUpstreamOpener Router::udpOpener() {
  return [this](std::string host, uint16_t port, std::string target) {
    return openUdp(std::move(host), port, std::move(target));
  };
}

void Router::countUdpInto(std::shared_ptr<Stats> st) { udpStats_ = std::move(st); }

std::string Router::udpBlocked() const {
  if (!ex_->currentCfg().Udp || ex_->isDirect()) return "";
  return kUdpBrokerReason;
}

ConnRelease Router::trackConn(ConnPtr c) {
  int64_t id = connSeq_.fetch_add(1) + 1;
  std::lock_guard lock(connMu_);
  conns_[id] = std::move(c);
  return ConnRelease(this, id);
}

void Router::untrack(int64_t id) {
  std::lock_guard lock(connMu_);
  conns_.erase(id);
}

std::size_t Router::trackedConns() const {
  std::lock_guard lock(connMu_);
  return conns_.size();
}

Task<void> Router::closeActiveConns() {
  // Taken out of the table under the lock; closing needs the connections' executor, so it
  // happens after. A release that runs meanwhile finds nothing to remove.
  std::map<int64_t, ConnPtr> taken;
  {
    std::lock_guard lock(connMu_);
    taken.swap(conns_);
  }
  for (auto& [id, c] : taken) {
    // A connection is closed on its own loop: its reads and writes may be running there now.
    struct Closer {
      static Task<void> run(ConnPtr c) { (void)co_await c->close(); }
    };
    co_await asio::co_spawn(c->executor(), Closer::run(c), asio::use_awaitable);
  }
}

asio::any_io_executor Router::loopFor(const asio::any_io_executor& fallback) const {
  if (!opts_.dataLoop) return fallback;
  // In broker mode a connection's upstream is normally a stream of the bridge session, which
  // lives on one loop: the connection lives there too, so that its stream's reads and writes are
  // no trips between threads. (One accepted while no session stands runs on a data loop and
  // reaches its stream through mux::onLoop.)
  if (auto sess = ex_->sessionLoop()) return *sess;
  return opts_.dataLoop();
}

ConnRelease& ConnRelease::operator=(ConnRelease&& o) noexcept {
  if (this != &o) {
    (*this)();
    router_ = std::exchange(o.router_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void ConnRelease::operator()() {
  if (router_ == nullptr) return;
  router_->untrack(id_);
  router_ = nullptr;
}

Task<Error> Upstream::close() {
  if (stream) co_return co_await stream->close();
  if (conn) co_return co_await conn->close();
  co_return Error();
}

Task<IoResult> Upstream::write(std::span<const uint8_t> data) {
  if (stream) co_return co_await stream->write(data);
  if (conn) co_return co_await conn->write(data);
  co_return IoResult{0, Error(kClosedConn)};
}

Task<void> Upstream::relay(ConnPtr client, Stats& st) {
  if (stream) {
    co_await relayAndCount(stream, std::move(client), st, halfCloseWait);
  } else if (conn) {
    co_await relayConnCount(conn, std::move(client), st, halfCloseWait);
  }
}

}  // namespace varkel::traffic
