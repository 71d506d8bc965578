#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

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
#include "lib/base/tcp.h"
#include "lib/base/text.h"
#include "lib/china/china.h"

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

}  // namespace

Router::Router(std::shared_ptr<tunnel::Exchanger> ex, RouterOptions opts) : ex_(std::move(ex)), opts_(opts) {}

bool Router::bypass(std::string_view host) const {
  config::Config cfg = ex_->currentCfg();
  if (china::IsLAN(host)) return cfg.BlockLAN ? tunnel::isLoopbackHost(host) : true;
  if (cfg.ProxyChina) return false;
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
  for (auto& [id, c] : taken) (void)co_await c->close();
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
