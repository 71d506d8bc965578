// Connection control's state machine: sequences of commands, some of them arriving while an
// earlier one is still waiting, against the real exchanger (a direct node on a loopback port, or
// a broker that never answers), with the desktop's proxy settings in this process.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/connection/connection.h"
#include "tests/platform/proxy_settings.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::connection;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

// What the exchanger is pointed at.
enum class Upstream {
  kDirectOpen,    // a direct node whose port takes connections
  kDirectClosed,  // a direct node whose port is closed
  kSilentBroker,  // broker mode, a broker that takes the connection and never answers
};

enum class Cmd { kConnect, kDisconnect, kSetMode, kQuitRequest, kQuitSignal, kProbe };

// Sent this long after the start (0: at once, in table order), or once the step before it has
// its answer.
constexpr int kAfterAnswer = -1;

struct Step {
  int atMs;
  Cmd cmd;
  // The answer must not come before this many of connect's session waits have passed.
  int minWaits = 0;
};

struct Case {
  const char* name;
  Upstream upstream;
  std::vector<Step> steps;
  // The answers in the order they came: command=answer@phase, the answer being "ok" or the
  // fixed part of the message (before its first ':'); a probe only records the phase.
  std::vector<std::string> answers;
  connection::ConnPhase finalPhase;
  const char* proxyMode;  // the desktop's proxy mode at the end
  int closes = 0;         // how often the control server was closed
};

const char* cmdName(Cmd c) {
  switch (c) {
    case Cmd::kConnect: return "connect";
    case Cmd::kDisconnect: return "disconnect";
    case Cmd::kSetMode: return "set_mode";
    case Cmd::kQuitRequest: return "quit";
    case Cmd::kQuitSignal: return "signal";
    case Cmd::kProbe: return "probe";
  }
  return "?";
}

constexpr auto kWait = 400ms;  // connect's wait for the broker session

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useTestDesktopSettings();
    if (!gnomeProxySchemaInstalled()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
    resetProxySettings();
    pointOutsideHostsAtClosedPort();
  }

  void build(Upstream up) {
    config::Config cfg;
    cfg.Mode = "socks";
    cfg.SelectedNode.clear();  // no account node to check before a connect
    cfg.SocksAddr = "127.0.0.1:" + std::to_string(free_port());
    cfg.HTTPAddr = "127.0.0.1:" + std::to_string(free_port());
    if (up == Upstream::kSilentBroker) {
      cfg.BrokerURL = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
      cfg.UID = 7;
      cfg.Secret = "s";
    } else {
      cfg.DirectNode.id = "n1";
      cfg.DirectNode.protocol = "vmess";
      cfg.DirectNode.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
      cfg.DirectNode.address = "127.0.0.1";
      cfg.DirectNode.port = up == Upstream::kDirectOpen ? silent.local_endpoint().port() : closedPort();
    }
    auto store = std::make_shared<config::ConfigStore>(rt, dir.file("varkel-client.json"), dir.path(), cfg);
    tunnel::ExchangerOptions eo;
    eo.brokerTimeout = 1500ms;
    eo.retryWait = 5s;
    cx = std::make_shared<connection::ConnectionContext>(rt, store);
    auto quiet = [](std::string_view) {};
    cx->ex = std::make_shared<tunnel::Exchanger>(cfg, rt.blocking(), quiet, eo);
    // The exchanger starts in broker mode; the node is handed over as the service does.
    cx->ex->updateConfig(store->currentConfig());
    cx->router = std::make_shared<traffic::Router>(cx->ex);
    cx->stats = std::make_shared<traffic::Stats>();
    cx->globalMode = std::make_shared<tun::TunContext>(rt, store);
    cx->globalMode->ex = cx->ex;
    std::weak_ptr<connection::ConnectionContext> weak = cx;
    cx->globalMode->connRunning = [weak] {
      auto c = weak.lock();
      return c && connectionState(*c).running();
    };
    cx->establishWait = kWait;
    cx->nodeChanged = [this] { nodeChanges++; };
    cx->closeServer = [this] { closes++; };
  }

  uint16_t closedPort() {
    asio::ip::tcp::acceptor tmp(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return tmp.local_endpoint().port();
  }

  Task<void> send(Step s, Clock::time_point start, SignalPtr previous, SignalPtr answered, std::shared_ptr<int> left,
                  SignalPtr all) {
    if (s.atMs == kAfterAnswer && previous) co_await previous->wait();
    if (s.atMs > 0) co_await sleepFor(std::chrono::milliseconds(s.atMs));
    std::string answer = "ok";
    switch (s.cmd) {
      case Cmd::kConnect: {
        std::string msg = co_await connectNode(cx);
        if (!msg.empty()) answer = msg.substr(0, msg.find(':'));
        break;
      }
      case Cmd::kDisconnect: co_await disconnectNow(cx); break;
      case Cmd::kSetMode: {
        config::Config next = cx->config->changeConfig([](config::Config& c) { c.Mode = "socks"; });
        co_await switchMode(cx, next, true);
        break;
      }
      case Cmd::kQuitRequest: co_await quitConnection(cx, connection::QuitFrom::kRequest); break;
      case Cmd::kQuitSignal: co_await quitConnection(cx, connection::QuitFrom::kSignal); break;
      case Cmd::kProbe: break;
    }
    auto took = Clock::now() - start;
    std::string entry = cmdName(s.cmd);
    if (s.cmd != Cmd::kProbe) entry += "=" + answer;
    entry += std::string("@") + phaseName(connectionState(*cx).phase);
    answers.push_back(entry);
    if (took < s.minWaits * kWait) early.push_back(entry);
    answered->fire();
    if (--*left == 0) all->fire();
  }

  Task<void> play(std::vector<Step> steps) {
    auto ex = co_await asio::this_coro::executor;
    auto left = std::make_shared<int>(static_cast<int>(steps.size()));
    auto all = std::make_shared<Signal>();
    auto start = Clock::now();
    SignalPtr previous;
    for (const auto& s : steps) {
      auto answered = std::make_shared<Signal>();
      asio::co_spawn(ex, send(s, start, previous, answered, left, all), asio::detached);
      previous = answered;
    }
    co_await all->waitFor(20s);
  }

  Runtime rt{2};
  asio::io_context io;  // never run: the kernel completes connections to the listener below
  asio::ip::tcp::acceptor silent{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  TempDir dir;
  std::shared_ptr<connection::ConnectionContext> cx;
  std::vector<std::string> answers, early;
  int nodeChanges = 0;
  int closes = 0;
};

TEST_F(MachineTest, CommandSequences) {
  using enum Cmd;
  using enum ConnPhase;
  const Case cases[] = {
      {"a direct connect", Upstream::kDirectOpen, {{0, kConnect}}, {"connect=ok@connected"}, kConnected, "'manual'"},
      {"a closed direct node",
       Upstream::kDirectClosed,
       {{0, kConnect}},
       {"connect=节点连接失败@disconnected"},
       kDisconnected,
       "'none'"},
      {"connect, then disconnect",
       Upstream::kDirectOpen,
       {{0, kConnect}, {kAfterAnswer, kDisconnect}},
       {"connect=ok@connected", "disconnect=ok@disconnected"},
       kDisconnected,
       "'none'"},
      // Sent together: the disconnect queued during the connect's dial goes before the connect's
      // second half, so it is answered first and the connect leaves the proxy alone.
      {"connect and disconnect at once",
       Upstream::kDirectOpen,
       {{0, kConnect}, {0, kDisconnect}},
       {"disconnect=ok@disconnected", "connect=ok@disconnected"},
       kDisconnected,
       "'none'"},
      {"two connects in a row",
       Upstream::kDirectOpen,
       {{0, kConnect}, {kAfterAnswer, kConnect}},
       {"connect=ok@connected", "connect=ok@connected"},
       kConnected,
       "'manual'"},
      {"two connects at once",
       Upstream::kDirectOpen,
       {{0, kConnect}, {0, kConnect}},
       {"connect=ok@connected", "connect=ok@connected"},
       kConnected,
       "'manual'"},
      {"a disconnect with nothing connected",
       Upstream::kDirectOpen,
       {{0, kDisconnect}},
       {"disconnect=ok@disconnected"},
       kDisconnected,
       "'none'"},
      // The disconnect waits for the connect's wait, then runs before the connect's second half,
      // which finds nothing running and leaves the proxy alone; the connect still answers ok.
      {"a disconnect during the connect's wait",
       Upstream::kSilentBroker,
       {{0, kConnect, 1}, {100, kProbe}, {150, kDisconnect, 1}},
       {"probe@connecting", "disconnect=ok@disconnected", "connect=ok@disconnected"},
       kDisconnected,
       "'none'"},
      // The mode change is applied first (the connection counts as running), then the connect
      // sets the proxy and is connected.
      {"a mode change during the connect's wait",
       Upstream::kSilentBroker,
       {{0, kConnect, 1}, {100, kSetMode, 1}},
       {"set_mode=ok@connecting", "connect=ok@connected"},
       kConnected,
       "'manual'"},
      // The second connect waits for the session again before the first one's second half runs.
      {"two connects while the broker is silent",
       Upstream::kSilentBroker,
       {{0, kConnect, 2}, {50, kConnect, 2}},
       {"connect=ok@connected", "connect=ok@connected"},
       kConnected,
       "'manual'"},
      {"a quit asked for by a request leaves the server to its handler",
       Upstream::kDirectOpen,
       {{0, kConnect}, {kAfterAnswer, kQuitRequest}},
       {"connect=ok@connected", "quit=ok@disconnected"},
       kDisconnected,
       "'none'",
       0},
      {"a quit on a signal closes the server once disconnected",
       Upstream::kSilentBroker,
       {{0, kConnect, 1}, {100, kQuitSignal, 1}},
       {"signal=ok@disconnected", "connect=ok@disconnected"},
       kDisconnected,
       "'none'",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetProxySettings();
    answers.clear();
    early.clear();
    closes = 0;
    build(c.upstream);
    run_task_on(rt.net(), play(c.steps), 30s);
    EXPECT_EQ(answers, c.answers);
    EXPECT_TRUE(early.empty()) << "answered before the connect's wait: " << early.front();
    EXPECT_EQ(phaseName(connectionState(*cx).phase), std::string(phaseName(c.finalPhase)));
    EXPECT_EQ(proxyValue("", "mode"), c.proxyMode);
    EXPECT_EQ(closes, c.closes);
    if (c.upstream != Upstream::kSilentBroker) { EXPECT_EQ(cx->ex->isConnected(), c.finalPhase == kConnected); }
    // Leave nothing of ours behind for the next case.
    run_task_on(rt.net(), disconnectNow(cx), 30s);
  }
}

TEST_F(MachineTest, PublishesWhatItDidForEveryCommand) {
  build(Upstream::kDirectOpen);
  EXPECT_FALSE(connectionState(*cx).running());
  // Every connect and every disconnect publishes a possible node change; a mode change does not.
  EXPECT_EQ(run_task_on(rt.net(), connectNode(cx), 30s), "");
  EXPECT_TRUE(connectionState(*cx).running());
  EXPECT_TRUE(cx->globalMode->connRunning());
  run_task_on(rt.net(), switchMode(cx, cx->config->currentConfig(), false), 30s);
  EXPECT_EQ(nodeChanges, 1);
  run_task_on(rt.net(), disconnectNow(cx), 30s);
  EXPECT_FALSE(connectionState(*cx).running());
  EXPECT_FALSE(connectionState(*cx).globalMode);
  EXPECT_EQ(nodeChanges, 2);
  EXPECT_EQ(proxyValue("", "mode"), "'none'");
}

}  // namespace
