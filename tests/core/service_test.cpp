// Start, the control record, /v1/status, /v1/quit and /v1/rules/update in one process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/service/service.h"
#include "lib/base/json.h"
#include "platform/system.h"
#include "tests/core/control_http.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::service;
using namespace std::chrono_literals;
using varkel::testing::RawConn;
using varkel::testing::rawRequest;
using varkel::testing::roundTrip;
using varkel::testing::TempDir;

namespace {

// Nothing in these tests reaches beyond loopback.
const bool kLoopbackOnly = varkel::testing::pointOutsideHostsAtClosedPort();

// Returns the file's exact bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    port = varkel::testing::free_port();
    addr = "127.0.0.1:" + std::to_string(port);
    path = dir.file("varkel-client.json");
    deadBroker = "http://127.0.0.1:" + std::to_string(varkel::testing::free_port());
  }
  // The service is stopped while its runtime still works, then the runtime is stopped so that
  // run() returns and the thread can be joined; destroying a joinable std::thread would terminate
  // the process. svc stays null in tests that call only start().
  void TearDown() override {
    if (svc) svc->Stop();
    rt.stop();
    if (loop.joinable()) loop.join();
  }

  // extra lands just before the closing brace, so it must begin with a comma: `, "mode": "tun"`
  // yields `"socks_addr": "", "mode": "tun"}`. The temporary stream closes at the end of the
  // statement, so the text is on disk before Start reads it.
  void writeConfig(const std::string& extra = "") {
    std::ofstream(path) << R"({"uid": 11, "secret": "s", "broker_url": ")" << deadBroker << R"(", "control_addr": ")"
                        << addr << R"(", "http_addr": "", "socks_addr": "")" << extra << "}";
  }

  Result<std::unique_ptr<Service>> start() {
    service::StartOptions o;
    o.listenRetry.window = 300ms;
    o.listenRetry.interval = 50ms;
    return Start(rt, path, o);
  }

  // A failed ASSERT returns from this helper only, not from the test that called it.
  void startServing() {
    auto s = start();
    ASSERT_TRUE(s.ok()) << s.error().text();
    svc = std::move(*s);
    // The test thread blocks in its HTTP calls, so the runtime needs a thread of its own to answer
    // them.
    loop = std::thread([this] { rt.run(); });
  }

  // Gives a null json when there is no response or the status is not 200, which the caller's
  // is_object() check catches.
  json status() {
    auto r = roundTrip(port, rawRequest("POST", "/v1/status", addr));
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }

  TempDir dir;
  Runtime rt{2};
  std::thread loop;
  // Declared after rt, and therefore destroyed before the runtime it was started on.
  std::unique_ptr<Service> svc;
  uint16_t port = 0;
  std::string addr, path, deadBroker;
};

}  // namespace

TEST_F(Started, StatusReportsEveryKey) {
  const std::string s5 = "127.0.0.1:" + std::to_string(varkel::testing::free_port());
  writeConfig(R"(, "dns_upstream": "1.1.1.1:53", "block_lan": true, "socks5_enabled": true, "socks5_addr": ")" + s5 +
              R"(")");
  startServing();
  json s = status();
  ASSERT_TRUE(s.is_object());
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"allow_lan", "api_email", "api_route", "api_url", "block_outside", "bypass_china",
                                      "connected", "control_url", "dns_upstream", "elevated", "is_mobile", "kicked",
                                      "mode", "rules", "socks5", "socks_addr", "udp", "udp_blocked", "usage"}));
  EXPECT_EQ(s["connected"], (json{{"connected", false},
                                  {"bridge", ""},
                                  {"exit", ""},
                                  {"uid", 11},
                                  {"broker_url", deadBroker},
                                  {"broker_ok", false}}));
  EXPECT_EQ(s["usage"],
            (json{{"up_bytes", 0}, {"down_bytes", 0}, {"up_rate", 0}, {"down_rate", 0}, {"nconns", 0}, {"active", 0}}));
  // Start opens the optional listener when it is enabled; its port was free a moment ago.
  EXPECT_EQ(s["socks5"], (json{{"enabled", true}, {"addr", s5}, {"running", true}}));
  EXPECT_EQ(s["mode"], "socks");
  EXPECT_EQ(s["socks_addr"], "");
  EXPECT_EQ(s["dns_upstream"], "1.1.1.1:53");
  EXPECT_EQ(s["allow_lan"], false);
  EXPECT_EQ(s["block_outside"], false);
  EXPECT_EQ(s["bypass_china"], true);
  EXPECT_EQ(s["udp"], false);
  EXPECT_EQ(s["udp_blocked"], "");  // UDP is off: nothing is refused for the broker path
  EXPECT_EQ(s["api_url"], "http://127.0.0.1:9/api");
  EXPECT_EQ(s["api_route"], "");
  EXPECT_EQ(s["kicked"], "");
  EXPECT_EQ(s["is_mobile"], false);
  EXPECT_EQ(s["elevated"], platform::isElevated());
  EXPECT_EQ(s["control_url"], "http://" + addr);
  EXPECT_EQ(s["rules"]["source"], "builtin");
  // The built-in lists are built off the start-up path: they arrive shortly after Start.
  for (int i = 0; i < 500 && s["rules"]["domains"].get<int64_t>() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s = status();
  }
  EXPECT_GT(s["rules"]["domains"].get<int64_t>(), 0);
  EXPECT_TRUE(s["rules"]["updated_at"].is_string());

  // GET works too; a foreign Origin does not.
  auto get = roundTrip(port, rawRequest("GET", "/v1/status", "localhost:" + std::to_string(port)));
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  auto foreign = roundTrip(port, rawRequest("POST", "/v1/status", addr, {{"Origin", "http://evil.example"}}));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(Started, QuitAnswersBeforeTheServerCloses) {
  writeConfig();
  startServing();
  RawConn conn(port);
  // Keep-alive: the server, not the request, ends this connection.
  ASSERT_TRUE(conn.send(rawRequest("POST", "/v1/quit", addr, {}, "", false)));
  auto r = conn.readResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  EXPECT_TRUE(conn.closedByPeer());
  // Wait returns an error value that is false when there is none. TearDown still calls Stop
  // afterwards, so Stop must accept a service that has already ended.
  EXPECT_FALSE(svc->Wait()) << "quit is a normal end";
  EXPECT_FALSE(RawConn(port).ok());
}

TEST_F(Started, MalformedFileEndsStartWithBadConfig) {
  std::ofstream(path) << "{\"uid\": ";
  auto s = start();
  ASSERT_FALSE(s.ok());
  // The first line names the file; the decoder's reason follows on the next.
  EXPECT_EQ(s.error().text().substr(0, s.error().text().find('\n')), "bad config " + path);
  EXPECT_NE(s.error().text().find("\njson: "), std::string::npos) << s.error().text();
  // A file that fails to decode must keep its bytes; writing defaults over it would lose the
  // user's settings.
  EXPECT_EQ(readAll(path), "{\"uid\": ");
}

TEST_F(Started, BusyControlPortEndsStartWithTheBindError) {
  writeConfig();
  asio::io_context io;
  auto holder = http::listenTCP(io.get_executor(), addr);
  ASSERT_TRUE(holder.ok());
  auto s = start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "listen tcp " + addr + ": bind: address already in use");
}

TEST_F(Started, TunWithoutElevationRunsInSmartMode) {
  if (platform::isElevated()) GTEST_SKIP() << "runs elevated: global mode would be honoured";
  writeConfig(R"(, "mode": "tun")");
  startServing();
  EXPECT_EQ(status()["mode"], "socks");
  // Only the running mode falls back. The file keeps the user's choice, so a later elevated run
  // can honour it.
  EXPECT_EQ(json::parse(readAll(path))["mode"], "tun");
}

TEST_F(Started, RulesUpdateIsPostOnlyAndReportsTheDownloadFailure) {
  writeConfig();
  startServing();
  auto get = roundTrip(port, rawRequest("GET", "/v1/rules/update", addr));
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 405);
  auto post = roundTrip(port, rawRequest("POST", "/v1/rules/update", addr));
  ASSERT_TRUE(post.has_value());
  // A failed download is reported in the body with ok false, not through the HTTP status.
  ASSERT_EQ(post->status, 200);
  json j = json::parse(post->body);
  EXPECT_EQ(j["ok"], false);  // every source is a closed loopback port
  EXPECT_FALSE(j["msg"].get<std::string>().empty());
  EXPECT_EQ(j["rules"]["source"], "builtin");
}

TEST_F(Started, UnknownPathsFallToThePage) {
  writeConfig();
  startServing();
  for (const char* p : {"/v1/acct/no_such_call", "/v1/nothing"}) {
    auto r = roundTrip(port, rawRequest("GET", p, addr));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404) << p;
    EXPECT_EQ(r->body, "404 page not found\n") << p;
    EXPECT_EQ(r->headers["x-frame-options"], "DENY") << p;
  }
  // The account operations are in the table Start serves.
  auto me = roundTrip(port, rawRequest("GET", "/v1/acct/me", addr));
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(json::parse(me->body), (json{{"ok", false}, {"code", 0}, {"msg", "未登录"}, {"field", ""}}));
  // And the order endpoints.
  auto order = roundTrip(port, rawRequest("GET", "/v1/acct/order_status?order_no=A1", addr));
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(json::parse(order->body), (json{{"ok", false}, {"code", 0}, {"msg", "未登录"}, {"field", ""}}));
  // So is the version check; with the backend on a closed port it says why it has no answer.
  auto check = roundTrip(port, rawRequest("GET", "/v1/update/check", addr));
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->status, 200);
  json cj = json::parse(check->body);
  EXPECT_EQ(cj["code"], 0);
  // rfind with position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(cj["msg"].get<std::string>().rfind("无法获取版本信息: ", 0), 0u) << check->body;
  auto page = roundTrip(port, rawRequest("GET", "/", addr));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
}

TEST_F(Started, ConcurrentSavesLeaveTheLatestStateOnDisk) {
  writeConfig();
  auto s = start();
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto ctl = (*s)->ctl;
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; t++) {
    writers.emplace_back([ctl, t] {
      for (int i = 0; i < 40; i++) {
        ctl->config->changeConfig(
            [&](config::Config& c) { c.SelectedNode = "node-" + std::to_string(t) + "-" + std::to_string(i); });
        EXPECT_FALSE(ctl->config->saveConfigNow());
      }
    });
  }
  for (auto& w : writers) w.join();
  auto onDisk = decodeConfig(readAll(path), config::Config());
  ASSERT_TRUE(onDisk.ok()) << readAll(path);
  EXPECT_EQ(onDisk->SelectedNode, ctl->config->currentConfig().SelectedNode);
  EXPECT_EQ(onDisk->UID, 11u);
}
