// varkel-client with a direct node: the lab broker lists a real v2ray VMess server as a node; the
// node is selected and connected through the control API, and the local SOCKS5 and HTTP proxies
// reach a local web server through it. The broker also grants a lab bridge, for switching between
// the broker path and the node. The v2ray node maps the test's host names to local servers
// (and drops everything else that is not loopback), so the tunnelled requests name hosts that are
// neither LAN nor Chinese and nothing leaves the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/base/json.h"
#include "lib/protocol/protocol.h"
#include "tests/core/lab_fixture.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUUID = "7b5f0a3e-8c1d-4e2f-9a6b-3c4d5e6f7a8b";
constexpr const char* kSite = "site.example";
constexpr const char* kEchoHost = "ip-echo.example";
constexpr const char* kPage = "hello through the node\n";

// An IP-echo service: answers every request with one write of a JSON body naming the address it
// saw, the Host header and the path, and prints the address it saw. One write, because the client
// reads the answer once. Connections closed before a whole request head (the connect check opens
// one through the node and closes it at once) are not counted.
constexpr const char* kEchoServer = R"PY(
import json, socket, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(16)
while True:
    c, addr = srv.accept()
    c.settimeout(10)
    head = b""
    try:
        while b"\r\n\r\n" not in head and len(head) < 65536:
            chunk = c.recv(4096)
            if not chunk:
                break
            head += chunk
        if b"\r\n\r\n" not in head:
            raise OSError("no request")
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 2 else ""
        host = ""
        for line in lines[1:]:
            if line.lower().startswith("host:"):
                host = line[5:].strip()
        body = json.dumps({"ip": addr[0], "host": host, "path": path}, separators=(",", ":"))
        print("saw " + addr[0], flush=True)
        c.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                   "Connection: close\r\n\r\n%s" % (len(body), body)).encode())
    except OSError:
        pass
    c.close()
)PY";

// A SOCKS5 client that sends one request, half-closes its connection and prints the answer that
// follows, as request/response tools do.
constexpr const char* kHalfCloseClient = R"PY(
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
host = sys.argv[2].encode()
s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + struct.pack(">H", 80))
reply = b""
while len(reply) < 10:
    chunk = s.recv(10 - len(reply))
    if not chunk:
        sys.exit("socks5: no reply")
    reply += chunk
if reply[1] != 0:
    sys.exit("socks5: refused")
s.sendall(b"GET /half-closed HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")
s.shutdown(socket.SHUT_WR)
answer = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    answer += chunk
sys.stdout.write(answer.decode("latin-1"))
)PY";

class DirectNode : public LabTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    if (!v2ray_available()) GTEST_SKIP() << "v2ray is not installed";

    std::filesystem::create_directories(home.file("site"));
    std::ofstream(home.file("site/index.html")) << kPage;
    webPort = free_port();
    web = startWebServer(webPort, home.file("site"));
    ASSERT_TRUE(wait_for_port(webPort)) << web.output();
    echoPort = free_port();
    std::ofstream(home.file("echo.py")) << kEchoServer;
    echo = Process::start({"/usr/bin/python3", home.file("echo.py"), std::to_string(echoPort)});
    ASSERT_TRUE(wait_for_port(echoPort)) << echo.output();

    nodePort = free_port();
    startNode();

    node.id = "lab-v2ray";
    node.name = "Lab v2ray";
    node.protocol = "vmess";
    node.address = "127.0.0.1";
    node.port = nodePort;
    node.country = "Lab";
    node.uuid = kUUID;
    node.network = "tcp";
    node.extra = json{{"alterID", 0}, {"security", "aes-128-gcm"}};
    auto nodesText = protocol::marshal(std::vector<protocol::NodeDescriptor>{node});
    ASSERT_TRUE(nodesText.ok());
    std::ofstream(home.file("nodes.json")) << *nodesText;

    ASSERT_NO_FATAL_FAILURE(startBroker({"--nodes", home.file("nodes.json")}));
    ASSERT_NO_FATAL_FAILURE(startBridge({{kSite, local(webPort)}}));
    ASSERT_NO_FATAL_FAILURE(startClient(kEchoHost));
  }

  void startNode() {
    std::map<std::string, std::string> redirects = {
        {kSite, "127.0.0.1:" + std::to_string(webPort)},
        {kEchoHost, "127.0.0.1:" + std::to_string(echoPort)},
    };
    v2ray = V2Ray::start(v2ray_loopback_node_config(nodePort, {userOf(kUUID)}, redirects), {nodePort});
  }

  static V2RayUser userOf(const std::string& id) {
    V2RayUser u;
    u.id = id;
    return u;
  }

  // Sessions the bridge has seen start and not end (it logs "session from PEER" and, at the end,
  // "session from PEER ended").
  int openBridgeSessions() {
    std::string out = bridge.output();
    int open = 0;
    for (std::size_t at = out.find("bridge: session from "); at != std::string::npos;
         at = out.find("bridge: session from ", at + 1)) {
      std::size_t eol = out.find('\n', at);
      if (eol == std::string::npos) break;  // a line still being written
      open += out.compare(eol - 6, 6, " ended") == 0 ? -1 : 1;
    }
    return open;
  }
  std::string logs() { return client.output() + "\n--- v2ray ---\n" + (v2ray ? v2ray->output() : ""); }

  protocol::NodeDescriptor node;
  uint16_t webPort = 0, echoPort = 0, nodePort = 0;
  Process web, echo;
  std::unique_ptr<V2Ray> v2ray;
};

}  // namespace

TEST_F(DirectNode, SelectedNodeCarriesProxiedTrafficAndTestIP) {
  // The broker's list, as the page sees it, beside the generated file's selection.
  json nodes = get("/v1/nodes");
  json want = json::object();
  want["nodes"] = json::array({json::parse(*protocol::marshal(node))});
  want["selected"] = "auto";
  EXPECT_EQ(nodes, want) << logs();

  EXPECT_EQ(post("/v1/select_node", R"({"id":"lab-v2ray"})"), json::parse(R"({"ok":true,"selected":"lab-v2ray"})"));
  EXPECT_EQ(json::parse(read_file_text(cfgPath))["selected_node"], "lab-v2ray");
  // In direct mode the node list is the selected node alone.
  EXPECT_EQ(get("/v1/nodes")["nodes"], want["nodes"]);
  EXPECT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << logs();
  // A second connect while the node is connected answers the same.
  EXPECT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})"));

  const std::string socks = "127.0.0.1:" + std::to_string(socksPort);
  const std::string http = "http://127.0.0.1:" + std::to_string(httpPort);
  const std::string url = std::string("http://") + kSite + "/index.html";
  EXPECT_EQ(curl({"--socks5-hostname", socks, url}), kPage) << logs();
  EXPECT_EQ(curl({"-x", http, url}), kPage) << logs();        // absolute form
  EXPECT_EQ(curl({"-p", "-x", http, url}), kPage) << logs();  // CONNECT
  // A name the node does not map is dropped by the node, not answered by anyone else.
  int rc = 0;
  EXPECT_EQ(curl({"--socks5-hostname", socks, "http://elsewhere.example/"}, &rc), "");
  EXPECT_NE(rc, 0);

  json st = get("/v1/status");
  EXPECT_EQ(st["connected"]["connected"], true) << st.dump();
  EXPECT_EQ(st["connected"]["bridge"], "Lab v2ray");
  EXPECT_EQ(st["connected"]["exit"], "127.0.0.1");
  EXPECT_EQ(st["connected"]["broker_ok"], false);
  EXPECT_GE(st["usage"]["nconns"].get<int64_t>(), 3);
  EXPECT_GE(st["usage"]["down_bytes"].get<int64_t>(), 3 * static_cast<int64_t>(std::string(kPage).size()));
  EXPECT_GT(st["usage"]["up_bytes"].get<int64_t>(), 0);

  // The public-address check goes through the node to the echo service named by the build setting.
  json ip = get("/v1/test_ip");
  const std::string request =
      std::string("GET /?format=json HTTP/1.1\r\nHost: ") + kEchoHost + "\r\nConnection: close\r\n\r\n";
  const std::string body = std::string(R"({"ip":"127.0.0.1","host":")") + kEchoHost + R"(","path":"/?format=json"})";
  ASSERT_TRUE(ip.is_object()) << ip.dump() << logs();
  EXPECT_EQ(ip["ip"], "127.0.0.1") << ip.dump();
  EXPECT_EQ(ip["nw"], request.size());
  EXPECT_EQ(ip["rerr"], "<nil>");
  const std::string raw = ip["raw"].get<std::string>();
  EXPECT_EQ(ip["n"], raw.size());
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body)) << raw;
  EXPECT_TRUE(wait_until([&] { return !echo.output().empty(); }, 5s));
  EXPECT_EQ(echo.output(), "saw 127.0.0.1\n");

  EXPECT_EQ(post("/v1/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(get("/v1/status")["connected"]["connected"], false);
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
}

TEST_F(DirectNode, AClientThatHalfClosesAfterItsRequestStillGetsTheAnswer) {
  EXPECT_EQ(post("/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true);
  ASSERT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << logs();
  std::ofstream(home.file("half.py")) << kHalfCloseClient;
  // Each request: the client's end travels to the node as VMess's end of data, and the
  // answer, which the echo service sends only after reading the whole request, still arrives.
  for (int i = 0; i < 3; ++i) {
    Process p = Process::start({"/usr/bin/python3", home.file("half.py"), std::to_string(socksPort), kEchoHost});
    EXPECT_EQ(p.wait(30s), 0) << p.output() << logs();
    EXPECT_NE(p.output().find(R"("path":"/half-closed")"), std::string::npos) << p.output() << logs();
    EXPECT_EQ(p.output().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << p.output();
  }
}

TEST_F(DirectNode, NodeDownFailsConnectWithTheDialError) {
  EXPECT_EQ(post("/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true);
  v2ray->stop();

  json ans = post("/v1/connect");
  ASSERT_TRUE(ans.is_object()) << ans.dump();
  EXPECT_EQ(ans["ok"], false);
  ASSERT_TRUE(ans["error"].is_string()) << ans.dump();
  EXPECT_EQ(ans["msg"], ans["error"]);
  EXPECT_EQ(ans.size(), 3u) << ans.dump();
  const std::string server = "127.0.0.1:" + std::to_string(nodePort);
  const std::string dialErr = "vmess: dial server " + server + ": dial tcp " + server + ": connect: connection refused";
  EXPECT_EQ(ans["error"], "节点连接失败: " + dialErr);
  EXPECT_NE(client.output().find("dialDirect failed: " + dialErr + "\n"), std::string::npos) << client.output();
  EXPECT_EQ(get("/v1/status")["connected"]["connected"], false);
  // Proxied connections dial the same node and fail as well.
  int rc = 0;
  curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socksPort), std::string("http://") + kSite + "/"}, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(get("/v1/test_ip"), json::object({{"ip", "dial err: " + dialErr}}));

  // The node is back: the next connect checks it again and succeeds.
  startNode();
  EXPECT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << logs();
  EXPECT_EQ(get("/v1/status")["connected"]["connected"], true);
  EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socksPort),
                  std::string("http://") + kSite + "/index.html"}),
            kPage);

  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
}

TEST_F(DirectNode, DisconnectAfterSwitchingFromBrokerPathToNodeEndsTheBrokerSession) {
  const std::string socks = "127.0.0.1:" + std::to_string(socksPort);
  const std::string url = std::string("http://") + kSite + "/index.html";
  EXPECT_EQ(post("/v1/select_node", R"({"id":""})")["ok"], true);
  EXPECT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(wait_until([&] { return get("/v1/status")["connected"]["bridge"] == "b1"; }, 20s)) << logs();
  EXPECT_EQ(curl({"--socks5-hostname", socks, url}), kPage);

  // The node is chosen while the broker path runs; the running connection is left as it is, and
  // new connections go through the node.
  EXPECT_EQ(post("/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true);
  EXPECT_EQ(curl({"--socks5-hostname", socks, url}), kPage);
  EXPECT_NE(v2ray->output().find(std::string("accepted tcp:") + kSite + ":80"), std::string::npos) << logs();

  // Disconnect ends the broker path too: the bridge sees its session end, and nothing marks the
  // tunnel up again afterwards.
  EXPECT_EQ(post("/v1/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(wait_until([&] { return openBridgeSessions() == 0; }, 10s)) << bridge.output() << logs();
  bridge.stop();
  EXPECT_EQ(get("/v1/status")["connected"]["connected"], false);

  // Connecting again uses the node alone.
  EXPECT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << logs();
  json st = get("/v1/status");
  EXPECT_EQ(st["connected"]["connected"], true);
  EXPECT_EQ(st["connected"]["bridge"], "Lab v2ray");
  EXPECT_EQ(post("/v1/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(get("/v1/status")["connected"]["connected"], false);
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
}
