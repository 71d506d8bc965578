// A captured flow handed to the router as the TUN side hands it: the accepted socket itself and
// the target its destination names, nothing said to the application, the flow relayed and
// counted like a proxy client, or refused with the route's reason.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/traffic/router.h"
#include "core/tunnel/exchanger.h"
#include "core/traffic/inbound.h"
#include "core/traffic/stats.h"
#include "core/tun/tun_runner.h"
#include "socks5_testconn.h"

namespace varkel {
namespace {

using namespace varkel::testing;
using tun::IPAddr;
using tcp = asio::ip::tcp;

IPAddr v6(std::initializer_list<int> bytes) {
  IPAddr a;
  std::size_t i = 0;
  for (int b : bytes) a.b[i++] = uint8_t(b);
  return a;
}

// An application's connection as the adapter's listener accepted it: the application's end, and
// the accepted socket as the TUN side passes it on.
struct Flow {
  std::shared_ptr<TcpConn> app;
  std::shared_ptr<TcpConn> accepted;
};
Task<Flow> acceptedFlow(tcp::acceptor& listener) {
  auto app = co_await dial(port_of(listener));
  auto s = co_await listener.async_accept(asio::use_awaitable);
  co_return Flow{app, std::make_shared<TcpConn>(std::move(s))};
}

config::Config testConfig() {
  config::Config cfg;
  cfg.ProxyChina = true;
  return cfg;
}

// The io_context goes first, so no handler outlives the exchanger it uses.
struct Rig {
  Rig() : ex(testConfig(), blocking, [](std::string_view) {}) {}
  asio::thread_pool blocking{1};
  tunnel::Exchanger ex;
  traffic::Router router{ex};
  traffic::Stats st;
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> listener = loopback_listener(io);
  std::shared_ptr<tcp::acceptor> target = loopback_listener(io);
};

TEST(TunHandoff, TheTargetNamesTheDestinationAsAConnectByAddressWould) {
  struct Case {
    const char* name;
    IPAddr dst;
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"IPv4 dotted", IPAddr(tun::ipv4(203, 0, 113, 7)), 443, "203.0.113.7:443"},
      {"IPv6 in brackets, zero run shortened", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 80,
       "[2001:db8::1]:80"},
      {"IPv6 with the longest zero run shortened", v6({0xfd, 0x0a, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}),
       8080, "[fd0a:0:0:1::abcd]:8080"},
      // The deprecated IPv4-compatible form would read as a dotted host to routing.
      {"IPv4-compatible IPv6 stays in hex", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), 22, "[::102:304]:22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tun::routeTarget(c.dst, c.port), c.want);
  }
}

TEST(TunHandoff, TheFlowIsRelayedAndCountedWithNothingSaidToTheApplication) {
  Rig rig;
  run_bounded(rig.io, [&]() -> Task<void> {
    Flow f = co_await acceptedFlow(*rig.listener);
    traffic::ConnRelease release = rig.router.trackConn(f.accepted);  // as the TUN side holds it
    bool done = false;
    Error result("not returned");
    asio::co_spawn(
        rig.io,
        [&]() -> Task<void> {
          result = co_await serveInbound(f.accepted, "127.0.0.1:" + std::to_string(port_of(*rig.target)), rig.router,
                                         rig.st);
          done = true;
        },
        asio::detached);
    auto upstream = co_await accept_one(*rig.target);
    // The first bytes either side sees are the other side's own: no request, no reply.
    co_await send(*f.app, "ping");
    co_await expect_recv(*upstream, "ping");
    co_await send(*upstream, "pong!");
    co_await expect_recv(*f.app, "pong!");
    EXPECT_EQ(rig.st.nconns.load(), 1);
    EXPECT_EQ(rig.st.active.load(), 1);
    EXPECT_EQ(rig.router.trackedConns(), 1u);
    (void)co_await f.app->close();
    co_await expect_end(*upstream, "");
    (void)co_await upstream->close();
    co_await expect_eventually([&] { return done && rig.st.active == 0; });
    EXPECT_FALSE(result) << result.text();
    EXPECT_EQ(rig.st.up.load(), 4);
    EXPECT_EQ(rig.st.down.load(), 5);
    EXPECT_EQ(rig.st.nconns.load(), 1);
    release();
    EXPECT_EQ(rig.router.trackedConns(), 0u);
  }());
}

TEST(TunHandoff, ARefusedRouteGivesItsReasonAndSendsTheFlowNothing) {
  struct Case {
    const char* name;
    std::string target;  // "{closed}" stands for a loopback port nothing listens on
    std::vector<std::string> reason;
  };
  const Case cases[] = {
      {"nothing listens", "127.0.0.1:{closed}", {"127.0.0.1:", "connection refused"}},
      {"a target that does not split", "203.0.113.7", {"route \"203.0.113.7\": ", "missing port"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::string target = c.target;
    if (auto at = target.find("{closed}"); at != std::string::npos) {
      target.replace(at, 8, std::to_string(closed_port(rig.io)));
    }
    run_bounded(rig.io, [&]() -> Task<void> {
      Flow f = co_await acceptedFlow(*rig.listener);
      Error refused = co_await serveInbound(f.accepted, target, rig.router, rig.st);
      EXPECT_TRUE(refused);
      for (const auto& part : c.reason) EXPECT_NE(refused.text().find(part), std::string::npos) << refused.text();
      (void)co_await f.accepted->close();  // the caller's part
      EXPECT_EQ(co_await recv_all(*f.app), "") << "accepted, then closed with nothing sent";
      EXPECT_EQ(rig.st.nconns.load(), 0);
      EXPECT_EQ(rig.st.active.load(), 0);
    }());
    EXPECT_FALSE(was_reached(*rig.target));
  }
}

}  // namespace
}  // namespace varkel
