// A captured flow handed to the SOCKS5 proxy's own handler: the request the handler reads, the
// replies kept from the application, and the handler relaying and counting the flow like a
// client of its own, or refusing it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/connection/exchanger.h"
#include "core/traffic/socks5.h"
#include "core/traffic/stats.h"
#include "core/tun/socks_handoff.h"
#include "socks5_testconn.h"

namespace varkel {
namespace {

using namespace varkel::testing;
using core::tun::IPAddr;
using core::tun::SocksHandoffConn;
using tcp = asio::ip::tcp;

IPAddr v6(std::initializer_list<int> bytes) {
  IPAddr a;
  std::size_t i = 0;
  for (int b : bytes) a.b[i++] = uint8_t(b);
  return a;
}

// An application's connection as the listener accepted it: the application's end, and the
// accepted socket.
struct Flow {
  std::shared_ptr<TcpConn> app;
  tcp::socket accepted;
};
Task<Flow> acceptedFlow(tcp::acceptor& listener) {
  auto app = co_await dial(port_of(listener));
  auto s = co_await listener.async_accept(asio::use_awaitable);
  co_return Flow{app, std::move(s)};
}

core::Config testConfig() {
  core::Config cfg;
  cfg.ProxyChina = true;
  return cfg;
}

// The io_context goes first, so no handler outlives the exchanger it uses.
struct Rig {
  Rig() : ex(testConfig(), blocking, [](std::string_view) {}) {}
  asio::thread_pool blocking{1};
  Exchanger ex;
  Stats st;
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> listener = loopback_listener(io);
  std::shared_ptr<tcp::acceptor> target = loopback_listener(io);
};

TEST(TunHandoff, TheHandlerReadsTheGreetingAndAConnectByAddress) {
  struct Case {
    const char* name;
    IPAddr dst;
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"IPv4 as type 1", IPAddr(core::tun::ipv4(203, 0, 113, 7)), 443,
       bytes_of({5, 1, 0, 5, 1, 0, 1, 0xCB, 0x00, 0x71, 0x07, 0x01, 0xBB})},
      {"IPv6 as type 4", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 80,
       bytes_of({5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    run_bounded(rig.io, [&]() -> Task<void> {
      Flow f = co_await acceptedFlow(*rig.listener);
      SocksHandoffConn conn(std::move(f.accepted), c.dst, c.port);
      // Read in pieces smaller than the request, as a parser may.
      std::string got;
      uint8_t buf[4];
      while (got.size() < c.want.size()) {
        IoResult r = co_await conn.read(buf);
        EXPECT_TRUE(r.ok());
        if (!r.ok()) break;
        got.append(reinterpret_cast<const char*>(buf), r.n);
      }
      EXPECT_EQ(got, c.want);
      // Then the application's own bytes.
      co_await send(*f.app, "hello");
      EXPECT_EQ(co_await recv_exact(conn, 5), "hello");
    }());
  }
}

TEST(TunHandoff, TheProxyRelaysAndCountsTheFlowAndTheApplicationSeesNoReply) {
  Rig rig;
  run_bounded(rig.io, [&]() -> Task<void> {
    Flow f = co_await acceptedFlow(*rig.listener);
    auto conn = std::make_shared<SocksHandoffConn>(std::move(f.accepted), IPAddr(core::tun::ipv4(127, 0, 0, 1)),
                                                   port_of(*rig.target));
    bool done = false;
    asio::co_spawn(rig.io, socksHandleConn(conn, rig.ex, rig.st), [&](std::exception_ptr) { done = true; });
    auto upstream = co_await accept_one(*rig.target);
    co_await send(*f.app, "ping");
    co_await expect_recv(*upstream, "ping");
    co_await send(*upstream, "pong!");
    co_await expect_recv(*f.app, "pong!");  // the replies went to the proxy's side, not here
    EXPECT_EQ(conn->replyCode(), 0);
    EXPECT_EQ(rig.st.nconns.load(), 1);
    EXPECT_EQ(rig.ex.trackedConns(), 1u);
    (void)co_await f.app->close();
    co_await expect_end(*upstream, "");
    (void)co_await upstream->close();
    co_await expect_eventually([&] { return done && rig.ex.trackedConns() == 0; });
    EXPECT_EQ(rig.st.up.load(), 4);
    EXPECT_EQ(rig.st.down.load(), 5);
  }());
}

TEST(TunHandoff, ARefusedRouteClosesTheFlowWithItsCode) {
  Rig rig;
  uint16_t closed = closed_port(rig.io);
  run_bounded(rig.io, [&]() -> Task<void> {
    Flow f = co_await acceptedFlow(*rig.listener);
    auto conn = std::make_shared<SocksHandoffConn>(std::move(f.accepted), IPAddr(core::tun::ipv4(127, 0, 0, 1)), closed);
    EXPECT_EQ(conn->replyCode(), -1);
    co_await socksHandleConn(conn, rig.ex, rig.st);
    EXPECT_EQ(conn->replyCode(), 5);
    EXPECT_EQ(co_await recv_all(*f.app), "") << "accepted, then closed with nothing sent";
    EXPECT_EQ(rig.st.nconns.load(), 0);
  }());
}

}  // namespace
}  // namespace varkel
