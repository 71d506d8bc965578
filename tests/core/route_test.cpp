// The routing decision: host classification, the bind address, the fixed order of route, the
// plain dial and the table of client connections. Every dial here goes to 127.0.0.1; hosts that
// would go out directly to the Internet are only classified, never dialled.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/traffic/router.h"
#include "core/config/config.h"
#include "core/tunnel/exchanger.h"
#include "exchanger_testkit.h"
#include "lib/base/gofmt.h"
#include "lib/base/log.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testkit;
using namespace std::chrono_literals;
using varkel::testing::run_task;

namespace {

config::Config configWith(bool blockLAN, bool proxyChina, std::string localBind = "") {
  config::Config c;
  c.BlockLAN = blockLAN;
  c.ProxyChina = proxyChina;
  c.LocalBindIP = std::move(localBind);
  return c;
}

struct Fixture {
  Fixture() : ex(config::Config(), pool, [this](std::string_view l) { logs.emplace_back(l); }) {}
  ~Fixture() {
    config::Config c;
    ex.updateConfig(c);  // clears the process-wide bind address again
  }
  asio::thread_pool pool{1};
  std::vector<std::string> logs;
  tunnel::Exchanger ex;
  traffic::Router router{ex};
};

}  // namespace

TEST(Route, IsLoopbackHost) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"[::1]", true},
      {"::1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"[::]", true},
      {"localhost", true},
      {"LocalHost.", true},
      {"api.localhost", true},
      {"x.LOCALHOST.", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},
      {"192.168.1.10", false},
      {"[fe80::1]", false},
      {"localhost.com", false},
      {"mylocalhost", false},
      {"localhost..", false},
      {"", false},
      {"example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::isLoopbackHost(c.host), c.want) << c.host;
}

TEST(Route, BypassTable) {
  struct Case {
    const char* host;
    bool blockLAN, proxyChina;
    bool want;
  };
  const Case cases[] = {
      // Loopback always goes out directly.
      {"127.0.0.1", true, true, true},
      {"[::1]", true, false, true},
      {"localhost", true, false, true},
      {"LocalHost.", true, false, true},
      // Other LAN destinations: directly unless BlockLAN.
      {"192.168.1.10", true, false, false},
      {"printer", true, false, false},
      {"192.168.1.10", false, false, true},
      {"printer", false, true, true},
      {"10.0.0.5", false, true, true},
      // Chinese destinations: directly unless ProxyChina.
      {"www.baidu.com", false, false, true},
      {"www.baidu.com", false, true, false},
      {"1.0.1.5", false, false, true},
      {"1.0.1.5", false, true, false},
      // Where the LAN test and the loopback test disagree, BlockLAN decides by the loopback one.
      {"0.0.0.0", true, false, true},
      {"x.localhost", true, false, true},
      {"[fe80::1]", true, false, false},
      {"[fe80::1]", false, false, true},
      {"nas.local", true, false, false},
      {"nas.local", false, false, true},
      // China without the list (.cn names) and through an IPv4-mapped address.
      {"a.b.cn", false, false, true},
      {"CN.", false, false, true},
      {"a.b.cn", false, true, false},
      {"[::ffff:1.0.1.5]", false, false, true},
      {"[::ffff:1.0.1.5]", false, true, false},
      // Anything else goes into the tunnel.
      {"example.org", false, false, false},
      {"example.org.cn.evil", false, false, false},
      {"8.8.8.8", false, false, false},
  };
  Fixture f;
  for (const auto& c : cases) {
    f.ex.updateConfig(configWith(c.blockLAN, c.proxyChina));
    EXPECT_EQ(f.router.bypass(c.host), c.want)
        << c.host << " block_lan=" << c.blockLAN << " proxy_china=" << c.proxyChina;
  }
}

TEST(Route, LocalBindFor) {
  struct Case {
    const char* bindIP;
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.5", "127.0.0.1:9909", ""},
      {"192.168.1.5", "localhost:80", ""},
      {"192.168.1.5", "[::1]:80", ""},
      {"192.168.1.5", "example.org:443", "192.168.1.5"},
      {"192.168.1.5", "10.0.0.1:22", "192.168.1.5"},
      {"192.168.1.5", "no-port-here", "192.168.1.5"},
      {"192.168.1.5", "localhost", ""},  // no port: the whole text is the host
      {"", "example.org:443", ""},
      {"not-an-ip", "example.org:443", ""},
  };
  Fixture f;
  for (const auto& c : cases) {
    f.ex.updateConfig(configWith(false, false, c.bindIP));
    EXPECT_EQ(f.ex.localBindFor(c.target), c.want) << c.bindIP << " " << c.target;
  }
}

TEST(Route, FixedOrder) {
  Fixture f;
  auto ok = run_task([](Fixture& f) -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    uint16_t port = acc.local_endpoint().port();
    std::string local = "127.0.0.1:" + std::to_string(port);
    // A port with nothing behind it, standing in for an unreachable direct node.
    uint16_t deadPort = varkel::testing::free_port();

    config::Config node = configWith(true, true);
    node.DirectNode.id = "n1";
    node.DirectNode.name = "Node One";
    node.DirectNode.protocol = "vmess";
    node.DirectNode.address = "127.0.0.1";
    node.DirectNode.port = deadPort;
    node.DirectNode.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

    struct Case {
      const char* name;
      config::Config cfg;
      std::string target;
      std::string wantVia;    // when the route succeeds
      std::string wantError;  // prefix of the error otherwise
    };
    std::vector<Case> cases = {
        {"loopback with BlockLAN goes direct", configWith(true, true), local, "direct", ""},
        {"localhost name goes direct", configWith(true, false), "localhost:" + std::to_string(port), "direct", ""},
        {"LAN with BlockLAN needs the tunnel", configWith(true, false), "192.168.1.10:80", "",
         "not connected to any bridge"},
        {"single-label name with BlockLAN needs the tunnel", configWith(true, false), "printer:631", "",
         "not connected to any bridge"},
        {"China with ProxyChina needs the tunnel", configWith(false, true), "www.baidu.com:443", "",
         "not connected to any bridge"},
        {"loopback stays direct in direct mode", node, local, "direct", ""},
        {"direct node comes before the broker", node, "example.org:443", "",
         "vmess: dial server 127.0.0.1:" + std::to_string(deadPort) + ": "},
    };
    for (auto& c : cases) {
      f.ex.updateConfig(c.cfg);
      auto up = co_await f.router.route(c.target);
      if (c.wantError.empty()) {
        EXPECT_TRUE(up.ok()) << c.name << ": " << up.error().text();
        if (!up.ok()) continue;
        EXPECT_EQ(up->via, c.wantVia) << c.name;
        EXPECT_TRUE(up->conn != nullptr && up->stream == nullptr) << c.name;
        auto accepted = co_await acc.async_accept(asio::use_awaitable);
        EXPECT_EQ(up->conn->remoteAddr(), local) << c.name;
        (void)co_await up->close();
      } else {
        EXPECT_FALSE(up.ok()) << c.name;
        if (up.ok()) continue;
        EXPECT_EQ(up.error().text().rfind(c.wantError, 0), 0u) << c.name << ": " << up.error().text();
      }
    }
    co_return true;
  }(f));
  EXPECT_TRUE(ok);
  // Only the node dial writes a log line, and it names the failure.
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_EQ(f.logs[0].rfind("dialDirect failed: vmess: dial server 127.0.0.1:", 0), 0u) << f.logs[0];
}

// Destinations whose host the route decision and the resolver would read differently, or that do
// not split into host and port, are refused on every path before anything is dialled. Each one
// names, to a careless split or a C-string resolver, the loopback listener the test watches, and
// passes the bypass test as a local or Chinese name: a plain dial would reach the listener.
TEST(Route, RefusesHostsThatCannotBeDialledAsRouted) {
  Fixture f;
  auto ok = run_task([](Fixture& f) -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::string port = std::to_string(acc.local_endpoint().port());
    using namespace std::string_literals;
    struct Case {
      std::string target;
      std::string why;  // the end of the error
    };
    const Case cases[] = {
        {"localhost\0.cn:"s + port, "holds a control byte"},
        {"127.0.0.1\0.localhost:"s + port, "holds a control byte"},
        {"localhost\t.cn:" + port, "holds a control byte"},
        {"localhost\r\n.cn:" + port, "holds a control byte"},
        {"localhost\x7f.cn:" + port, "holds a control byte"},
        {"localhost\x1f:" + port, "holds a control byte"},
        {":" + port, "empty host name"},
        {"[]:" + port, "empty host name"},
        // IPv6 literals without brackets: the rules would see no host, a last-colon split dials
        // the address.
        {"::ffff:127.0.0.1:" + port, "too many colons in address"},
        {"::1:" + port, "too many colons in address"},
        {"[127.0.0.1]x:" + port, "missing port in address"},
        {"127.0.0.1]:" + port, "unexpected ']' in address"},
        {"localhost", "missing port in address"},
    };
    for (bool proxyChina : {false, true}) {
      for (bool direct : {false, true}) {
        config::Config cfg = configWith(false, proxyChina);
        if (direct) {
          // A direct node on the watched port: not even the node may be asked for these.
          cfg.DirectNode.id = "n1";
          cfg.DirectNode.protocol = "vmess";
          cfg.DirectNode.address = "127.0.0.1";
          cfg.DirectNode.port = static_cast<uint16_t>(std::stoi(port));
          cfg.DirectNode.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
        }
        f.ex.updateConfig(cfg);
        for (const auto& c : cases) {
          auto up = co_await f.router.route(c.target);
          EXPECT_FALSE(up.ok()) << goQuote(c.target);
          if (up.ok()) continue;
          std::string text = up.error().text();
          EXPECT_TRUE(text.ends_with(c.why)) << goQuote(c.target) << ": " << goQuote(text);
          // The error names the target quoted, so no raw control byte reaches a log line.
          for (unsigned char ch : text) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << goQuote(text);
        }
      }
    }
    // Nothing reached the watched listener.
    acc.non_blocking(true);
    boost::system::error_code ec;
    asio::ip::tcp::socket s(ex);
    acc.accept(s, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a refused destination was dialled";
    co_return true;
  }(f));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(f.logs.empty()) << f.logs.front();
}

// The decision for UDP flows: route's, with the broker path refused (never sent direct instead),
// nothing opened while `udp` is off, and every opened flow counted.
TEST(Route, UdpFollowsTheSameDecisionAndFailsClosed) {
  Fixture f;
  auto st = std::make_shared<traffic::Stats>();
  f.router.countUdpInto(st);
  std::vector<std::string> lines;
  std::mutex linesMu;
  setLogSink([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  auto ok = run_task([](Fixture& f, traffic::Stats& st) -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket echo(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = echo.local_endpoint().port();
    const std::string local = "127.0.0.1:" + std::to_string(port);
    uint16_t deadPort = varkel::testing::free_port();
    const std::string broker = "UDP is not carried on the broker path (its exit handshake is TCP-only)";

    auto withUdp = [](config::Config c) {
      c.Udp = true;
      return c;
    };
    config::Config node = withUdp(configWith(true, true));
    node.DirectNode.id = "n1";
    node.DirectNode.protocol = "vmess";
    node.DirectNode.address = "127.0.0.1";
    node.DirectNode.port = deadPort;
    node.DirectNode.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    config::Config otherNode = node;
    otherNode.DirectNode.protocol = "trojan";

    struct Case {
      const char* name;
      config::Config cfg;
      std::string host;
      uint16_t port;
      std::string wantError;  // empty: opens direct to the echo socket
      std::string wantBlocked;
    };
    std::vector<Case> cases = {
        {"udp off opens nothing, loopback included", configWith(false, false), "127.0.0.1", port, "UDP is switched off",
         ""},
        {"loopback goes direct", withUdp(configWith(true, true)), "127.0.0.1", port, "", broker},
        {"localhost goes direct", withUdp(configWith(true, false)), "localhost", port, "", broker},
        {"LAN with BlockLAN is the broker path's: refused", withUdp(configWith(true, false)), "192.168.1.10", 53,
         broker, broker},
        {"a foreign name on the broker path is refused", withUdp(configWith(false, false)), "example.org", 443, broker,
         broker},
        {"China with ProxyChina is refused on the broker path", withUdp(configWith(false, true)), "www.baidu.com", 443,
         broker, broker},
        {"loopback stays direct with a node", node, "127.0.0.1", port, "", ""},
        {"a foreign name goes to the node", node, "example.org", 443,
         "vmess: dial server 127.0.0.1:" + std::to_string(deadPort) + ": ", ""},
        {"a node that speaks no VMess carries no UDP", otherNode, "example.org", 443,
         "udp \"example.org:443\": node protocol \"trojan\" carries no UDP", ""},
    };
    int opened = 0;
    for (auto& c : cases) {
      f.ex.updateConfig(c.cfg);
      EXPECT_EQ(f.router.udpBlocked(), c.wantBlocked) << c.name;
      std::string target = joinHostPort(c.host, c.port);
      auto up = co_await f.router.openUdp(c.host, c.port, target);
      if (!c.wantError.empty()) {
        EXPECT_FALSE(up.ok()) << c.name;
        if (!up.ok()) {
          EXPECT_NE(up.error().text().find(c.wantError), std::string::npos) << c.name << ": " << up.error().text();
        }
        continue;
      }
      EXPECT_TRUE(up.ok()) << c.name << ": " << up.error().text();
      if (!up.ok()) continue;
      opened++;
      EXPECT_EQ(st.active.load(), 1) << c.name;
      const std::string ping = "ping";
      EXPECT_FALSE(co_await (*up)->send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ping.data()), 4)));
      uint8_t buf[16];
      asio::ip::udp::endpoint from;
      std::size_t n = co_await echo.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      EXPECT_EQ(n, 4u) << c.name;
      co_await echo.async_send_to(asio::buffer("pong!", 5), from, asio::use_awaitable);
      auto back = co_await (*up)->receive(buf);
      EXPECT_TRUE(back.ok() && *back == 5) << c.name;
      (void)co_await (*up)->close();
      up->reset();
      EXPECT_EQ(st.active.load(), 0) << c.name;
    }
    EXPECT_EQ(st.nconns.load(), opened);
    EXPECT_EQ(st.up.load(), 4 * opened);
    EXPECT_EQ(st.down.load(), 5 * opened);
    co_return true;
  }(f, *st));
  setLogSink(nullptr);
  EXPECT_TRUE(ok);
  // Three flows were refused for the broker path; the run logs it once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("broker path") != std::string::npos; }),
            1);
}

TEST(Route, DialPlainErrors) {
  Fixture f;
  auto ok = run_task([](Fixture& f) -> Task<bool> {
    uint16_t dead = varkel::testing::free_port();
    std::string target = "127.0.0.1:" + std::to_string(dead);
    auto refused = co_await f.router.dialPlain(target);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "dial tcp " + target + ": connect: connection refused");
    auto noPort = co_await f.router.dialPlain("127.0.0.1");
    EXPECT_FALSE(noPort.ok());
    EXPECT_EQ(noPort.error().text(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
    auto badPort = co_await f.router.dialPlain("127.0.0.1:http-ish");
    EXPECT_FALSE(badPort.ok());
    co_return true;
  }(f));
  EXPECT_TRUE(ok);
}

TEST(Route, TrackAndCloseActiveConns) {
  Fixture f;
  auto ok = run_task([](Fixture& f) -> Task<bool> {
    auto p1 = co_await tcpPair();
    auto p2 = co_await tcpPair();
    auto r1 = f.router.trackConn(p1.b);
    auto r2 = f.router.trackConn(p2.b);
    EXPECT_EQ(r1.id(), 1);
    EXPECT_EQ(r2.id(), 2);
    EXPECT_EQ(f.router.trackedConns(), 2u);

    // A third one that ends normally leaves the table through its release.
    auto p3 = co_await tcpPair();
    {
      auto r3 = f.router.trackConn(p3.b);
      EXPECT_EQ(f.router.trackedConns(), 3u);
      r3();
      EXPECT_EQ(f.router.trackedConns(), 2u);
    }

    co_await f.router.closeActiveConns();
    EXPECT_EQ(f.router.trackedConns(), 0u);
    // Both tracked connections are closed: their peers see the end, their own reads fail.
    for (auto* p : {&p1, &p2}) {
      Error err;
      auto got = co_await readAll(p->a, &err);
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(err.eof()) << err.text();
      uint8_t b;
      IoResult r = co_await p->b->read(std::span(&b, 1));
      EXPECT_FALSE(r.ok());
    }
    // The untracked one is untouched.
    IoResult w = co_await p3.a->write(bytesOf("still open"));
    EXPECT_TRUE(w.ok());
    // Releases after the cut find nothing and do no harm.
    r1();
    r2();
    EXPECT_EQ(f.router.trackedConns(), 0u);
    co_return true;
  }(f));
  EXPECT_TRUE(ok);
}
