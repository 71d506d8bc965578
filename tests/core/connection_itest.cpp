// varkel-client carrying traffic: beside the lab broker and bridge, a connect through the control
// API makes the local SOCKS5 and HTTP proxies reach a local web server through the obfuscated,
// multiplexed tunnel; status follows; disconnect and quit switch the system proxy off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/base/json.h"
#include "tests/core/lab_fixture.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

class Tunnel : public LabTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    site.emplace();
    std::ofstream(site->file("index.html")) << "hello through the tunnel\n";
    webPort = free_port();
    web = startWebServer(webPort, site->path());
    ASSERT_TRUE(wait_for_port(webPort)) << web.output();
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startSiteBridge());
    ASSERT_NO_FATAL_FAILURE(startClient());
  }

  void startSiteBridge() { startBridge({{"site.example", local(webPort)}}); }

  std::optional<TempDir> site;
  uint16_t webPort = 0;
  Process web;
};

}  // namespace

TEST_F(Tunnel, BrokerPathCarriesSocksAndHttpTrafficAndStatusFollows) {
  // The generated file selects "auto", which needs an account; the broker path has no node.
  EXPECT_EQ(post("/v1/connect")["msg"], "登录已过期，请重新登录");
  EXPECT_EQ(post("/v1/select_node", "not json"), json::parse(R"({"ok":true,"selected":""})"));
  EXPECT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << client.output();
  EXPECT_NE(proxyMode().find("manual"), std::string::npos);

  const std::string socks = "127.0.0.1:" + std::to_string(socksPort);
  const std::string http = "http://127.0.0.1:" + std::to_string(httpPort);
  EXPECT_EQ(curl({"--socks5-hostname", socks, "http://site.example/index.html"}), "hello through the tunnel\n");
  EXPECT_EQ(curl({"-x", http, "http://site.example/index.html"}), "hello through the tunnel\n");
  EXPECT_EQ(curl({"-p", "-x", http, "http://site.example/index.html"}), "hello through the tunnel\n");

  // The connect's own establishment and the loop's overlap; the one stored first is closed, and
  // the loop, seeing its session end, reconnects once after a short wait.
  EXPECT_TRUE(wait_until([&] { return status()["connected"]["connected"] == true; }, 20s)) << client.output();
  json st = status();
  EXPECT_EQ(st["connected"]["connected"], true) << st.dump();
  EXPECT_EQ(st["connected"]["bridge"], "b1");
  EXPECT_EQ(st["connected"]["exit"], "lab-exit");
  EXPECT_GE(st["usage"]["nconns"].get<int64_t>(), 3);
  EXPECT_GT(st["usage"]["down_bytes"].get<int64_t>(), 3 * 24);

  // test_ip needs a direct node.
  auto ip = parseJSON(curl({control("/v1/test_ip")}));
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ((*ip)["ip"], "dial err: no direct node configured");

  // The bridge dies: the tunnel is down until it returns, then the loop reconnects.
  bridge.stop();
  EXPECT_TRUE(wait_until([&] { return status()["connected"]["connected"] == false; }, 20s));
  int rc = 0;
  curl({"--socks5-hostname", socks, "http://site.example/index.html"}, &rc);
  EXPECT_NE(rc, 0);
  startSiteBridge();
  EXPECT_TRUE(wait_until([&] { return status()["connected"]["connected"] == true; }, 30s)) << client.output();
  EXPECT_EQ(curl({"--socks5-hostname", socks, "http://site.example/index.html"}), "hello through the tunnel\n");

  // The break above was logged as one; the deliberate disconnect and the quit below are not.
  auto breaks = [&] {
    const std::string out = client.output(), line = "bridge session broke; reconnecting";
    int n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  const int broken = breaks();
  EXPECT_GE(broken, 1) << client.output();
  EXPECT_EQ(post("/v1/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(status()["connected"]["connected"], false);
  EXPECT_NE(proxyMode().find("none"), std::string::npos);

  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  EXPECT_EQ(breaks(), broken) << client.output();
  // Every broker request carried a token the client had asked for first.
  EXPECT_EQ(broker.output().find("invalid token"), std::string::npos) << broker.output();
}

TEST_F(Tunnel, ModeRoutingAndSocks5Switches) {
  json m = post("/v1/set_mode", R"({"mode":"SOCKS","dns_upstream":"1.1.1.1","allow_lan":false,"bypass_china":false})");
  EXPECT_EQ(m, json::parse(R"({"ok":true,"mode":"socks","dns_upstream":"1.1.1.1:53","allow_lan":false,)"
                           R"("bypass_china":false,"block_outside":false})"));
  auto saved = json::parse(read_file_text(cfgPath));
  EXPECT_EQ(saved["block_lan"], true);
  EXPECT_EQ(saved["proxy_china"], true);
  EXPECT_EQ(saved["dns_upstream"], "1.1.1.1:53");
  EXPECT_EQ(post("/v1/set_mode", R"({"mode":"udp"})"), json("mode must be socks|tun\n"));
  // The kill switch in smart mode: stored and answered, no firewall change (the table belongs
  // to global mode); a body with a value of the wrong type applies nothing.
  EXPECT_EQ(post("/v1/set_mode", R"({"block_outside":true})")["block_outside"], true);
  EXPECT_EQ(json::parse(read_file_text(cfgPath))["block_outside"], true);
  EXPECT_EQ(post("/v1/set_mode", R"({"block_outside":"yes","allow_lan":true})")["block_outside"], true);
  EXPECT_EQ(post("/v1/set_mode", R"({"block_outside":false})")["block_outside"], false);
  EXPECT_FALSE(json::parse(read_file_text(cfgPath)).contains("block_outside"));

  json bad = post("/v1/socks5", R"({"addr":"localhost:1080","enabled":true})");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["field"], "addr");
  EXPECT_EQ(bad["msg"], "只能使用本机地址 127.0.0.1，避免被局域网访问");

  uint16_t s5 = free_port();
  json on = post("/v1/socks5", R"({"addr":"127.0.0.1:)" + std::to_string(s5) + R"(","enabled":true})");
  EXPECT_EQ(on["ok"], true) << on.dump();
  EXPECT_EQ(on["data"]["running"], true);
  EXPECT_TRUE(wait_for_port(s5));
  EXPECT_EQ(status()["socks5"]["running"], true);
  json off = post("/v1/socks5", R"({"enabled":false})");
  EXPECT_EQ(off["data"]["running"], false);

  // A port another program holds: the switch is refused and stored off.
  uint16_t held = free_port();
  Process holder = Process::start({bin_path("varkel-lab"), "broker", "--listen", "127.0.0.1:" + std::to_string(held)});
  ASSERT_TRUE(wait_for_port(held));
  json busy = post("/v1/socks5", R"({"addr":"127.0.0.1:)" + std::to_string(held) + R"(","enabled":true})");
  EXPECT_EQ(busy["ok"], false);
  EXPECT_NE(busy["msg"].get<std::string>().find("无法监听（可能被占用）"), std::string::npos) << busy.dump();
  EXPECT_EQ(status()["socks5"]["enabled"], false);
  EXPECT_EQ(json::parse(read_file_text(cfgPath)).value("socks5_enabled", false), false);

  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0);
}
