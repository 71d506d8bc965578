// varkel-client's SOCKS5 UDP ASSOCIATE with a real v2ray node: the lab broker lists the node, and
// the node's outbound maps the test's UDP name to a UDP echo service on loopback (everything else
// that is not loopback it drops), so tunnelled datagrams name a host that is neither LAN nor
// Chinese and nothing leaves the machine. The client is driven from outside with a SOCKS5 UDP
// client of the test's own.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/base/json.h"
#include "lib/protocol/protocol.h"
#include "tests/core/lab_fixture.h"
#include "tests/support/socks5_udp.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUUID = "5d1c7e2a-3b4f-4a6e-8d9c-0e1f2a3b4c5d";
constexpr const char* kUdpHost = "udp-echo.example";
constexpr const char* kBrokerRefusal = "UDP is not carried on the broker path (its exit handshake is TCP-only)";

class UdpProxy : public LabTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    if (!v2ray_available()) GTEST_SKIP() << "v2ray is not installed";
    echo = std::make_unique<UdpEcho>();
    nodePort = free_port();
    startNode();

    protocol::NodeDescriptor node;
    node.id = "lab-v2ray";
    node.name = "Lab v2ray";
    node.protocol = "vmess";
    node.address = "127.0.0.1";
    node.port = nodePort;
    node.uuid = kUUID;
    node.network = "tcp";
    node.extra = json{{"alterID", 0}, {"security", "aes-128-gcm"}};
    auto nodesText = protocol::marshal(std::vector<protocol::NodeDescriptor>{node});
    ASSERT_TRUE(nodesText.ok());
    std::ofstream(home.file("nodes.json")) << *nodesText;
    ASSERT_NO_FATAL_FAILURE(startBroker({"--nodes", home.file("nodes.json")}));
    ASSERT_NO_FATAL_FAILURE(startBridge({}));
    ASSERT_NO_FATAL_FAILURE(startClient());
  }

  void startNode() {
    V2RayUser u;
    u.id = kUUID;
    v2ray = V2Ray::start(v2ray_loopback_node_config(nodePort, {u}, {{kUdpHost, local(echo->port())}}), {nodePort});
  }

  void connectNode() {
    ASSERT_EQ(post("/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true);
    ASSERT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << logs();
  }

  void setUdp(bool on) {
    json ans = post("/v1/set_mode", std::string(R"({"udp":)") + (on ? "true" : "false") + "}");
    ASSERT_EQ(ans["ok"], true) << ans.dump();
  }

  Socks5UdpClient associate() {
    std::string why;
    auto c = Socks5UdpClient::open(socksPort, &why);
    if (!c) throw std::runtime_error("UDP ASSOCIATE failed: " + why + "\n" + logs());
    return std::move(*c);
  }

  // Sends payload to host:port and waits for the answer.
  static std::optional<Socks5UdpClient::Reply> roundTrip(Socks5UdpClient& c, const std::string& host, uint16_t port,
                                                         const std::string& payload,
                                                         std::chrono::milliseconds limit = 5s) {
    if (!c.send(host, port, payload)) return std::nullopt;
    return c.receive(limit);
  }

  std::string logs() { return client.output() + "\n--- v2ray ---\n" + (v2ray ? v2ray->output() : ""); }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  std::unique_ptr<UdpEcho> echo;
  uint16_t nodePort = 0;
  std::unique_ptr<V2Ray> v2ray;
};

}  // namespace

TEST_F(UdpProxy, WithUdpOffAssociateIsRefusedAsBefore) {
  ASSERT_NO_FATAL_FAILURE(connectNode());
  json st = status();
  EXPECT_EQ(st["udp"], false) << st.dump();
  EXPECT_EQ(st["udp_blocked"], "");
  EXPECT_FALSE(json::parse(read_file_text(cfgPath)).contains("udp"));
  EXPECT_EQ(Socks5UdpClient::probe(socksPort), (std::vector<uint8_t>{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  // A mistyped value changes nothing.
  json bad = post("/v1/set_mode", R"({"udp":"yes"})");
  EXPECT_EQ(bad["ok"], true) << bad.dump();
  EXPECT_EQ(status()["udp"], false) << status().dump() << read_file_text(cfgPath);
}

TEST_F(UdpProxy, DatagramsGoThroughTheNodeAndLoopbackOnesDirect) {
  ASSERT_NO_FATAL_FAILURE(connectNode());
  ASSERT_NO_FATAL_FAILURE(setUdp(true));
  EXPECT_EQ(json::parse(read_file_text(cfgPath))["udp"], true);
  json before = status();
  EXPECT_EQ(before["udp"], true) << before.dump();
  EXPECT_EQ(before["udp_blocked"], "");

  Socks5UdpClient c = associate();
  int64_t sent = 0;
  for (std::size_t size : {1u, 512u, 1400u}) {
    std::string payload(size, static_cast<char>('a' + size % 26));
    auto r = roundTrip(c, kUdpHost, 7, payload);
    ASSERT_TRUE(r) << size << " bytes\n" << logs();
    EXPECT_EQ(r->payload, payload);
    EXPECT_EQ(r->host, kUdpHost);  // the answer's header names the destination asked for
    EXPECT_EQ(r->port, 7);
    sent += static_cast<int64_t>(size);
  }
  EXPECT_TRUE(wait_until(
      [&] { return v2ray->output().find(std::string("accepted udp:") + kUdpHost + ":7") != std::string::npos; }, 5s))
      << logs();

  // A loopback destination goes out directly: the node never hears of it.
  auto direct = roundTrip(c, "127.0.0.1", echo->port(), "straight");
  ASSERT_TRUE(direct) << logs();
  EXPECT_EQ(direct->payload, "straight");
  EXPECT_EQ(direct->host, "127.0.0.1");
  EXPECT_EQ(v2ray->output().find("udp:127.0.0.1:" + std::to_string(echo->port())), std::string::npos) << logs();
  // So does a loopback name, resolved here; its answer's header keeps the name asked for.
  auto named = roundTrip(c, "localhost", echo->port(), "by name");
  ASSERT_TRUE(named) << logs();
  EXPECT_EQ(named->payload, "by name");
  EXPECT_EQ(named->host, "localhost");
  EXPECT_EQ(v2ray->output().find("udp:localhost:"), std::string::npos) << logs();

  // Datagrams count into usage like TCP: one routed connection per destination, payload bytes.
  json after = status();
  EXPECT_GE(after["usage"]["nconns"].get<int64_t>() - before["usage"]["nconns"].get<int64_t>(), 2) << after.dump();
  EXPECT_GE(after["usage"]["up_bytes"].get<int64_t>() - before["usage"]["up_bytes"].get<int64_t>(), sent + 8);
  EXPECT_GE(after["usage"]["down_bytes"].get<int64_t>() - before["usage"]["down_bytes"].get<int64_t>(), sent + 8);

  // Switching UDP off ends the association with its control connection; a new one is refused.
  ASSERT_NO_FATAL_FAILURE(setUdp(false));
  EXPECT_TRUE(c.controlClosed(5s));
  EXPECT_EQ(Socks5UdpClient::probe(socksPort), (std::vector<uint8_t>{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(json::parse(read_file_text(cfgPath)).contains("udp"));
}

TEST_F(UdpProxy, ADeadNodeOrADisconnectSendsNothingDirect) {
  ASSERT_NO_FATAL_FAILURE(connectNode());
  ASSERT_NO_FATAL_FAILURE(setUdp(true));
  {
    Socks5UdpClient c = associate();
    ASSERT_TRUE(roundTrip(c, kUdpHost, 7, "up")) << logs();
  }
  v2ray->stop();
  uint64_t seen = echo->datagrams();
  {
    Socks5UdpClient c = associate();
    EXPECT_FALSE(roundTrip(c, kUdpHost, 7, "node gone", 1500ms));
    // The echo service is on loopback: a datagram sent direct would have reached it.
    EXPECT_FALSE(roundTrip(c, kUdpHost, echo->port(), "node gone", 1500ms));
  }
  EXPECT_EQ(echo->datagrams(), seen);

  startNode();
  {
    Socks5UdpClient c = associate();
    EXPECT_TRUE(roundTrip(c, kUdpHost, 7, "node back")) << logs();
  }
  // Disconnected, smart mode's proxy goes on as TCP does there: through the node or not at all.
  // Whatever reached the echo service came from the node.
  EXPECT_EQ(post("/v1/disconnect"), json::parse(R"({"ok":true})"));
  seen = echo->datagrams();
  Socks5UdpClient c = associate();
  (void)roundTrip(c, kUdpHost, 9, "after disconnect", 1500ms);
  if (echo->datagrams() > seen) {
    EXPECT_NE(v2ray->output().find(std::string("accepted udp:") + kUdpHost + ":9"), std::string::npos) << logs();
  }
}

TEST_F(UdpProxy, TheBrokerPathRefusesUdpAndSaysSo) {
  ASSERT_EQ(post("/v1/select_node", R"({"id":""})")["ok"], true);
  ASSERT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})"));
  ASSERT_TRUE(wait_until([&] { return status()["connected"]["bridge"] == "b1"; }, 20s)) << logs();
  ASSERT_NO_FATAL_FAILURE(setUdp(true));
  EXPECT_EQ(status()["udp_blocked"], kBrokerRefusal);

  Socks5UdpClient c = associate();
  uint64_t seen = echo->datagrams();
  EXPECT_FALSE(roundTrip(c, kUdpHost, 7, "refused", 1500ms));
  EXPECT_FALSE(roundTrip(c, "udp-other.example", 7, "refused too", 1500ms));
  EXPECT_EQ(echo->datagrams(), seen);
  // Loopback still goes out directly on the broker path.
  auto direct = roundTrip(c, "127.0.0.1", echo->port(), "local");
  ASSERT_TRUE(direct) << logs();
  EXPECT_EQ(direct->payload, "local");
  // Logged once per run, however many flows were refused.
  EXPECT_EQ(count(client.output(), kBrokerRefusal), 1u) << client.output();

  // With a node selected the refusal is over.
  ASSERT_NO_FATAL_FAILURE(connectNode());
  EXPECT_EQ(status()["udp_blocked"], "");
  Socks5UdpClient n = associate();
  EXPECT_TRUE(roundTrip(n, kUdpHost, 7, "via node")) << logs();
}
