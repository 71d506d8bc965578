// The exchanger against an in-process broker, bridge and exit (exchanger_fakes.h): authentication
// and the cached token, routes and the first bridge, the exit handshake, the connect loop's
// retries and reconnects, the status snapshot and the node list. Everything runs on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <ctime>

#include "core/config/config.h"
#include "core/traffic/router.h"
#include "core/tunnel/exchanger.h"
#include "exchanger_fakes.h"
#include "exchanger_testkit.h"
#include "lib/base/runtime.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testkit;
using namespace std::chrono_literals;
using varkel::testing::run_task;

namespace {

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

protocol::Token tokenFor(uint64_t uid, int64_t exp) {
  protocol::Token t;
  t.uid = uid;
  t.exp = exp;
  t.sig[0] = 9;
  return t;
}

protocol::RouteResponse routesWith(std::vector<std::string> bridgeAddrs) {
  protocol::RouteResponse r;
  r.exit.hostname = "exit-1.test";
  for (std::size_t i = 0; i < bridgeAddrs.size(); ++i) {
    protocol::BridgeDescriptor b;
    b.name = "bridge-" + std::to_string(i + 1);
    b.addr = bridgeAddrs[i];
    r.bridges.push_back(b);
  }
  return r;
}

jrpc::Response ok(const json& result) {
  jrpc::Response r;
  r.result = result;
  return r;
}
jrpc::Response fail(std::string text) {
  jrpc::Response r;
  r.error = std::move(text);
  return r;
}

// What the broker answers; tests change it between steps.
struct Script {
  int64_t tokenExp = now() + 3600;
  protocol::RouteResponse routes;
  std::string authError;
  std::vector<std::string> nodesErrors;  // one per get_nodes call, "" for success
  std::size_t nodesCall = 0;
};

void install(FakeBroker& broker, std::shared_ptr<Script> s) {
  broker.onCall([s](const jrpc::Request& req) -> jrpc::Response {
    if (req.method == "v1.authenticate") {
      if (!s->authError.empty()) return fail(s->authError);
      auto p = parseJSON(req.params);
      protocol::AuthResponse a;
      a.token = tokenFor(p ? (*p)["uid"].get<uint64_t>() : 0, s->tokenExp);
      return ok(protocol::to_json(a));
    }
    if (req.method == "v1.get_routes") return ok(protocol::to_json(s->routes));
    if (req.method == "v1.get_nodes") {
      std::string e = s->nodesCall < s->nodesErrors.size() ? s->nodesErrors[s->nodesCall] : "";
      ++s->nodesCall;
      if (!e.empty()) return fail(e);
      protocol::GetNodesResponse n;
      n.nodes.resize(2);
      n.nodes[0].id = "a";
      n.nodes[1].id = "b";
      return ok(protocol::to_json(n));
    }
    return fail("no such method");
  });
}

config::Config brokerConfig(const std::string& url) {
  config::Config c;
  c.BrokerURL = url;
  c.UID = 7;
  c.Secret = "s3cret";
  return c;
}

tunnel::ExchangerOptions fastOptions() {
  tunnel::ExchangerOptions o;
  o.retryWait = 50ms;
  o.reconnectWait = 20ms;
  o.streamTimeout = 300ms;
  return o;
}

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  tunnel::Exchanger::LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& l : all()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// Waits on the io thread until pred holds (bounded; the caller checks pred again).
Task<void> until(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) co_await sleepFor(10ms);
}

}  // namespace

TEST(Exchanger, EstablishStreamAndRoute) {
  asio::thread_pool pool(2);
  Logs logs;
  auto ok_ = run_task([](asio::thread_pool& pool, Logs& logs) -> Task<bool> {
    auto io = co_await asio::this_coro::executor;
    FakeBroker broker(io);
    FakeBridge bridge(io);
    FakeBridge second(io);
    EchoServer echo(io);
    auto script = std::make_shared<Script>();
    script->routes = routesWith({bridge.addr(), second.addr(), "127.0.0.1:1"});
    install(broker, script);
    bridge.setExit(FakeBridge::Exit::kConnect, echo.addr());
    tunnel::Exchanger ex(brokerConfig(broker.url()), pool, logs.fn(), fastOptions());

    // Without a session the tunnel path fails with the stream error, bypassed hosts still work.
    auto none = co_await ex.streamFor("example.org:443");
    EXPECT_EQ(none.error().text(), "not connected to any bridge");

    EXPECT_FALSE(co_await ex.establish());
    EXPECT_EQ(broker.calls(), (std::vector<std::string>{"v1.authenticate", "v1.get_routes"}));
    auto lines = logs.all();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "authenticated as uid=7",
                         "broker granted exit \"exit-1.test\" with 3 bridge(s)",
                         "dialing bridge bridge-1 (" + bridge.addr() + ")",
                     }));
    EXPECT_FALSE(ex.isConnected());  // establish alone does not mark the tunnel up

    // One stream: the exit gets the route for the granted exit and the target line.
    auto s = co_await ex.streamFor("example.org:443");
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (!s.ok()) co_return false;
    EXPECT_EQ(s->exit.hostname, "exit-1.test");
    EXPECT_EQ(bridge.lines(), std::vector<std::string>{"example.org:443"});
    EXPECT_EQ(bridge.routes().size(), 1u);
    if (!bridge.routes().empty()) {
      EXPECT_EQ(bridge.routes()[0].hostname, "exit-1.test");
      EXPECT_EQ(bridge.routes()[0].token, tokenFor(7, script->tokenExp));
    }
    // After the handshake the stream carries bytes unchanged.
    auto data = randomBytes(100000, 5);
    EXPECT_TRUE((co_await s->stream->write(data)).ok());
    std::vector<uint8_t> back(data.size());
    EXPECT_FALSE(co_await readFull(*s->stream, back));
    EXPECT_EQ(back, data);
    (void)co_await s->stream->close();

    // route: a non-bypassed host goes to the exit, named by its hostname.
    traffic::Router router(ex);
    auto up = co_await router.route("example.org:80");
    EXPECT_TRUE(up.ok()) << up.error().text();
    if (up.ok()) {
      EXPECT_EQ(up->via, "exit-1.test");
      EXPECT_TRUE(up->stream != nullptr && up->conn == nullptr);
      (void)co_await up->close();
    }
    EXPECT_EQ(second.accepted(), 0);  // only the first bridge is ever dialled
    EXPECT_EQ(bridge.accepted(), 1);
    co_return true;
  }(pool, logs));
  EXPECT_TRUE(ok_);
}

TEST(Exchanger, ExitHandshakeFailures) {
  asio::thread_pool pool(2);
  Logs logs;
  auto ok_ = run_task([](asio::thread_pool& pool, Logs& logs) -> Task<bool> {
    auto io = co_await asio::this_coro::executor;
    FakeBroker broker(io);
    FakeBridge bridge(io);
    auto script = std::make_shared<Script>();
    script->routes = routesWith({bridge.addr()});
    install(broker, script);
    tunnel::Exchanger ex(brokerConfig(broker.url()), pool, logs.fn(), fastOptions());
    EXPECT_FALSE(co_await ex.establish());

    bridge.setExit(FakeBridge::Exit::kRefuse);
    auto refused = co_await ex.streamFor("example.org:443");
    EXPECT_EQ(refused.error().text(), "exit refused: dial target failed");

    bridge.setExit(FakeBridge::Exit::kSilent);
    auto silent = co_await ex.streamFor("example.org:443");
    EXPECT_EQ(silent.error().text(), "exit handshake: mux: i/o timeout");
    EXPECT_TRUE(silent.error().timeout());

    // Each exit saw exactly one target line per attempt.
    EXPECT_EQ(bridge.lines(), (std::vector<std::string>{"example.org:443", "example.org:443"}));
    co_return true;
  }(pool, logs));
  EXPECT_TRUE(ok_);
}

TEST(Exchanger, CachedTokenRule) {
  // A token for the same user more than 60 s from expiry is reused; within 60 s it is renewed.
  struct Case {
    const char* name;
    int64_t expIn;
    int wantAuthCalls;  // over two establish runs
  };
  const Case cases[] = {
      {"120 s ahead: reused", 120, 1},
      {"59 s ahead: renewed each time", 59, 2},
  };
  for (const auto& c : cases) {
    asio::thread_pool pool(2);
    Logs logs;
    auto got = run_task([](asio::thread_pool& pool, Logs& logs, int64_t expIn) -> Task<int> {
      auto io = co_await asio::this_coro::executor;
      FakeBroker broker(io);
      FakeBridge bridge(io);
      auto script = std::make_shared<Script>();
      script->tokenExp = now() + expIn;
      script->routes = routesWith({bridge.addr()});
      install(broker, script);
      tunnel::Exchanger ex(brokerConfig(broker.url()), pool, logs.fn(), fastOptions());
      EXPECT_FALSE(co_await ex.establish());
      EXPECT_FALSE(co_await ex.establish());
      // Routes are asked for and a bridge dialled on every run.
      EXPECT_EQ(broker.count("v1.get_routes"), 2);
      EXPECT_EQ(bridge.accepted(), 2);
      co_return broker.count("v1.authenticate");
    }(pool, logs, c.expIn));
    EXPECT_EQ(got, c.wantAuthCalls) << c.name;
  }
}

TEST(Exchanger, BrokerErrors) {
  asio::thread_pool pool(2);
  Logs logs;
  auto ok_ = run_task([](asio::thread_pool& pool, Logs& logs) -> Task<bool> {
    auto io = co_await asio::this_coro::executor;
    FakeBroker broker(io);
    auto script = std::make_shared<Script>();
    install(broker, script);
    tunnel::Exchanger ex(brokerConfig(broker.url()), pool, logs.fn(), fastOptions());

    script->authError = "bad secret";
    EXPECT_EQ((co_await ex.establish()).text(), "authenticate: bad secret");
    script->authError.clear();

    script->routes = routesWith({});
    EXPECT_EQ((co_await ex.establish()).text(), "no bridges available from broker");

    uint16_t dead = varkel::testing::free_port();
    script->routes = routesWith({"127.0.0.1:" + std::to_string(dead)});
    Error e = co_await ex.establish();
    EXPECT_EQ(e.text(), "dial bridge: dial tcp 127.0.0.1:" + std::to_string(dead) + ": connect: connection refused");

    // A broker that is not there at all: the transport error, wrapped by the operation.
    uint16_t gone = varkel::testing::free_port();
    config::Config cfg = brokerConfig("http://127.0.0.1:" + std::to_string(gone));
    ex.updateConfig(cfg);
    Error r = co_await ex.refreshRoutes();
    EXPECT_EQ(r.text().rfind("get_routes: jrpc: v1.get_routes: ", 0), 0u) << r.text();
    co_return true;
  }(pool, logs));
  EXPECT_TRUE(ok_);
}

TEST(Exchanger, ConnectLoopRetriesAndReconnects) {
  asio::thread_pool pool(2);
  Logs logs;
  auto ok_ = run_task([](asio::thread_pool& pool, Logs& logs) -> Task<bool> {
    auto io = co_await asio::this_coro::executor;
    FakeBroker broker(io);
    FakeBridge bridge(io);
    auto script = std::make_shared<Script>();
    script->routes = routesWith({});  // nothing granted yet
    install(broker, script);
    tunnel::Exchanger ex(brokerConfig(broker.url()), pool, logs.fn(), fastOptions());

    auto stop = std::make_shared<Signal>();
    bool loopDone = false;
    asio::co_spawn(
        io,
        [](tunnel::Exchanger& ex, SignalPtr stop, bool* done) -> Task<void> {
          co_await ex.connectLoop(stop);
          *done = true;
        }(ex, stop, &loopDone),
        asio::detached);

    // Failures are logged and retried.
    co_await until([&] { return logs.count("route: no bridges available from broker") >= 2; });
    EXPECT_GE(logs.count("route: no bridges available from broker"), 2);
    EXPECT_FALSE(ex.isConnected());
    EXPECT_EQ(broker.count("v1.authenticate"), 1);  // the cached token serves every retry

    // The broker grants a bridge: the loop connects.
    script->routes = routesWith({bridge.addr()});
    co_await until([&] { return ex.isConnected(); });
    EXPECT_TRUE(ex.isConnected());

    // The bridge session breaks: logged, and a new one is made.
    bridge.killSessions();
    co_await until([&] {
      return logs.count("bridge session broke; reconnecting") == 1 && bridge.accepted() == 2 && ex.isConnected();
    });
    EXPECT_EQ(logs.count("bridge session broke; reconnecting"), 1);
    EXPECT_EQ(bridge.accepted(), 2);
    EXPECT_TRUE(ex.isConnected());

    // A connect's own establish replaces the loop's session: the loop keeps watching the newer
    // one instead of dialling again (which would cut the streams just opened on it).
    EXPECT_FALSE(co_await ex.establish());
    EXPECT_EQ(bridge.accepted(), 3);
    co_await sleepFor(200ms);  // ten reconnect waits
    EXPECT_EQ(logs.count("bridge session broke; reconnecting"), 1);
    EXPECT_EQ(bridge.accepted(), 3);
    EXPECT_TRUE(ex.isConnected());
    bridge.killSessions();
    co_await until([&] {
      return logs.count("bridge session broke; reconnecting") == 2 && bridge.accepted() == 4 && ex.isConnected();
    });
    EXPECT_EQ(bridge.accepted(), 4);

    // Disconnect as connection control does it: stop, then drop the session.
    stop->fire();
    ex.dropSession();
    co_await until([&] { return loopDone; });
    EXPECT_TRUE(loopDone);
    EXPECT_FALSE(ex.isConnected());
    auto after = co_await ex.streamFor("example.org:443");
    EXPECT_EQ(after.error().text(), "not connected to any bridge");
    co_return true;
  }(pool, logs));
  EXPECT_TRUE(ok_);
}

TEST(Exchanger, ConnectLoopInDirectMode) {
  asio::thread_pool pool(1);
  Logs logs;
  auto ok_ = run_task([](asio::thread_pool& pool, Logs& logs) -> Task<bool> {
    auto io = co_await asio::this_coro::executor;
    config::Config cfg;
    cfg.DirectNode.address = "127.0.0.1";
    cfg.DirectNode.port = 1;
    tunnel::Exchanger ex(config::Config(), pool, logs.fn(), fastOptions());
    ex.updateConfig(cfg);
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
    co_await sleepFor(30ms);
    EXPECT_FALSE(loopDone);  // it waits for the stop signal
    stop->fire();
    co_await until([&] { return loopDone; });
    EXPECT_TRUE(loopDone);
    EXPECT_TRUE(logs.all().empty());
    co_return true;
  }(pool, logs));
  EXPECT_TRUE(ok_);
}

TEST(Exchanger, Status) {
  asio::thread_pool pool(2);
  Logs logs;
  auto ok_ =
      run_task([](asio::thread_pool& pool, Logs& logs) -> Task<bool> {
        auto io = co_await asio::this_coro::executor;
        FakeBroker broker(io);
        FakeBridge bridge(io);
        auto script = std::make_shared<Script>();
        script->routes = routesWith({bridge.addr()});
        install(broker, script);
        tunnel::Exchanger ex(brokerConfig(broker.url()), pool, logs.fn(), fastOptions());

        auto s0 = co_await ex.status();
        EXPECT_EQ(s0.toJSON(), json::parse(R"({"connected":false,"bridge":"","exit":"","uid":7,
        "broker_url":")" + broker.url() + R"(","broker_ok":true})"));
        EXPECT_EQ(broker.calls(), std::vector<std::string>{"GET /v1/info"});

        // Routes known but not connected: still no bridge or exit shown.
        EXPECT_FALSE(co_await ex.establish());
        auto s1 = co_await ex.status();
        EXPECT_EQ(s1.bridge, "");
        ex.setConnected(true);
        auto s2 = co_await ex.status();
        EXPECT_TRUE(s2.connected);
        EXPECT_EQ(s2.bridge, "bridge-1");
        EXPECT_EQ(s2.exit, "exit-1.test");

        broker.setInfoStatus(503);
        EXPECT_FALSE((co_await ex.status()).brokerOK);

        // Direct mode: the node stands in for bridge and exit, and the broker is not probed.
        config::Config direct = brokerConfig(broker.url());
        direct.DirectNode.name = "Tokyo 1";
        direct.DirectNode.address = "198.51.100.7";
        direct.DirectNode.port = 8080;
        ex.updateConfig(direct);
        broker.clearCalls();
        auto s3 = co_await ex.status();
        EXPECT_EQ(s3.bridge, "Tokyo 1");
        EXPECT_EQ(s3.exit, "198.51.100.7");
        EXPECT_FALSE(s3.brokerOK);
        EXPECT_TRUE(broker.calls().empty());

        // No broker listening: false, within the probe's bound.
        config::Config gone = brokerConfig("http://127.0.0.1:" + std::to_string(varkel::testing::free_port()));
        ex.updateConfig(gone);
        EXPECT_FALSE((co_await ex.status()).brokerOK);
        co_return true;
      }(pool, logs));
  EXPECT_TRUE(ok_);
}

TEST(Exchanger, FetchNodesRetriesOnceOnTokenErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> errors;  // broker answers to successive get_nodes calls
    std::vector<std::string> wantCalls;
    std::string wantError;  // empty: success with two nodes
  };
  const std::vector<Case> cases = {
      // A token is had before the first request, so the broker never sees a request without one.
      {"token expired: authenticate again and retry",
       {"token expired"},
       {"v1.authenticate", "v1.get_nodes", "v1.authenticate", "v1.get_nodes"},
       ""},
      {"bad token twice: the second failure is returned",
       {"bad token", "invalid token"},
       {"v1.authenticate", "v1.get_nodes", "v1.authenticate", "v1.get_nodes"},
       "invalid token"},
      {"rate limited: returned at once", {"rate limited"}, {"v1.authenticate", "v1.get_nodes"}, "rate limited"},
      {"success at once", {}, {"v1.authenticate", "v1.get_nodes"}, ""},
  };
  for (const auto& c : cases) {
    asio::thread_pool pool(2);
    Logs logs;
    auto ok_ = run_task([](asio::thread_pool& pool, Logs& logs, const Case& c) -> Task<bool> {
      auto io = co_await asio::this_coro::executor;
      FakeBroker broker(io);
      auto script = std::make_shared<Script>();
      script->nodesErrors = c.errors;
      install(broker, script);
      tunnel::Exchanger ex(brokerConfig(broker.url()), pool, logs.fn(), fastOptions());
      auto nodes = co_await ex.fetchNodes();
      EXPECT_EQ(broker.calls(), c.wantCalls) << c.name;
      if (c.wantError.empty()) {
        EXPECT_TRUE(nodes.ok()) << c.name << ": " << nodes.error().text();
        if (nodes.ok()) { EXPECT_EQ(nodes->size(), 2u) << c.name; }
      } else {
        EXPECT_EQ(nodes.error().text(), c.wantError) << c.name;
      }
      co_return true;
    }(pool, logs, c));
    EXPECT_TRUE(ok_);
  }
}

TEST(Exchanger, DirectModeOperations) {
  asio::thread_pool pool(1);
  Logs logs;
  auto ok_ = run_task([](asio::thread_pool& pool, Logs& logs) -> Task<bool> {
    tunnel::Exchanger ex(config::Config(), pool, logs.fn(), fastOptions());
    EXPECT_FALSE(ex.isDirect());
    auto none = co_await ex.dialDirect("example.org:80");
    EXPECT_EQ(none.error().text(), "no direct node configured");

    config::Config cfg;
    cfg.DirectNode.id = "n1";
    cfg.DirectNode.protocol = "VMess";  // registry names are exact
    cfg.DirectNode.address = "127.0.0.1";
    cfg.DirectNode.port = 1;
    ex.updateConfig(cfg);
    EXPECT_TRUE(ex.isDirect());
    EXPECT_EQ(ex.directNodeInfo().id, "n1");
    auto wrong = co_await ex.dialDirect("example.org:80");
    EXPECT_EQ(wrong.error().text(), "node: no transport registered for protocol \"VMess\" (plug one in)");

    // The node list in direct mode is the node alone, without a broker.
    auto nodes = co_await ex.fetchNodes();
    EXPECT_TRUE(nodes.ok());
    if (nodes.ok()) { EXPECT_EQ(*nodes, std::vector<protocol::NodeDescriptor>{cfg.DirectNode}); }
    // Establishing in direct mode marks the tunnel up and touches no broker.
    EXPECT_FALSE(co_await ex.establish());
    EXPECT_TRUE(ex.isConnected());
    ex.dropSession();
    EXPECT_FALSE(ex.isConnected());

    // Clearing the node returns to broker mode.
    ex.updateConfig(config::Config());
    EXPECT_FALSE(ex.isDirect());
    EXPECT_EQ(ex.directNodeInfo().address, "");
    co_return true;
  }(pool, logs));
  EXPECT_TRUE(ok_);
}
