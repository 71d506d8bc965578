// The SOCKS5 server end to end over loopback sockets: a real client, the accept loop and handler,
// the exchanger's route (loopback goes out directly) and a local target server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/traffic/router.h"
#include "core/tunnel/exchanger.h"
#include "core/traffic/socks5.h"
#include "core/traffic/stats.h"
#include "lib/base/gofmt.h"
#include "socks5_testconn.h"

namespace varkel {
namespace {

using namespace varkel::testing;
using tcp = asio::ip::tcp;

const std::string kGreeting = bytes_of({5, 1, 2});  // only user/password offered
const std::string kMethodReply = bytes_of({5, 0});
const std::string kSucceeded = bytes_of({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kRefused = bytes_of({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kBadCommand = bytes_of({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kBadAddress = bytes_of({5, 8, 0, 1, 0, 0, 0, 0, 0, 0});

std::string port16(uint16_t p) { return bytes_of({p >> 8, p & 0xff}); }
std::string connectIPv4(uint16_t port) { return bytes_of({5, 1, 0, 1, 127, 0, 0, 1}) + port16(port); }
std::string connectName(const std::string& name, uint16_t port) {
  return bytes_of({5, 1, 0, 3, int(name.size())}) + name + port16(port);
}

config::Config testConfig() {
  config::Config cfg;
  cfg.ProxyChina = true;  // nothing but LAN and loopback may go out directly
  return cfg;
}

// Members are ordered so that the io_context (and with it every handler still suspended) goes
// before the exchanger the handlers refer to.
struct Rig {
  Rig() : ex(testConfig(), blocking, [](std::string_view) {}) {
    asio::co_spawn(io, serveSocks(listener, router, st, conns), [this](std::exception_ptr) { served = true; });
  }
  uint16_t proxyPort() const { return port_of(*listener); }
  uint16_t targetPort() const { return port_of(*target); }

  asio::thread_pool blocking{1};
  tunnel::Exchanger ex;
  traffic::Router router{ex};
  traffic::Stats st;
  std::shared_ptr<TaskScope> conns = std::make_shared<TaskScope>();
  bool served = false;
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> listener = loopback_listener(io);
  std::shared_ptr<tcp::acceptor> target = loopback_listener(io);
};

TEST(Socks5Handler, ConnectRelaysBothWaysAndCounts) {
  struct Case {
    const char* name;
    std::string (*request)(uint16_t port);
  };
  const Case cases[] = {
      {"ipv4", [](uint16_t p) { return connectIPv4(p); }},
      {"domain localhost", [](uint16_t p) { return connectName("localhost", p); }},
      {"ipv4-mapped ipv6",
       [](uint16_t p) {
         return bytes_of({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}) + port16(p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    run_bounded(rig.io, [&]() -> Task<void> {
      auto client = co_await dial(rig.proxyPort());
      co_await send(*client, kGreeting);
      co_await expect_recv(*client, kMethodReply);
      co_await send(*client, c.request(rig.targetPort()));
      auto upstream = co_await accept_one(*rig.target);
      co_await expect_recv(*client, kSucceeded);
      EXPECT_EQ(rig.st.nconns.load(), 1);
      EXPECT_EQ(rig.router.trackedConns(), 1u);

      co_await send(*client, "ping");
      co_await expect_recv(*upstream, "ping");
      co_await send(*upstream, "pong!");
      co_await expect_recv(*client, "pong!");

      // The client leaving is passed on as a half-close; the target sees the end and closes its
      // side too, which ends the relay: the table entry goes.
      (void)co_await client->close();
      co_await expect_end(*upstream, "");
      (void)co_await upstream->close();
      co_await expect_eventually([&] { return rig.router.trackedConns() == 0 && rig.st.active == 0; });
      EXPECT_EQ(rig.st.up.load(), 4);
      EXPECT_EQ(rig.st.down.load(), 5);
      EXPECT_EQ(rig.st.nconns.load(), 1);
    }());
  }
}

TEST(Socks5Handler, BytesSentWithTheRequestReachTheTarget) {
  Rig rig;
  run_bounded(rig.io, [&]() -> Task<void> {
    auto client = co_await dial(rig.proxyPort());
    // Greeting, request and data in one write, before any reply was read.
    const std::string all = bytes_of({5, 1, 0}) + connectIPv4(rig.targetPort()) + "early";
    co_await send(*client, all);
    auto upstream = co_await accept_one(*rig.target);
    co_await expect_recv(*client, kMethodReply + kSucceeded);
    co_await expect_recv(*upstream, "early");
  }());
}

TEST(Socks5Handler, RefusalsAnswerWithTheirCodeAndClose) {
  struct Case {
    const char* name;
    std::string (*bytes)(uint16_t closedPort);
    std::string want;         // everything the client receives before the connection ends
    bool clientEnds = false;  // the client half-closes after sending
  };
  const Case cases[] = {
      {"SOCKS4 greeting",
       [](uint16_t) {
         return bytes_of({4, 1, 0, 80, 127, 0, 0, 1, 0});
       },
       ""},
      {"BIND",
       [](uint16_t) {
         return kGreeting + bytes_of({5, 2, 0, 1, 127, 0, 0, 1, 0, 80});
       },
       kMethodReply + kBadCommand},
      {"UDP ASSOCIATE",
       [](uint16_t) {
         return kGreeting + bytes_of({5, 3, 0, 1, 127, 0, 0, 1, 0, 80});
       },
       kMethodReply + kBadCommand},
      {"address type 2",
       [](uint16_t) {
         return kGreeting + bytes_of({5, 1, 0, 2, 127, 0, 0, 1, 0, 80});
       },
       kMethodReply + kBadAddress},
      {"loopback port refuses", [](uint16_t p) { return kGreeting + connectIPv4(p); }, kMethodReply + kRefused},
      // Not bypassed, no direct node and no bridge session: the exit path fails.
      {"foreign name without node or exit", [](uint16_t) { return kGreeting + connectName("foreign.test", 443); },
       kMethodReply + kRefused},
      {"client ends mid-request",
       [](uint16_t) {
         return kGreeting + bytes_of({5, 1, 0, 3, 9}) + "host";
       },
       kMethodReply, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    uint16_t closed = closed_port(rig.io);
    run_bounded(rig.io, [&]() -> Task<void> {
      auto client = co_await dial(rig.proxyPort());
      co_await send(*client, c.bytes(closed));
      if (c.clientEnds) (void)co_await client->closeWrite();
      co_await expect_end(*client, c.want);
      co_await expect_eventually([&] { return rig.router.trackedConns() == 0; });
      EXPECT_EQ(rig.st.nconns.load(), 0);
    }());
  }
}

// Names that pass the bypass test by a local suffix but that a C-string resolver reads as the
// watched target's address: each is refused as a failed connection and the target is never
// dialled.
TEST(Socks5Handler, NamesWithControlBytesAreRefusedAndNeverDialled) {
  using namespace std::string_literals;
  const std::string names[] = {
      "localhost\0.localhost"s, "127.0.0.1\0.localhost"s,  "localhost\0.cn"s,
      "127.0.0.1\n.localhost",  "localhost\x7f.localhost", "\0"s,
  };
  for (bool proxyChina : {false, true}) {
    for (const auto& name : names) {
      SCOPED_TRACE(goQuote(name) + (proxyChina ? " proxy_china" : ""));
      Rig rig;
      config::Config cfg = testConfig();
      cfg.ProxyChina = proxyChina;
      rig.ex.updateConfig(cfg);
      run_bounded(rig.io, [&]() -> Task<void> {
        auto client = co_await dial(rig.proxyPort());
        co_await send(*client, kGreeting + connectName(name, rig.targetPort()));
        co_await expect_end(*client, kMethodReply + kRefused);
        co_await expect_eventually([&] { return rig.router.trackedConns() == 0; });
      }());
      EXPECT_FALSE(was_reached(*rig.target)) << "the name was dialled";
      EXPECT_EQ(rig.st.nconns.load(), 0);
    }
  }
}

TEST(Socks5Handler, CloseActiveConnsCutsStalledHandshakesAndRelays) {
  Rig rig;
  run_bounded(rig.io, [&]() -> Task<void> {
    // One client stops half-way through its greeting; another is relaying.
    auto stalled = co_await dial(rig.proxyPort());
    const std::string partialGreeting = bytes_of({5, 2, 0});
    co_await send(*stalled, partialGreeting);
    auto relaying = co_await dial(rig.proxyPort());
    co_await send(*relaying, kGreeting + connectIPv4(rig.targetPort()));
    auto upstream = co_await accept_one(*rig.target);
    co_await expect_recv(*relaying, kMethodReply + kSucceeded);
    co_await expect_eventually([&] { return rig.router.trackedConns() == 2; });

    co_await rig.router.closeActiveConns();
    co_await expect_end(*stalled, "");
    co_await expect_end(*relaying, "");
    co_await expect_end(*upstream, "");
    co_await expect_eventually([&] { return rig.router.trackedConns() == 0 && rig.st.active == 0; });
  }());
}

TEST(Socks5Handler, ServeEndsWhenTheListenerCloses) {
  Rig rig;
  run_bounded(rig.io, [&]() -> Task<void> {
    auto client = co_await dial(rig.proxyPort());
    co_await send(*client, kGreeting);
    co_await expect_recv(*client, kMethodReply);
    rig.listener->close();
    co_await expect_eventually([&] { return rig.served; });
    // A connection accepted before goes on.
    co_await send(*client, connectIPv4(rig.targetPort()));
    auto upstream = co_await accept_one(*rig.target);
    co_await expect_recv(*client, kSucceeded);
  }());
}

// Accepted connections spread over data loops of their own threads: each relays there, the
// counters and the table add up across threads, and closeActiveConns from the listener's loop
// ends them all on theirs.
TEST(Socks5Handler, ConnectionsLiveOnTheDataLoops) {
  asio::io_context loops[2];
  std::vector<std::thread> threads;
  std::atomic<int> picks{0};
  {
    std::vector<std::promise<void>> up(2);
    for (int i = 0; i < 2; i++) {
      threads.emplace_back([&, i] {
        auto guard = asio::make_work_guard(loops[i]);
        up[i].set_value();
        loops[i].run();
      });
      up[i].get_future().wait();
    }
  }
  {
    asio::thread_pool blocking{1};
    tunnel::Exchanger ex(testConfig(), blocking, [](std::string_view) {});
    traffic::RouterOptions opts;
    opts.dataLoop = [&]() -> asio::any_io_executor { return loops[picks++ % 2].get_executor(); };
    traffic::Router router(ex, opts);
    traffic::Stats st;
    auto conns = std::make_shared<TaskScope>();
    asio::io_context io;
    auto listener = loopback_listener(io);
    auto target = loopback_listener(io);
    asio::co_spawn(io, serveSocks(listener, router, st, conns), asio::detached);
    run_bounded(io, [&]() -> Task<void> {
      constexpr int kConns = 4;
      std::vector<std::shared_ptr<TcpConn>> clients, upstreams;
      for (int i = 0; i < kConns; i++) {
        auto client = co_await dial(port_of(*listener));
        co_await send(*client, kGreeting + connectIPv4(port_of(*target)));
        auto upstream = co_await accept_one(*target);
        co_await expect_recv(*client, kMethodReply + kSucceeded);
        std::string msg = "ping" + std::to_string(i);
        co_await send(*client, msg);
        co_await expect_recv(*upstream, msg);
        co_await send(*upstream, "pong" + std::to_string(i));
        co_await expect_recv(*client, "pong" + std::to_string(i));
        clients.push_back(client);
        upstreams.push_back(upstream);
      }
      EXPECT_EQ(router.trackedConns(), std::size_t(kConns));
      EXPECT_EQ(st.nconns.load(), kConns);
      EXPECT_EQ(st.up.load(), 5 * kConns);
      EXPECT_EQ(st.down.load(), 5 * kConns);
      EXPECT_GE(picks.load(), kConns);  // every accept asked for a loop

      co_await router.closeActiveConns();
      for (int i = 0; i < kConns; i++) {
        co_await expect_end(*clients[i], "");
        co_await expect_end(*upstreams[i], "");
      }
      co_await expect_eventually([&] { return router.trackedConns() == 0 && st.active == 0; });
      listener->close();
      conns->cancel();
      co_await conns->wait();
    }());
  }
  for (auto& l : loops) l.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace varkel
