// Many handlers change the running configuration at once: whatever order their saves finish in,
// the exchanger ends up with the copy of the last change, so its routing follows what the file
// and /v1/status say.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/service/service.h"
#include "lib/base/json.h"
#include "lib/china/china.h"
#include "tests/core/control_http.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::service;
using namespace std::chrono_literals;
using varkel::testing::rawRequest;
using varkel::testing::roundTrip;
using varkel::testing::TempDir;

namespace {

// Nothing in these tests reaches beyond loopback.
const bool kLoopbackOnly = varkel::testing::pointOutsideHostsAtClosedPort();

// An address of the built-in China list.
constexpr const char* kChineseIP = "1.0.1.5";

class ConfigOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    port = varkel::testing::free_port();
    addr = "127.0.0.1:" + std::to_string(port);
    path = dir.file("varkel-client.json");
    std::string deadBroker = "http://127.0.0.1:" + std::to_string(varkel::testing::free_port());
    std::ofstream(path) << R"({"uid": 11, "secret": "s", "broker_url": ")" << deadBroker << R"(", "control_addr": ")"
                        << addr << R"(", "http_addr": "", "socks_addr": "", "selected_node": ""})";
    service::StartOptions o;
    o.listenRetry.window = 300ms;
    o.listenRetry.interval = 50ms;
    auto s = Start(rt, path, o);
    ASSERT_TRUE(s.ok()) << s.error().text();
    svc = std::move(*s);
    loop = std::thread([this] { rt.run(); });
  }
  void TearDown() override {
    if (svc) svc->Stop();
    rt.stop();
    if (loop.joinable()) loop.join();
  }

  // The same path posted from many threads at once, one body each; every answer must be 200.
  void postAll(const std::string& target, const std::vector<std::string>& bodies) {
    std::vector<std::thread> senders;
    std::vector<int> codes(bodies.size(), 0);
    for (std::size_t i = 0; i < bodies.size(); i++) {
      senders.emplace_back([&, i] {
        auto r = roundTrip(port, rawRequest("POST", target, addr, {{"Content-Type", "application/json"}}, bodies[i]));
        codes[i] = r ? r->status : -1;
      });
    }
    for (auto& s : senders) s.join();
    for (std::size_t i = 0; i < codes.size(); i++) EXPECT_EQ(codes[i], 200) << target << " " << bodies[i];
  }

  json status() {
    auto r = roundTrip(port, rawRequest("GET", "/v1/status", addr));
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }

  json file() {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return json::parse(ss.str());
  }

  TempDir dir;
  Runtime rt{4};
  std::thread loop;
  std::unique_ptr<Service> svc;
  uint16_t port = 0;
  std::string addr, path;
};

}  // namespace

TEST_F(ConfigOrder, ConcurrentBypassChinaTogglesRouteByTheFinalSetting) {
  auto& ctl = svc->ctl;
  // Start loads the China lists in the background; until they are in use no address is Chinese.
  for (int i = 0; i < 1000 && !china::defaultRules().ready(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(china::defaultRules().ready()) << "the China lists were not loaded within 10 s";
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> bodies;
    for (int i = 0; i < 40; i++)
      bodies.push_back(std::string(R"({"bypass_china":)") + ((i + round) % 2 ? "true" : "false") + "}");
    postAll("/v1/set_mode", bodies);

    json st = status();
    ASSERT_TRUE(st.is_object());
    const bool bypassChina = st["bypass_china"].get<bool>();
    EXPECT_EQ(!file().value("proxy_china", false), bypassChina) << "the file and /v1/status disagree";
    // The routing decision of the proxies: a Chinese address goes out directly exactly when the
    // final setting says so.
    EXPECT_EQ(ctl->router->bypass(kChineseIP), bypassChina);
    EXPECT_EQ(ctl->ex->currentCfg().ProxyChina, !bypassChina);
  }
}

TEST_F(ConfigOrder, ConcurrentAuthenticatesLeaveTheExchangerWithTheStoredUser) {
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string broker = "http://127.0.0.1:" + std::to_string(varkel::testing::free_port());
    std::vector<std::string> bodies;
    for (int i = 0; i < 60; i++) {
      bodies.push_back(R"({"broker_url":")" + broker + R"(","uid":)" + std::to_string(1000 + round * 100 + i) +
                       R"(,"secret":"s)" + std::to_string(i) + R"("})");
    }
    postAll("/v1/authenticate", bodies);

    const uint64_t stored = file()["uid"].get<uint64_t>();
    EXPECT_EQ(svc->ctl->config->currentConfig().UID, stored);
    // The exchanger's user, as /v1/status shows it and as the broker would be asked for.
    EXPECT_EQ(status()["connected"]["uid"].get<uint64_t>(), stored);
    auto cfg = svc->ctl->ex->currentCfg();
    EXPECT_EQ(cfg.UID, stored);
    EXPECT_EQ(cfg.Secret, "s" + std::to_string(stored - 1000 - round * 100));
  }
}
