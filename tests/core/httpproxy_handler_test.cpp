// The HTTP proxy end to end over loopback sockets: a real client, the accept loop and handler, the
// exchanger's route (loopback goes out directly) and a local target server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>

#include "core/traffic/router.h"
#include "core/tunnel/exchanger.h"
#include "core/traffic/httpproxy.h"
#include "core/traffic/stats.h"
#include "lib/base/runtime.h"
#include "lib/base/gofmt.h"
#include "socks5_testconn.h"

namespace varkel {
namespace {

using namespace varkel::testing;
using tcp = asio::ip::tcp;

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// Short enough for the time-out case; the other cases finish their heads well within it.
constexpr auto kTestHeadTimeout = std::chrono::milliseconds(300);

config::Config testConfig() {
  config::Config cfg;
  cfg.ProxyChina = true;  // nothing but LAN and loopback may go out directly
  return cfg;
}

// Members are ordered so that the io_context (and with it every handler still suspended) goes
// before the exchanger the handlers refer to.
struct Rig {
  Rig() : ex(testConfig(), blocking, [](std::string_view) {}) {
    asio::co_spawn(io, serveHTTPProxy(listener, router, st, conns, kTestHeadTimeout),
                   [this](std::exception_ptr) { served = true; });
  }
  uint16_t proxyPort() const { return port_of(*listener); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_of(*targetListener)); }

  asio::thread_pool blocking{1};
  tunnel::Exchanger ex;
  traffic::Router router{ex};
  traffic::Stats st;
  std::shared_ptr<TaskScope> conns = std::make_shared<TaskScope>();
  bool served = false;
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> listener = loopback_listener(io);
  std::shared_ptr<tcp::acceptor> targetListener = loopback_listener(io);
};

TEST(HttpProxyHandler, ConnectTunnelsAndOutlivesTheHeadDeadline) {
  Rig rig;
  run_bounded(rig.io, [&]() -> Task<void> {
    auto client = co_await dial(rig.proxyPort());
    const std::string head = "CONNECT " + rig.target() + " HTTP/1.1\r\nHost: " + rig.target() + "\r\n\r\n";
    co_await send(*client, head);
    auto upstream = co_await accept_one(*rig.targetListener);
    co_await expect_recv(*client, kEstablished);
    EXPECT_EQ(rig.st.nconns.load(), 1);

    // Quiet for longer than the head deadline: the tunnel has no deadline any more.
    co_await sleepFor(2 * kTestHeadTimeout);
    co_await send(*client, "ping");
    co_await expect_recv(*upstream, "ping");
    co_await send(*upstream, "pong!");
    co_await expect_recv(*client, "pong!");

    // The client's end reaches the target as a half-close; the target's own close ends the pair.
    (void)co_await client->close();
    co_await expect_end(*upstream, "");
    (void)co_await upstream->close();
    co_await expect_eventually([&] { return rig.router.trackedConns() == 0 && rig.st.active == 0; });
    EXPECT_EQ(rig.st.up.load(), 4);
    EXPECT_EQ(rig.st.down.load(), 5);
  }());
}

TEST(HttpProxyHandler, BytesAfterTheConnectHeadGoFirstAndAreCounted) {
  Rig rig;
  run_bounded(rig.io, [&]() -> Task<void> {
    auto client = co_await dial(rig.proxyPort());
    // A client that sends its TLS hello without waiting for the 200, in the same write.
    const std::string all = "CONNECT " + rig.target() + " HTTP/1.1\r\n\r\n\x16\x03\x01hello";
    co_await send(*client, all);
    auto upstream = co_await accept_one(*rig.targetListener);
    co_await expect_recv(*client, kEstablished);
    co_await expect_recv(*upstream, "\x16\x03\x01hello");
    co_await send(*client, "more");
    co_await expect_recv(*upstream, "more");
    (void)co_await client->close();
    co_await expect_end(*upstream, "");
    (void)co_await upstream->close();
    co_await expect_eventually([&] { return rig.st.active == 0; });
    EXPECT_EQ(rig.st.up.load(), 8 + 4);
  }());
}

TEST(HttpProxyHandler, AbsoluteFormIsRewrittenAndTheConnectionStaysOnItsTarget) {
  Rig rig;
  run_bounded(rig.io, [&]() -> Task<void> {
    auto client = co_await dial(rig.proxyPort());
    const std::string request =
        "GET http://" + rig.target() + "/a/b?c=1 HTTP/1.0\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n";
    const std::string rewritten = "GET /a/b?c=1 HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n";
    co_await send(*client, request);
    auto upstream = co_await accept_one(*rig.targetListener);
    co_await expect_recv(*upstream, rewritten);
    EXPECT_EQ(rig.st.nconns.load(), 1);

    // The answer comes back untouched, and a second request goes to the same target unchanged.
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    co_await send(*upstream, response);
    co_await expect_recv(*client, response);
    const std::string second = "GET http://elsewhere.test/x HTTP/1.1\r\n\r\n";
    co_await send(*client, second);
    co_await expect_recv(*upstream, second);

    (void)co_await upstream->close();
    co_await expect_end(*client, "");
    (void)co_await client->close();
    co_await expect_eventually([&] { return rig.st.active == 0; });
    EXPECT_EQ(rig.st.up.load(), int64_t(rewritten.size() + second.size()));
    EXPECT_EQ(rig.st.down.load(), int64_t(response.size()));
  }());
}

TEST(HttpProxyHandler, BodyArrivingWithTheHeadIsForwarded) {
  Rig rig;
  run_bounded(rig.io, [&]() -> Task<void> {
    auto client = co_await dial(rig.proxyPort());
    const std::string request = "POST http://" + rig.target() + "/f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    co_await send(*client, request);
    auto upstream = co_await accept_one(*rig.targetListener);
    co_await expect_recv(*upstream, "POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  }());
}

TEST(HttpProxyHandler, RefusedRequestsGetTheirReplyAndClose) {
  struct Case {
    const char* name;
    std::string head;  // TARGET stands for a loopback port with nothing listening
    std::string want;
  };
  const Case cases[] = {
      {"origin form", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", kBadRequest},
      {"lower-case connect", "connect host.test:443 HTTP/1.1\r\n\r\n", kBadRequest},
      {"empty request line", "\r\n\r\n", kBadRequest},
      {"CONNECT refused", "CONNECT TARGET HTTP/1.1\r\n\r\n", kBadGateway},
      {"absolute form refused", "GET http://TARGET/ HTTP/1.1\r\n\r\n", kBadGateway},
      // Not bypassed, no direct node and no bridge session: the exit path fails.
      {"foreign name without node or exit", "CONNECT foreign.test:443 HTTP/1.1\r\n\r\n", kBadGateway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::string head = c.head;
    if (auto at = head.find("TARGET"); at != std::string::npos) {
      head.replace(at, 6, "127.0.0.1:" + std::to_string(closed_port(rig.io)));
    }
    run_bounded(rig.io, [&]() -> Task<void> {
      auto client = co_await dial(rig.proxyPort());
      co_await send(*client, head);
      co_await expect_end(*client, c.want);
      co_await expect_eventually([&] { return rig.router.trackedConns() == 0; });
      EXPECT_EQ(rig.st.nconns.load(), 0);
    }());
  }
}

// Targets whose host the route decision would see as local (an unbracketed IPv6 literal splits
// to no host; a NUL ends the name for the resolver) while a careless dial reaches the watched
// target: refused, and the target is never dialled. PORT stands for the target's port.
TEST(HttpProxyHandler, TargetsThatDoNotSplitOrHoldControlBytesAreNeverDialled) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    std::string want;
  };
  const Case cases[] = {
      {"CONNECT ::ffff:127.0.0.1:PORT HTTP/1.1\r\n\r\n", kBadRequest},
      {"CONNECT ::ffff:7f00:1:PORT HTTP/1.1\r\n\r\n", kBadRequest},
      {"GET http://::ffff:127.0.0.1:PORT/x HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest},
      {"CONNECT localhost\0.localhost:PORT HTTP/1.1\r\n\r\n"s, kBadGateway},
      {"CONNECT 127.0.0.1\0.cn:PORT HTTP/1.1\r\n\r\n"s, kBadGateway},
      {"GET http://localhost\0.localhost:PORT/ HTTP/1.1\r\n\r\n"s, kBadGateway},
      {"GET http://localhost\x01.cn:PORT/ HTTP/1.1\r\n\r\n", kBadGateway},
      {"CONNECT :PORT HTTP/1.1\r\n\r\n", kBadGateway},
  };
  for (bool proxyChina : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(goQuote(c.head) + (proxyChina ? " proxy_china" : ""));
      Rig rig;
      config::Config cfg = testConfig();
      cfg.ProxyChina = proxyChina;
      rig.ex.updateConfig(cfg);
      std::string head = c.head;
      auto at = head.find("PORT");
      ASSERT_NE(at, std::string::npos);
      head.replace(at, 4, std::to_string(port_of(*rig.targetListener)));
      run_bounded(rig.io, [&]() -> Task<void> {
        auto client = co_await dial(rig.proxyPort());
        co_await send(*client, head);
        co_await expect_end(*client, c.want);
        co_await expect_eventually([&] { return rig.router.trackedConns() == 0; });
      }());
      EXPECT_FALSE(was_reached(*rig.targetListener)) << "the target was dialled";
      EXPECT_EQ(rig.st.nconns.load(), 0);
    }
  }
}

TEST(HttpProxyHandler, IncompleteHeadsAreDroppedWithoutReply) {
  struct Case {
    const char* name;
    std::string bytes;
    bool clientEnds;  // the client half-closes after sending; otherwise it waits
  };
  const Case cases[] = {
      {"head not complete before the deadline", "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: a\r\n", false},
      {"client ends before the blank line", "CONNECT 127.0.0.1:1 HTTP/1.1\r\n", true},
      {"bare LF blank line never ends the head", "GET http://127.0.0.1:1/ HTTP/1.1\n\n", false},
      {"head beyond the cap", std::string(traffic::httpproxy::kMaxHead + 1, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    run_bounded(rig.io, [&]() -> Task<void> {
      auto client = co_await dial(rig.proxyPort());
      // The proxy may close while a large head is still being written; that is the point.
      (void)co_await client->write(asBytes(c.bytes));
      if (c.clientEnds) (void)co_await client->closeWrite();
      co_await expect_end(*client, "");
      co_await expect_eventually([&] { return rig.router.trackedConns() == 0; });
      EXPECT_EQ(rig.st.nconns.load(), 0);
    }());
  }
}

TEST(HttpProxyHandler, ServeEndsWhenTheListenerCloses) {
  Rig rig;
  run_bounded(rig.io, [&]() -> Task<void> {
    rig.listener->close();
    co_await expect_eventually([&] { return rig.served; });
  }());
}

}  // namespace
}  // namespace varkel
