// varkel-client signed in to the lab account backend, whose nodes point at a real v2ray VMess
// server on loopback: the node list, selection (a plain node, a VIP-locked one, "auto"), connect
// and traffic through the local proxies, a dynamic node handed out after some polls, the
// heartbeats and leaves the backend records, the node list after a restart, and a sign-in of the
// same account elsewhere that disconnects and signs out this client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/base/json.h"
#include "tests/core/lab_fixture.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUUID = "7b5f0a3e-8c1d-4e2f-9a6b-3c4d5e6f7a8b";
constexpr const char* kSite = "site.example";
constexpr const char* kPage = "hello through the account node\n";
constexpr const char* kEmail = "u@lab.example";
constexpr const char* kPassword = "secret-pass-1";

class AccountNodes : public LabTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    if (!v2ray_available()) GTEST_SKIP() << "v2ray is not installed";

    std::filesystem::create_directories(home.file("site"));
    std::ofstream(home.file("site/index.html")) << kPage;
    webPort = free_port();
    web = startWebServer(webPort, home.file("site"));
    ASSERT_TRUE(wait_for_port(webPort)) << web.output();
    nodePort = free_port();
    V2RayUser u;
    u.id = kUUID;
    v2ray = V2Ray::start(v2ray_loopback_node_config(nodePort, {u}, {{kSite, local(webPort)}}), {nodePort});

    acctPort = free_port();
    lab = Process::start({bin_path("varkel-lab"), "account", "--listen", local(acctPort), "--db",
                          home.file("account.db"), "--kdf-iterations", "1000"});
    ASSERT_TRUE(wait_for_port(acctPort)) << lab.output();
    auto node = [&](int id, json extra) {
      json n = {{"id", id},
                {"name", "node " + std::to_string(id)},
                {"server", "127.0.0.1"},
                {"server_port", nodePort},
                {"uuid", kUUID},
                {"weight", id}};
      for (auto& [k, v] : extra.items()) n[k] = v;
      return n;
    };
    json seed = {
        {"accounts", json::array({json{{"email", kEmail}, {"password", kPassword}, {"time_days", 30}}})},
        {"countries", json::array({
                          json{{"id", 1},
                               {"name", "日本"},
                               {"name_en", "Japan"},
                               {"code", "JP"},
                               {"weight", 5},
                               {"nodes", json::array({node(11, {}), node(12, {{"dynamic", 1}, {"ready_after", 3}}),
                                                      node(13, {{"is_vip", 1}})})}},
                          json{{"id", 2},
                               {"name", "美国"},
                               {"name_en", "USA"},
                               {"code", "US"},
                               {"weight", 1},
                               {"nodes", json::array()}},
                      })},
    };
    json seeded = labCall("/lab/seed", seed.dump());
    ASSERT_EQ(seeded["code"], 200) << seeded.dump() << lab.output();

    ASSERT_NO_FATAL_FAILURE(
        configureClient("127.0.0.1", [&](ordered_json& j) { j["api_url"] = "http://" + local(acctPort) + "/api/"; }));
    env["VARKEL_ACCOUNT_TICK_MS"] = "300";
    ASSERT_NO_FATAL_FAILURE(launchClient());
  }

  json labCall(const std::string& path, const std::string& body = "{}") {
    std::string out = curl(
        {"-s", "-X", "POST", "-H", "Content-Type: application/json", "-d", body, "http://" + local(acctPort) + path});
    return parseJSON(out).value_or(json(out));
  }
  // The backend's presence events for the node, as "heartbeat"/"leave" in order.
  std::vector<std::string> presenceKinds(int node) {
    json p = labCall("/lab/presence");
    std::vector<std::string> kinds;
    for (const auto& e : p["data"]["events"]) {
      if (e["node_id"] == node) kinds.push_back(e["kind"]);
    }
    return kinds;
  }
  bool livePresence(int node) {
    json p = labCall("/lab/presence");
    for (const auto& e : p["data"]["live"]) {
      if (e["node_id"] == node) return true;
    }
    return false;
  }
  std::vector<std::string> nodeIDs(const json& answer) {
    std::vector<std::string> ids;
    for (const auto& n : answer["data"]["nodes"]) ids.push_back(n["id"]);
    return ids;
  }
  void expectTraffic() {
    const std::string url = std::string("http://") + kSite + "/index.html";
    EXPECT_EQ(curl({"--socks5-hostname", local(socksPort), url}), kPage) << logs();
    EXPECT_EQ(curl({"-x", "http://" + local(httpPort), url}), kPage) << logs();
  }
  std::string logs() { return client.output() + "\n--- lab ---\n" + lab.output(); }

  uint16_t webPort = 0, nodePort = 0, acctPort = 0;
  Process web, lab;
  std::unique_ptr<V2Ray> v2ray;
};

}  // namespace

TEST_F(AccountNodes, SignedInClientUsesAccountNodesAndIsKickedBySignInElsewhere) {
  json login = post("/v1/acct/login", json{{"email", kEmail}, {"password", kPassword}}.dump());
  ASSERT_EQ(login["ok"], true) << login.dump() << logs();

  json nodes = get("/v1/acct/nodes");
  ASSERT_EQ(nodes["ok"], true) << nodes.dump() << logs();
  EXPECT_EQ(nodes["data"]["countries"][0]["code"], "US");
  EXPECT_EQ(nodes["data"]["countries"][1]["code"], "JP");
  EXPECT_EQ(nodeIDs(nodes), (std::vector<std::string>{"api-11", "api-12", "api-13"}));
  EXPECT_EQ(nodes["data"]["nodes"][0]["uuid"], kUUID) << "the sealed credential is opened";
  EXPECT_EQ(nodes["data"]["selected"], "auto");

  // A VIP node for an account without VIP: its lock text.
  json locked = post("/v1/select_node", R"({"id":"api-13"})");
  EXPECT_EQ(locked, json::parse(R"({"ok":false,"msg":"该节点仅限 VIP 会员使用，请购买VIP会员","lock":"vip"})"));

  EXPECT_EQ(post("/v1/select_node", R"({"id":"api-11"})"), json::parse(R"({"ok":true,"selected":"api-11"})"));
  EXPECT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << logs();
  expectTraffic();
  json st = status();
  EXPECT_EQ(st["connected"]["connected"], true) << st.dump();
  EXPECT_EQ(st["connected"]["bridge"], "node 11") << st.dump();
  EXPECT_TRUE(wait_until([&] { return livePresence(11); }, 10s)) << logs();

  // Auto: among the two usable nodes (11, and the dynamic 12), never the locked 13.
  json picked = post("/v1/select_node", R"({"id":"auto"})");
  EXPECT_EQ(picked, json::parse(R"({"ok":true,"selected":"auto"})")) << logs();
  EXPECT_TRUE(wait_until([&] { return client.output().find("among 2 candidates") != std::string::npos; }, 5s))
      << logs();

  // Disconnect: the leave for 11.
  EXPECT_EQ(post("/v1/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(wait_until(
      [&] {
        auto k = presenceKinds(11);
        return !k.empty() && k.back() == "leave";
      },
      10s))
      << logs();
  EXPECT_FALSE(livePresence(11));

  // The dynamic node: ready after the backend's three polls, then it carries traffic.
  EXPECT_EQ(post("/v1/select_node", R"({"id":"api-12"})")["ok"], true);
  EXPECT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << logs();
  expectTraffic();
  EXPECT_TRUE(wait_until([&] { return livePresence(12); }, 10s)) << logs();

  // After a restart the sign-in is still there and lists the nodes without signing in again (two
  // of them usable: the VIP node is locked).
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  ASSERT_NO_FATAL_FAILURE(launchClient());
  EXPECT_TRUE(
      wait_until([&] { return client.output().find("startup refresh complete (2 nodes)") != std::string::npos; }, 10s))
      << client.output();
  EXPECT_EQ(nodeIDs(get("/v1/acct/nodes")), (std::vector<std::string>{"api-11", "api-12", "api-13"})) << logs();
  EXPECT_EQ(post("/v1/select_node", R"({"id":"api-11"})")["ok"], true);
  EXPECT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << logs();
  EXPECT_TRUE(wait_until([&] { return status()["connected"]["connected"] == true; }, 5s));

  // The same account signs in elsewhere: within a watch tick this client disconnects, signs out
  // and reports why, on every poll.
  json other = labCall("/api/login", json{{"email", kEmail}, {"password", kPassword}}.dump());
  ASSERT_EQ(other["code"], 200) << other.dump();
  const std::string kicked = "账号已在其他设备登录，本机已断开连接并退出登录";
  EXPECT_TRUE(wait_until([&] { return status()["kicked"] == kicked; }, 5s)) << logs();
  st = status();
  EXPECT_EQ(st["kicked"], kicked);
  EXPECT_EQ(st["connected"]["connected"], false);
  EXPECT_EQ(st["api_email"], "");
  EXPECT_EQ(json::parse(read_file_text(cfgPath)).value("api_token", ""), "");
  EXPECT_EQ(get("/v1/acct/nodes")["msg"], "未登录");
  EXPECT_NE(client.output().find("session: token revoked (logged in elsewhere), disconnecting"), std::string::npos);
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
}
