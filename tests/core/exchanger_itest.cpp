// The exchanger against the real lab programs on loopback: `varkel-lab broker` grants the exit and
// bridges, `varkel-lab bridge` is the obfuscated bridge with its exit, which reaches an echo server
// of this test through a --resolve name. Covers the broker flow, streams and routes through the
// exit, the node list's token retry, and the connect loop across a bridge that dies and returns.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config/config.h"
#include "core/traffic/router.h"
#include "core/tunnel/exchanger.h"
#include "exchanger_testkit.h"
#include "lib/base/runtime.h"
#include "lib/jrpc/jrpc.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testkit;
using namespace std::chrono_literals;
namespace vt = varkel::testing;

namespace {

// An echo server on a thread of its own: sends back what it reads, closes at the end of stream.
class Echo {
 public:
  Echo() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Queued before the thread starts: run() returns at once when the context has no work.
    asio::co_spawn(io_, loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return although an accept is still pending. The join must come before the
  // members go, as destroying a joinable thread terminates the program.
  ~Echo() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  Task<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::make_shared<TcpConn>(std::move(sock))), asio::detached);
    }
  }
  static Task<void> serve(ConnPtr c) {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      IoResult r = co_await c->read(buf);
      if (!r.ok()) break;
      if (!(co_await c->write(std::span(buf.data(), r.n))).ok()) break;
    }
    (void)co_await c->close();
  }
  // Declared first, so it is built before the acceptor that uses it and destroyed after it.
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
};

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  tunnel::Exchanger::LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

Task<void> until(std::function<bool()> pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) co_await sleepFor(20ms);
}

class ExchangerLab : public ::testing::Test {
 public:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (!std::filesystem::exists(vt::bin_path("varkel-lab"))) GTEST_SKIP() << "varkel-lab is not built";
    // All ports are chosen up front because the broker is told the bridges' addresses before a
    // bridge runs. The fixture starts nothing on deadPort_, which the broker grants as "second".
    brokerPort_ = vt::free_port();
    bridgePort_ = vt::free_port();
    deadPort_ = vt::free_port();
    {
      // The inner scope closes the stream, so the file is complete on disk before the broker is
      // started with it.
      std::ofstream nodes(dir_.file("nodes.json"));
      nodes << R"([{"id":"n1","name":"Lab Node","protocol":"vmess","address":"127.0.0.1","port":1}])";
    }
    broker_ = vt::Process::start({vt::bin_path("varkel-lab"), "broker", "--listen", brokerAddr(), "--key-file",
                                  dir_.file("broker.key"), "--exit-host", "lab-exit", "--bridge",
                                  "first=" + bridgeAddr(), "--bridge", "second=127.0.0.1:" + std::to_string(deadPort_),
                                  "--nodes", dir_.file("nodes.json")});
    // The bridge is given the same broker.key, which the fixture itself does not write, so the
    // broker has to be up first.
    ASSERT_TRUE(vt::wait_for_port(brokerPort_)) << broker_.output();
    startBridge();

    jrpc::Client client(brokerURL());
    json reg;
    Error err = vt::run_task(client.Call("v1.register_user", jrpc::kNoParams, &reg));
    ASSERT_FALSE(err) << err.text();
    cfg_.BrokerURL = brokerURL();
    cfg_.UID = reg["uid"].get<uint64_t>();
    cfg_.Secret = reg["secret"].get<std::string>();
  }

  // Also called by a test to bring a killed bridge back; the same port and key file keep the
  // broker's grant valid for it.
  void startBridge() {
    bridge_ = vt::Process::start({vt::bin_path("varkel-lab"), "bridge", "--listen", bridgeAddr(), "--key-file",
                                  dir_.file("broker.key"), "--exit-host", "lab-exit", "--resolve",
                                  "echo.lab=127.0.0.1:" + std::to_string(echo_.port())});
    ASSERT_TRUE(vt::wait_for_port(bridgePort_)) << bridge_.output();
  }

  std::string brokerAddr() const { return "127.0.0.1:" + std::to_string(brokerPort_); }
  std::string brokerURL() const { return "http://" + brokerAddr(); }
  std::string bridgeAddr() const { return "127.0.0.1:" + std::to_string(bridgePort_); }

  tunnel::ExchangerOptions options() const {
    tunnel::ExchangerOptions o;
    o.retryWait = 100ms;
    o.reconnectWait = 50ms;
    return o;
  }

  vt::TempDir dir_;
  Echo echo_;
  uint16_t brokerPort_ = 0, bridgePort_ = 0, deadPort_ = 0;
  vt::Process broker_, bridge_;
  config::Config cfg_;
  asio::thread_pool pool_{2};
  Logs logs_;
};

}  // namespace

TEST_F(ExchangerLab, EstablishStreamRouteAndStatus) {
  tunnel::Exchanger exchanger(cfg_, pool_, logs_.fn(), options());
  bool ok = vt::run_task([](ExchangerLab* t, tunnel::Exchanger* ex) -> Task<bool> {
    Error e = co_await ex->establish();
    EXPECT_FALSE(e) << e.text();
    EXPECT_TRUE(t->logs_.has("authenticated as uid=" + std::to_string(t->cfg_.UID))) << t->logs_.text();
    EXPECT_TRUE(t->logs_.has("broker granted exit \"lab-exit\" with 2 bridge(s)")) << t->logs_.text();
    EXPECT_TRUE(t->logs_.has("dialing bridge first (" + t->bridgeAddr() + ")")) << t->logs_.text();

    // A stream to the exit, which dials the echo server for the --resolve name.
    auto s = co_await ex->streamFor("echo.lab:7");
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (s.ok()) {
      EXPECT_EQ(s->exit.hostname, "lab-exit");
      auto data = randomBytes(200000, 11);
      EXPECT_TRUE((co_await s->stream->write(data)).ok());
      std::vector<uint8_t> back(data.size());
      EXPECT_FALSE(co_await readFull(*s->stream, back));
      EXPECT_EQ(back, data);
      (void)co_await s->stream->close();
    }
    // A target the exit cannot reach is refused with the status byte.
    auto refused = co_await ex->streamFor("nowhere.lab:80");
    EXPECT_EQ(refused.error().text(), "exit refused: dial target failed");

    // route + relay end to end, as a proxy handler runs them.
    traffic::Router router(*ex);
    auto up = co_await router.route("echo.lab:7");
    EXPECT_TRUE(up.ok()) << up.error().text();
    if (up.ok()) {
      EXPECT_EQ(up->via, "lab-exit");
      auto pair = co_await tcpPair();
      traffic::Stats st;
      auto ioex = co_await asio::this_coro::executor;
      bool relayDone = false;
      asio::co_spawn(
          ioex,
          [](traffic::Upstream u, ConnPtr c, traffic::Stats& st, bool* done) -> Task<void> {
            co_await u.relay(c, st);
            (void)co_await u.close();
            (void)co_await c->close();
            *done = true;
          }(*up, pair.b, st, &relayDone),
          asio::detached);
      std::string msg = "hello through the exit";
      EXPECT_TRUE((co_await pair.a->write(bytesOf(msg))).ok());
      EXPECT_FALSE(co_await pair.a->closeWrite());
      Error rerr;
      auto got = co_await readAll(pair.a, &rerr);
      EXPECT_EQ(std::string(got.begin(), got.end()), msg);
      EXPECT_TRUE(rerr.eof()) << rerr.text();
      co_await until([&] { return relayDone; });
      EXPECT_TRUE(relayDone);
      EXPECT_EQ(st.up.load(), static_cast<int64_t>(msg.size()));
      EXPECT_EQ(st.down.load(), static_cast<int64_t>(msg.size()));
    }

    ex->setConnected(true);
    auto status = co_await ex->status();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.bridge, "first");
    EXPECT_EQ(status.exit, "lab-exit");
    EXPECT_EQ(status.uid, t->cfg_.UID);
    EXPECT_TRUE(status.brokerOK);
    // The session's tasks would keep this test's event loop busy: disconnect as the service does.
    ex->dropSession();
    co_return true;
  }(this, &exchanger));
  EXPECT_TRUE(ok);
}

TEST_F(ExchangerLab, FetchNodesAuthenticatesAfterATokenError) {
  tunnel::Exchanger ex(cfg_, pool_, logs_.fn(), options());
  auto nodes = vt::run_task([](tunnel::Exchanger& ex) -> Task<Result<std::vector<protocol::NodeDescriptor>>> {
    // No token yet: the broker rejects the empty token, the exchanger authenticates and retries.
    co_return co_await ex.fetchNodes();
  }(ex));
  ASSERT_TRUE(nodes.ok()) << nodes.error().text();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].name, "Lab Node");
  EXPECT_EQ(logs_.count("authenticated as uid="), 1);
}

TEST_F(ExchangerLab, ConnectLoopSurvivesTheBridgeDying) {
  tunnel::Exchanger ex(cfg_, pool_, logs_.fn(), options());
  bool ok = vt::run_task(
      [](ExchangerLab* t, tunnel::Exchanger& ex) -> Task<bool> {
        auto io = co_await asio::this_coro::executor;
        auto stop = std::make_shared<Signal>();
        bool loopDone = false;
        asio::co_spawn(
            io,
            [](tunnel::Exchanger& ex, SignalPtr stop, bool* done) -> Task<void> {
              co_await ex.connectLoop(stop);
              *done = true;
            }(ex, stop, &loopDone),
            asio::detached);
        co_await until([&] { return ex.isConnected(); });
        EXPECT_TRUE(ex.isConnected());

        // The bridge dies: the loop notices, logs, and keeps trying the first bridge only.
        t->bridge_.stop(9);
        co_await until([&] { return t->logs_.count("route: dial bridge: ") >= 2; });
        EXPECT_EQ(t->logs_.count("bridge session broke; reconnecting"), 1) << t->logs_.text();
        EXPECT_GE(t->logs_.count("route: dial bridge: dial tcp " + t->bridgeAddr() + ": "), 2) << t->logs_.text();
        EXPECT_EQ(t->logs_.count("dialing bridge second"), 0);
        EXPECT_FALSE(ex.isConnected());
        auto down = co_await ex.streamFor("echo.lab:7");
        EXPECT_FALSE(down.ok());

        // It comes back: the loop reconnects and streams work again.
        t->startBridge();
        co_await until([&] { return ex.isConnected(); });
        EXPECT_TRUE(ex.isConnected());
        auto s = co_await ex.streamFor("echo.lab:7");
        EXPECT_TRUE(s.ok()) << s.error().text();
        if (s.ok()) (void)co_await s->stream->close();

        stop->fire();
        ex.dropSession();
        co_await until([&] { return loopDone; });
        EXPECT_TRUE(loopDone);
        EXPECT_FALSE(ex.isConnected());
        co_return true;
      }(this, ex),
      std::chrono::seconds(120));
  EXPECT_TRUE(ok);
}
