// varkel-client carrying traffic: beside the lab broker and bridge, a connect through the control
// API makes the local SOCKS5 and HTTP proxies reach a local web server through the obfuscated,
// multiplexed tunnel; status follows; disconnect and quit switch the system proxy off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/base/json.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    site.emplace();
    std::ofstream(site->file("index.html")) << "hello through the tunnel\n";
    webPort = free_port();
    web = Process::start({"/usr/bin/python3", "-m", "http.server", std::to_string(webPort), "--bind", "127.0.0.1",
                          "-d", site->path()});
    ASSERT_TRUE(wait_for_port(webPort)) << web.output();

    brokerPort = free_port();
    bridgePort = free_port();
    key = home.file("token.key");
    broker = Process::start({bin_path("varkel-lab"), "broker", "--listen", "127.0.0.1:" + std::to_string(brokerPort),
                             "--key-file", key, "--exit-host", "lab-exit", "--bridge",
                             "b1=127.0.0.1:" + std::to_string(bridgePort)});
    ASSERT_TRUE(wait_for_port(brokerPort)) << broker.output();
    startBridge();

    controlPort = free_port();
    socksPort = free_port();
    httpPort = free_port();
    env = {
        {"XDG_CONFIG_HOME", home.path()},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"VARKEL_DEFAULT_API_URL", "http://127.0.0.1:9/api"},
        {"VARKEL_DEFAULT_CONFIG_URL", "http://127.0.0.1:9/api/config"},
        {"VARKEL_RULES_DOMAIN_URLS", "http://127.0.0.1:9/d"},
        {"VARKEL_RULES_IP_URLS", "http://127.0.0.1:9/i"},
        {"VARKEL_LAMBDA_ENDPOINT", "http://127.0.0.1:9"},
        {"VARKEL_IP_ECHO_HOST", "127.0.0.1"},
    };
    cfgPath = home.path() + "/Varkel/varkel-client.json";
    Process gen = Process::start({bin_path("varkel-client"), "-generate-config"}, env);
    ASSERT_EQ(gen.wait(), 0) << gen.output();
    auto j = ordered_json::parse(read_file_text(cfgPath));
    j["broker_url"] = "http://127.0.0.1:" + std::to_string(brokerPort);
    j["control_addr"] = "127.0.0.1:" + std::to_string(controlPort);
    j["socks_addr"] = "127.0.0.1:" + std::to_string(socksPort);
    j["http_addr"] = "127.0.0.1:" + std::to_string(httpPort);
    std::ofstream(cfgPath) << j.dump(2);
    client = Process::start({bin_path("varkel-client")}, env);
    ASSERT_TRUE(wait_for_port(controlPort, 20s)) << client.output();
  }

  void startBridge() {
    bridge = Process::start({bin_path("varkel-lab"), "bridge", "--listen", "127.0.0.1:" + std::to_string(bridgePort),
                             "--key-file", key, "--exit-host", "lab-exit", "--resolve",
                             "site.example=127.0.0.1:" + std::to_string(webPort)});
    ASSERT_TRUE(wait_for_port(bridgePort)) << bridge.output();
  }

  std::string control(const std::string& path) { return "http://127.0.0.1:" + std::to_string(controlPort) + path; }
  json post(const std::string& path, const std::string& body = "") {
    auto out = curl({"-X", "POST", "-d", body, control(path)});
    auto j = parse_json(out);
    return j ? *j : json(out);
  }
  json status() {
    auto j = parse_json(curl({control("/v1/status")}));
    return j ? *j : json();
  }
  std::string proxyMode() {
    Process p = Process::start({"/usr/bin/gsettings", "get", "org.gnome.system.proxy", "mode"}, env);
    p.wait();
    return p.output();
  }

  TempDir home;
  std::optional<TempDir> site;
  std::map<std::string, std::string> env;
  std::string key, cfgPath;
  uint16_t webPort = 0, brokerPort = 0, bridgePort = 0, controlPort = 0, socksPort = 0, httpPort = 0;
  Process web, broker, bridge, client;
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

  json st = status();
  EXPECT_EQ(st["connected"]["connected"], true) << st.dump();
  EXPECT_EQ(st["connected"]["bridge"], "b1");
  EXPECT_EQ(st["connected"]["exit"], "lab-exit");
  EXPECT_GE(st["usage"]["nconns"].get<int64_t>(), 3);
  EXPECT_GT(st["usage"]["down_bytes"].get<int64_t>(), 3 * 24);

  // test_ip needs a direct node.
  auto ip = parse_json(curl({control("/v1/test_ip")}));
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ((*ip)["ip"], "dial err: no direct node configured");

  // The bridge dies: the tunnel is down until it returns, then the loop reconnects.
  bridge.stop();
  EXPECT_TRUE(wait_until([&] { return status()["connected"]["connected"] == false; }, 20s));
  int rc = 0;
  curl({"--socks5-hostname", socks, "http://site.example/index.html"}, &rc);
  EXPECT_NE(rc, 0);
  startBridge();
  EXPECT_TRUE(wait_until([&] { return status()["connected"]["connected"] == true; }, 30s)) << client.output();
  EXPECT_EQ(curl({"--socks5-hostname", socks, "http://site.example/index.html"}), "hello through the tunnel\n");

  EXPECT_EQ(post("/v1/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(status()["connected"]["connected"], false);
  EXPECT_NE(proxyMode().find("none"), std::string::npos);

  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
}

TEST_F(Tunnel, ModeRoutingAndSocks5Switches) {
  json m = post("/v1/set_mode", R"({"mode":"SOCKS","dns_upstream":"1.1.1.1","allow_lan":false,"bypass_china":false})");
  EXPECT_EQ(m, json::parse(
                   R"({"ok":true,"mode":"socks","dns_upstream":"1.1.1.1:53","allow_lan":false,"bypass_china":false})"));
  auto saved = json::parse(read_file_text(cfgPath));
  EXPECT_EQ(saved["block_lan"], true);
  EXPECT_EQ(saved["proxy_china"], true);
  EXPECT_EQ(saved["dns_upstream"], "1.1.1.1:53");
  EXPECT_EQ(post("/v1/set_mode", R"({"mode":"udp"})"), json("mode must be socks|tun\n"));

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
