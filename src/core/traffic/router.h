// The router: which way each proxied connection goes out (route: direct, the direct node, or an
// exit stream of the exchanger), the plain dial, and the table of client connections in flight,
// so that a change of routing settings can cut them all at once. Every inbound (SOCKS5, HTTP and
// global mode's captured flows) goes through it.
//
// A proxy handler uses it in this order:
//   auto release = router.trackConn(client);      // for the handler's whole life
//   ... read the client's request ...
//   auto up = co_await router.route(target);
//   if (!up.ok()) { reply failure; close client; co_return; }   (release runs on scope exit)
//   st.addConn(); reply success;
//   co_await up->relay(client, st);
//   co_await up->close(); co_await client->close(); release();
//
// Threading: a proxied connection's coroutines run on the data loop it was accepted onto, so the
// router is used from several threads at once. What it reads per connection is immutable (the
// exchanger's configuration snapshot, the rule sets); the connection table has a lock of its own,
// taken only when a connection opens or closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/traffic/relay.h"
#include "core/traffic/stats.h"
#include "core/traffic/udp_associate.h"
#include "core/tunnel/exchanger.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/mux/mux.h"

namespace varkel::traffic {

// The routed far side of one proxied connection: exactly one of conn and stream is set. It
// belongs to the handler that routed it, which closes it.
struct Upstream {
  Upstream() {}
  ConnPtr conn;           // a direct TCP connection, or VMess through the direct node
  mux::StreamPtr stream;  // a stream to the broker's exit
  std::string via;        // "direct", "node", or the exit's hostname
  // How long the relay lets the second direction finish after the first has ended.
  std::chrono::steady_clock::duration halfCloseWait = kHalfCloseWait;

  // Close and write go to the stream when there is one, else to the connection.
  Task<Error> close();
  Task<IoResult> write(std::span<const uint8_t> data);
  // relayAndCount for a stream, relayConnCount for a connection; returns when the relay is over.
  Task<void> relay(ConnPtr client, Stats& st);
};

// Waits of the router and its relays. Tests shorten them; the defaults are the product's.
struct RouterOptions {
  RouterOptions() {}  // not an aggregate: GCC 12 destroys brace-initialised coroutine arguments twice
  std::chrono::steady_clock::duration halfCloseWait = kHalfCloseWait;  // relay of a routed connection
  std::chrono::steady_clock::duration plainDialTimeout = std::chrono::seconds(10);
  // The loop for the next accepted client connection (the runtime's data loops in turn). Unset:
  // the listener's own loop.
  std::function<asio::any_io_executor()> dataLoop;
};

class Router;

// Removes a tracked client connection from the router's table. Runs once: when called, or when
// destroyed without having been called.
class ConnRelease {
 public:
  ConnRelease() = default;
  ConnRelease(Router* router, int64_t id) : router_(router), id_(id) {}
  ConnRelease(ConnRelease&& o) noexcept : router_(std::exchange(o.router_, nullptr)), id_(o.id_) {}
  ConnRelease& operator=(ConnRelease&& o) noexcept;
  ConnRelease(const ConnRelease&) = delete;
  ConnRelease& operator=(const ConnRelease&) = delete;
  ~ConnRelease() { (*this)(); }
  void operator()();
  int64_t id() const { return id_; }

 private:
  Router* router_ = nullptr;
  int64_t id_ = 0;
};

class Router {
 public:
  explicit Router(std::shared_ptr<tunnel::Exchanger> ex, RouterOptions opts = RouterOptions());
  // Without owning it: ex must outlive the router.
  explicit Router(tunnel::Exchanger& ex, RouterOptions opts = RouterOptions())
      : Router(std::shared_ptr<tunnel::Exchanger>(std::shared_ptr<void>(), &ex), std::move(opts)) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  tunnel::Exchanger& exchanger() const { return *ex_; }
  const RouterOptions& options() const { return opts_; }

  // True when host goes out directly: loopback always; other LAN hosts unless BlockLAN; Chinese
  // hosts unless ProxyChina. Never resolves a name.
  bool bypass(std::string_view host) const;
  // target is host:port by the standard split (IPv6 hosts in brackets); one that does not split,
  // or whose host is empty or holds a control byte, is refused before any dial. Bypassed hosts: a
  // plain dial ("direct"); else the direct node ("node"); else an exit stream (via = the exit's
  // hostname). The chosen path's error is returned unchanged.
  Task<Result<Upstream>> route(std::string target);
  // TCP dial with a 10-second connect limit and 30-second keep-alive, bound per the exchanger's
  // localBindFor.
  Task<Result<ConnPtr>> dialPlain(std::string target);

  // ---- UDP ------------------------------------------------------------------------------------

  // The way out of one UDP flow to host:port (target is the two joined, as route takes it): the
  // decision of route, for datagrams. Every UDP inbound (SOCKS5 UDP ASSOCIATE, global mode's
  // captured flows) opens its upstreams here; it has the shape of UdpUpstreamOpener.
  //   - `udp` off in the running configuration: refused, nothing is opened.
  //   - bypassed hosts (loopback, LAN unless BlockLAN, Chinese unless ProxyChina): a direct UDP
  //     socket, bound to the local bind address and pinned to its interface (global mode); a
  //     name is resolved as a plain dial resolves it, within plainDialTimeout.
  //   - a direct node: a VMess UDP session through it (DialUdp; the node must speak "vmess").
  //   - otherwise (the broker path, or no way out at all): refused. The exit handshake carries
  //     TCP only, and a foreign destination is never sent direct instead. The first refusal of
  //     the run is logged; udpBlocked says why while it lasts.
  // A refusal or a failed open is an error; the caller drops the flow's datagrams. Opened
  // upstreams are counted into the stats given to countUdpInto: one routed connection each,
  // active while open, payload bytes up and down.
  Task<Result<std::unique_ptr<UdpUpstream>>> openUdp(std::string host, uint16_t port, std::string target);
  // The opener for serveUdpAssociate: openUdp of this router (which must outlive it).
  UdpUpstreamOpener udpOpener();
  // The counters openUdp adds to (none until set).
  void countUdpInto(std::shared_ptr<Stats> st);
  // Why UDP to foreign destinations is refused now: the running configuration has `udp` on and
  // no direct node, so the broker path would carry it. Empty when it is not refused for that.
  std::string udpBlocked() const;

  // Registers an accepted client connection until the returned release runs.
  ConnRelease trackConn(ConnPtr c);
  // Where a listener puts its next accepted connection: the bridge session's loop while one
  // stands in broker mode, else options().dataLoop, else fallback.
  asio::any_io_executor loopFor(const asio::any_io_executor& fallback) const;
  // Closes every tracked connection (each on its own loop) and empties the table.
  Task<void> closeActiveConns();
  // Connections in the table (for tests and diagnostics).
  std::size_t trackedConns() const;

 private:
  friend class ConnRelease;
  void untrack(int64_t id);
  Task<Result<ConnPtr>> dialPlainOnce(const std::string& host, uint16_t port);

  std::shared_ptr<tunnel::Exchanger> ex_;
  RouterOptions opts_;
  mutable std::mutex connMu_;  // guards conns_
  std::map<int64_t, ConnPtr> conns_;
  std::atomic<int64_t> connSeq_{0};
  std::shared_ptr<Stats> udpStats_;  // set once at start-up, before any flow
  std::atomic<bool> udpBrokerLogged_{false};
};

}  // namespace varkel::traffic
