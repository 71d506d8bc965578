// The real varkel-client in global mode with its `udp` setting, in the network-namespace rig
// (netns_rig.h): a v2ray node on 203.0.113.9 whose outbound reaches the world's UDP echo, the
// lab broker and bridge beside it, and a LAN address (192.168.77.80) and a Chinese one
// (1.0.1.80, in the built-in list) on the world's loopback with an echo of their own. A plain
// UDP client in the client namespace (probe.py) talks to the echoes; the world's log says from
// which address each datagram came: one of the world's own for the node, the client's physical
// address for a direct flow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "lib/base/json.h"
#include "lib/protocol/protocol.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"
#include "tests/tun/netns_rig.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUUID = "7a3e9c10-4b2d-4f6e-8a1c-2d3e4f5a6b7c";
constexpr const char* kServices = "203.0.113.9";
constexpr const char* kSite = "203.0.113.80";
constexpr const char* kSite6 = "2001:db8:80::80";
constexpr const char* kLan = "192.168.77.80";
constexpr const char* kChina = "1.0.1.80";
constexpr const char* kBrokerRefusal = "UDP is not carried on the broker path (its exit handshake is TCP-only)";
const json kOk = json::parse(R"({"ok":true})");

class GlobalUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "global mode needs root (network namespaces, /dev/net/tun)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    if (!v2ray_available()) GTEST_SKIP() << "v2ray is not installed";
    if (::access(kIP, X_OK) != 0) GTEST_SKIP() << "iproute2 is not installed";
    rig = std::make_unique<Rig>();
    std::string why;
    if (!rig->setup(why)) GTEST_SKIP() << "cannot make network namespaces here: " << why;
    for (const char* a : {kLan, kChina}) {
      int st = 0;
      std::string out = run(rig->in(rig->world, {kIP, "addr", "add", std::string(a) + "/32", "dev", "lo"}), &st);
      ASSERT_EQ(st, 0) << out;
    }
    worldProc = Process::start(rig->in(rig->world, {"/usr/bin/python3", scripts() + "/world.py", kLan, kChina}));
    ASSERT_TRUE(wait_until([&] { return worldProc.output().find("ready") != std::string::npos; }, 15s))
        << worldProc.output();

    V2RayUser u;
    u.id = kUUID;
    json v2 = v2ray_vmess_server_config({{10086, {u}}});
    v2["inbounds"][0]["listen"] = kServices;
    std::ofstream(home.file("v2ray.json")) << v2.dump(2);
    v2ray = Process::start(rig->in(rig->world, {kV2RayPath, "-config", home.file("v2ray.json")}));

    protocol::NodeDescriptor node;
    node.id = "lab-v2ray";
    node.name = "Lab v2ray";
    node.protocol = "vmess";
    node.address = kServices;
    node.port = 10086;
    node.country = "Lab";
    node.uuid = kUUID;
    node.network = "tcp";
    node.extra = json{{"alterID", 0}, {"security", "aes-128-gcm"}};
    std::ofstream(home.file("nodes.json")) << *protocol::marshal(std::vector<protocol::NodeDescriptor>{node});
    const std::string svc = kServices;
    broker =
        Process::start(rig->in(rig->world, {bin_path("varkel-lab"), "broker", "--listen", svc + ":2078", "--key-file",
                                            home.file("token.key"), "--exit-host", "lab-exit", "--bridge",
                                            "b1=" + svc + ":2079", "--nodes", home.file("nodes.json")}));
    bridge = Process::start(
        rig->in(rig->world, {bin_path("varkel-lab"), "bridge", "--listen", svc + ":2079", "--key-file",
                             home.file("token.key"), "--exit-host", "lab-exit",
                             // the exit dials only names it is given
                             "--resolve", "203.0.113.80=203.0.113.80", "--resolve", "203.0.113.53=203.0.113.53"}));

    env = {{"HOME", home.path()},
           {"XDG_CONFIG_HOME", home.path()},
           {"GSETTINGS_BACKEND", "keyfile"},
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.file("no-bus")},
           {"VARKEL_DEFAULT_API_URL", "http://127.0.0.1:9/api"},
           {"VARKEL_DEFAULT_CONFIG_URL", "http://127.0.0.1:9/api/config"},
           {"VARKEL_RULES_DOMAIN_URLS", "http://127.0.0.1:9/d"},
           {"VARKEL_RULES_IP_URLS", "http://127.0.0.1:9/i"},
           {"VARKEL_LAMBDA_ENDPOINT", "http://127.0.0.1:9"},
           {"VARKEL_IP_ECHO_HOST", kSite}};
    cfgPath = home.path() + "/Varkel/varkel-client.json";
    Process gen = Process::start({bin_path("varkel-client"), "-generate-config"}, env);
    ASSERT_EQ(gen.wait(), 0) << gen.output();
    auto j = ordered_json::parse(read_file_text(cfgPath));
    j["broker_url"] = "http://" + svc + ":2078";
    j["mode"] = "tun";
    j["dns_upstream"] = "203.0.113.53:53";
    j["selected_node"] = "lab-v2ray";
    std::ofstream(cfgPath) << j.dump(2);
    ASSERT_TRUE(wait_until(
        [&] {
          return !inClient({"/usr/bin/curl", "-s", "-m", "5", "http://" + svc + ":2078/"}).empty();
        },
        15s))
        << broker.output();
  }

  void TearDown() override {
    if (clientProc.running()) clientProc.stop(SIGKILL);
    v2ray = Process();
    broker = Process();
    bridge = Process();
    worldProc = Process();
    if (rig) rig->teardown();
  }

  // Starts the client with `udp` as given in its file, on the node (or the broker path when node
  // is empty), and waits until global mode carries TCP.
  void startConnected(bool udp, const std::string& node) {
    auto j = ordered_json::parse(read_file_text(cfgPath));
    j["udp"] = udp;
    std::ofstream(cfgPath) << j.dump(2);
    clientProc = Process::start(rig->in(rig->client, {bin_path("varkel-client")}), env);
    ASSERT_TRUE(wait_until([&] { return status().is_object(); }, 20s)) << clientProc.output();
    ASSERT_TRUE(wait_until(
        [&] {
          return inClient({kIP, "route", "show"}).find("0.0.0.0/1 dev Varkel") != std::string::npos;
        },
        20s))
        << clientProc.output();
    ASSERT_EQ(api("POST", "/v1/select_node", json{{"id", node}}.dump())["ok"], true) << clientProc.output();
    ASSERT_EQ(api("POST", "/v1/connect"), kOk) << clientProc.output();
    std::string saw;
    ASSERT_TRUE(wait_until([&] { return !(saw = webSaw()).empty(); }, 20s)) << clientProc.output();
    ASSERT_NE(saw, kClientPhys);
  }

  std::string inClient(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
    return run(rig->in(rig->client, std::move(argv)), nullptr, limit);
  }
  json api(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> a = {"/usr/bin/curl", "-s", "-m", "20", "-X", method};
    if (!body.empty()) a.insert(a.end(), {"-d", body});
    a.push_back("http://127.0.0.1:9976" + path);
    auto j = parseJSON(inClient(a));
    return j ? *j : json();
  }
  json status() { return api("GET", "/v1/status"); }
  std::string webSaw() {
    auto j = parseJSON(inClient({"/usr/bin/curl", "-s", "-m", "20", "http://203.0.113.80/"}));
    return j && j->is_object() && j->contains("ip") ? (*j)["ip"].get<std::string>() : "";
  }
  std::string probe(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", scripts() + "/probe.py"});
    std::string out = inClient(args, 120s);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The addresses the world's echo saw datagrams of `size` bytes come from, in order.
  std::vector<std::string> echoSources(int size) {
    std::vector<std::string> from;
    const std::string out = worldProc.output();
    const std::regex line("udp5000 got " + std::to_string(size) + " from (\\S+)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) from.push_back((*it)[1]);
    return from;
  }
  // Established connections to the node from the client's physical address (a VMess UDP session
  // is one of them).
  int nodeConns() {
    std::string out = run(rig->in(rig->world, {"/usr/bin/ss", "-tnH", "state", "established", "( sport = :10086 )"}));
    return count(out, std::string(kClientPhys) + ":");
  }
  int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<Rig> rig;
  TempDir home;
  std::map<std::string, std::string> env;
  std::string cfgPath;
  Process worldProc, v2ray, broker, bridge, clientProc;
};

TEST_F(GlobalUdp, OnCarriesForeignUdpThroughTheNodeAndLanAndChineseUdpDirect) {
  ASSERT_NO_FATAL_FAILURE(startConnected(true, "lab-v2ray"));
  json st = status();
  EXPECT_EQ(st["udp"], true) << st.dump();
  EXPECT_EQ(st["udp_blocked"], "") << st.dump();

  // Through the node: small, mid-sized, near the MTU, and a reply far longer than the question.
  // An empty datagram cannot travel over VMess (an empty chunk ends the stream): it goes
  // unanswered, and the flow carries the next one all the same.
  EXPECT_EQ(probe({"udpecho", kSite, "5000", "1", "512", "1400", "0", "b1400"}),
            "echo 1 echo 512 echo 1400 timeout echo 1400")
      << clientProc.output();
  // The world saw the node's side (one of its own addresses), never the client's link.
  for (int size : {1, 512, 1400}) {
    auto from = echoSources(size);
    ASSERT_EQ(from.size(), 1u) << size << "\n" << worldProc.output();
    EXPECT_TRUE(std::regex_match(from[0], std::regex("203\\.0\\.113\\.(9|80)"))) << from[0];
  }
  if (rig->v6) {
    EXPECT_EQ(probe({"udpecho", kSite6, "5000", "700", "1200"}), "echo 700 echo 1200") << clientProc.output();
    auto from = echoSources(700);
    ASSERT_EQ(from.size(), 1u) << worldProc.output();
    EXPECT_NE(from[0], kClientPhys6);
    EXPECT_EQ(from[0].rfind("fd0a:6fde:", 0), std::string::npos) << from[0];
  }

  // Bypassed destinations leave directly, from the client's physical address.
  EXPECT_EQ(probe({"udpecho", kLan, "5000", "333"}), "echo 333") << clientProc.output();
  EXPECT_EQ(echoSources(333), std::vector<std::string>{kClientPhys}) << worldProc.output();
  EXPECT_EQ(probe({"udpecho", kChina, "5000", "444"}), "echo 444") << clientProc.output();
  EXPECT_EQ(echoSources(444), std::vector<std::string>{kClientPhys}) << worldProc.output();
  // With Chinese destinations proxied, the same address goes through the node.
  json m = api("POST", "/v1/set_mode", R"({"bypass_china":false})");
  EXPECT_EQ(m["mode"], "tun") << m.dump();
  EXPECT_EQ(probe({"udpecho", kChina, "5000", "555"}), "echo 555") << clientProc.output();
  auto from = echoSources(555);
  ASSERT_EQ(from.size(), 1u) << worldProc.output();
  EXPECT_NE(from[0], kClientPhys);
  EXPECT_EQ(clientProc.output().find("udp: "), std::string::npos) << clientProc.output();
}

TEST_F(GlobalUdp, OffAnswersNothingAndSwitchingItOffEndsARunningFlow) {
  ASSERT_NO_FATAL_FAILURE(startConnected(false, "lab-v2ray"));
  EXPECT_EQ(status()["udp"], false);
  std::vector<std::vector<std::string>> probes = {
      {"udpecho", kSite, "5000", "100"}, {"udpecho", kLan, "5000", "100"}, {"udpecho", kChina, "5000", "100"}};
  if (rig->v6) probes.push_back({"udpecho", kSite6, "5000", "100"});
  for (const auto& p : probes) EXPECT_EQ(probe(p), "timeout") << p[1];
  // DNS stays with the resolver all the same.
  EXPECT_EQ(probe({"dns", "203.0.113.250", "site.test", "1", "udp"}), "rcode=0 tc=0 an=1 id=4242");
  EXPECT_EQ(worldProc.output().find("udp5000"), std::string::npos) << worldProc.output();

  // On from the page: a flow is carried; switched off while it runs, its next datagram goes nowhere.
  json m = api("POST", "/v1/set_mode", R"({"udp":true})");
  EXPECT_EQ(m["mode"], "tun") << m.dump();
  EXPECT_EQ(status()["udp"], true);
  // The TCP check's own connections to the node are gone first.
  int before = -1;
  EXPECT_TRUE(wait_until([&] { return (before = nodeConns()) == 0; }, 10s)) << before;
  Process flow = Process::start(
      rig->in(rig->client, {"/usr/bin/python3", scripts() + "/probe.py", "udpflow", kSite, "5000", "4"}));
  ASSERT_TRUE(wait_until([&] { return flow.output().find("first ") != std::string::npos; }, 15s)) << flow.output();
  EXPECT_NE(flow.output().find("first echo"), std::string::npos) << flow.output() << clientProc.output();
  EXPECT_EQ(nodeConns(), 1) << "the flow's VMess session";
  api("POST", "/v1/set_mode", R"({"udp":false})");
  EXPECT_EQ(status()["udp"], false);
  int after = -1;
  EXPECT_TRUE(wait_until([&] { return (after = nodeConns()) == 0; }, 2s)) << "the flow's session stays: " << after;
  EXPECT_EQ(flow.wait(20s), 0) << flow.output();
  EXPECT_NE(flow.output().find("second timeout"), std::string::npos) << flow.output();
  EXPECT_EQ(echoSources(111).size(), 1u) << worldProc.output();
  EXPECT_TRUE(echoSources(222).empty()) << "the running flow still carried a datagram\n" << worldProc.output();

  // On again: a new flow gets its echo.
  api("POST", "/v1/set_mode", R"({"udp":true})");
  EXPECT_EQ(probe({"udpecho", kSite, "5000", "321"}), "echo 321") << clientProc.output();
}

TEST_F(GlobalUdp, BrokerPathDropsForeignUdpAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(startConnected(true, ""));
  json st = status();
  EXPECT_EQ(st["udp"], true) << st.dump();
  EXPECT_EQ(st["udp_blocked"], kBrokerRefusal) << st.dump();
  EXPECT_EQ(probe({"udpecho", kSite, "5000", "100", "101"}), "timeout timeout") << clientProc.output();
  EXPECT_EQ(probe({"udpecho", kSite, "5000", "102"}), "timeout");
  if (rig->v6) { EXPECT_EQ(probe({"udpecho", kSite6, "5000", "103"}), "timeout"); }
  EXPECT_EQ(worldProc.output().find("udp5000"), std::string::npos) << "UDP went out: " << worldProc.output();
  EXPECT_EQ(count(clientProc.output(),
                  "udp: " + std::string(kBrokerRefusal) + ": UDP flows to foreign destinations are dropped"),
            1)
      << clientProc.output();
  // TCP and DNS still go the broker path, and a LAN flow is not the broker's to carry.
  EXPECT_FALSE(webSaw().empty());
  EXPECT_EQ(probe({"dns", "203.0.113.250", "site.test", "1", "udp"}), "rcode=0 tc=0 an=1 id=4242");
  EXPECT_EQ(probe({"udpecho", kLan, "5000", "333"}), "echo 333");
  EXPECT_EQ(echoSources(333), std::vector<std::string>{kClientPhys});

  // The direct node lifts the refusal.
  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true) << clientProc.output();
  EXPECT_EQ(api("POST", "/v1/connect"), kOk) << clientProc.output();
  EXPECT_EQ(status()["udp_blocked"], "");
  EXPECT_EQ(probe({"udpecho", kSite, "5000", "104"}), "echo 104") << clientProc.output();
}

}  // namespace
