// Global mode end to end, in two network namespaces this test makes and removes: a client
// namespace whose only link is a "physical" veth with a default route to a world namespace, which
// holds a web/echo server, a DNS server, a v2ray node and the lab broker, bridge and exit on
// 203.0.113.0/24 addresses. The client namespace's resolver names an address that exists nowhere,
// so only capture can answer its lookups. The client's system bus is a private one (with a
// systemd-resolved stand-in where a test wants one), and stand-ins for the network tools first on
// its PATH record any call, which global mode must never make. The real varkel-client runs inside
// the client namespace. The host's own routes, interfaces and buses are never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "lib/base/json.h"
#include "lib/protocol/protocol.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"
#include "tests/tun/netns_rig.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUUID = "2c0f5e4e-6f1a-4a8e-9c55-0b9e1f3a7d21";
constexpr const char* kServices = "203.0.113.9";  // node, broker, bridge: not on the client's link
constexpr uint16_t kNodePort = 10086, kBrokerPort = 2078, kBridgePort = 2079;

class GlobalMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "global mode needs root (network namespaces, /dev/net/tun)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    if (!v2ray_available()) GTEST_SKIP() << "v2ray is not installed";
    if (::access(kIP, X_OK) != 0) GTEST_SKIP() << "iproute2 is not installed";
    rig = std::make_unique<Rig>();
    std::string why;
    if (!rig->setup(why)) GTEST_SKIP() << "cannot make network namespaces here: " << why;

    worldProc = Process::start(rig->in(rig->world, {"/usr/bin/python3", scripts() + "/world.py"}));
    ASSERT_TRUE(wait_until([&] { return worldProc.output().find("ready") != std::string::npos; }, 15s))
        << worldProc.output();

    json v2 = v2ray_vmess_server_config({{kNodePort, {user()}}});
    v2["inbounds"][0]["listen"] = kServices;
    std::ofstream(home.file("v2ray.json")) << v2.dump(2);
    v2ray = Process::start(rig->in(rig->world, {kV2RayPath, "-config", home.file("v2ray.json")}));

    protocol::NodeDescriptor node;
    node.id = "lab-v2ray";
    node.name = "Lab v2ray";
    node.protocol = "vmess";
    node.address = nodeHost;
    node.port = kNodePort;
    node.country = "Lab";
    node.uuid = kUUID;
    node.network = "tcp";
    node.extra = json{{"alterID", 0}, {"security", "aes-128-gcm"}};
    std::ofstream(home.file("nodes.json")) << *protocol::marshal(std::vector<protocol::NodeDescriptor>{node});
    const std::string svc = kServices;
    broker =
        Process::start(rig->in(rig->world, {bin_path("varkel-lab"), "broker", "--listen", svc + ":2078", "--key-file",
                                            home.file("token.key"), "--exit-host", "lab-exit", "--bridge",
                                            "b1=" + bridgeHost + ":2079", "--nodes", home.file("nodes.json")}));
    bridge = Process::start(
        rig->in(rig->world, {bin_path("varkel-lab"), "bridge", "--listen", svc + ":2079", "--key-file",
                             home.file("token.key"), "--exit-host", "lab-exit",
                             // the exit dials only names it is given: these addresses map to themselves
                             "--resolve", "203.0.113.80=203.0.113.80", "--resolve", "203.0.113.53=203.0.113.53"}));

    // Stand-ins for the tools global mode once spawned: each records its call and fails.
    std::filesystem::create_directories(home.file("bin"));
    for (const char* tool : {"ip", "resolvectl", "sysctl"}) {
      std::ofstream(home.file(std::string("bin/") + tool))
          << "#!/bin/sh\necho \"$0 $*\" >> " << home.file("spawned.log") << "\nexit 1\n";
      std::filesystem::permissions(home.file(std::string("bin/") + tool), std::filesystem::perms::all);
    }

    env = {{"HOME", home.path()},
           {"XDG_CONFIG_HOME", home.path()},
           {"GSETTINGS_BACKEND", "keyfile"},
           {"PATH", home.file("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"},
           // No system bus unless a test starts its own: the host's resolver is never asked.
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.file("no-bus")},
           {"VARKEL_DEFAULT_API_URL", "http://127.0.0.1:9/api"},
           {"VARKEL_DEFAULT_CONFIG_URL", "http://127.0.0.1:9/api/config"},
           {"VARKEL_RULES_DOMAIN_URLS", "http://127.0.0.1:9/d"},
           {"VARKEL_RULES_IP_URLS", "http://127.0.0.1:9/i"},
           {"VARKEL_LAMBDA_ENDPOINT", "http://127.0.0.1:9"},
           {"VARKEL_IP_ECHO_HOST", "203.0.113.80"}};
    cfgPath = home.path() + "/Varkel/varkel-client.json";
    Process gen = Process::start({bin_path("varkel-client"), "-generate-config"}, env);
    ASSERT_EQ(gen.wait(), 0) << gen.output();
    auto j = ordered_json::parse(read_file_text(cfgPath));
    j["broker_url"] = "http://" + brokerHost + ":2078";
    j["mode"] = "tun";
    j["dns_upstream"] = "203.0.113.53:53";
    j["selected_node"] = "lab-v2ray";
    std::ofstream(cfgPath) << j.dump(2);
    ASSERT_TRUE(wait_until([&] { return nsCurl({"http://" + svc + ":2078/"}).size() > 0; }, 15s)) << broker.output();
  }

  void TearDown() override {
    if (clientProc.running()) clientProc.stop(SIGKILL);
    resolvedProc = Process();
    bus = Process();
    // Processes inside the namespaces go before the namespaces.
    v2ray = Process();
    broker = Process();
    bridge = Process();
    worldProc = Process();
    if (rig) rig->teardown();
  }

  static V2RayUser user() {
    V2RayUser u;
    u.id = kUUID;
    return u;
  }

  void startClient(std::vector<std::string> prefix = {}, const std::string& program = "") {
    prefix.push_back(program.empty() ? bin_path("varkel-client") : program);
    clientProc = Process::start(rig->in(rig->client, prefix), env);
    ASSERT_TRUE(wait_until([&] { return status().is_object(); }, 20s)) << clientProc.output();
  }

  // A private bus as the client's system bus, with the systemd-resolved stand-in on it.
  void startResolved() {
    const std::string addr = "unix:path=" + home.file("bus");
    bus = Process::start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + addr});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(home.file("bus")); }, 10s)) << bus.output();
    resolvedProc = Process::start({"/usr/bin/python3", scripts() + "/resolved.py", addr});
    ASSERT_TRUE(wait_until([&] { return resolvedProc.output().find("ready") != std::string::npos; }, 10s))
        << resolvedProc.output();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = addr;
  }
  std::string adapterIndex() {
    std::string i = inClient({"/bin/cat", "/sys/class/net/Varkel/ifindex"});
    while (!i.empty() && i.back() == '\n') i.pop_back();
    return i;
  }
  std::string spawned() { return read_file_text(home.file("spawned.log")); }
  std::string recordPath() { return home.path() + "/Varkel/global-mode.state"; }
  int readRp() {
    std::string v = inClient({"/bin/cat", "/proc/sys/net/ipv4/conf/vkp/rp_filter"});
    return v.empty() ? -1 : std::stoi(v);
  }
  void writeRp(int v) { inClient({"/usr/sbin/sysctl", "-qw", "net.ipv4.conf.vkp.rp_filter=" + std::to_string(v)}); }
  void setResolvConf(const std::string& text) { std::ofstream("/etc/netns/" + rig->client + "/resolv.conf") << text; }

  std::string inClient(std::vector<std::string> argv, int* st = nullptr, std::chrono::seconds limit = 60s) {
    return run(rig->in(rig->client, std::move(argv)), st, limit);
  }
  std::string nsCurl(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/curl", "-s", "-m", "20"});
    return inClient(args);
  }
  json api(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> a = {"-X", method};
    if (!body.empty()) a.insert(a.end(), {"-d", body});
    a.push_back("http://127.0.0.1:9976" + path);
    auto j = parseJSON(nsCurl(a));
    return j ? *j : json();
  }
  json status() { return api("GET", "/v1/status"); }
  std::string probe(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", scripts() + "/probe.py"});
    std::string out = inClient(args, nullptr, 120s);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string clientRoutes() { return inClient({kIP, "route", "show"}); }
  bool adapterExists() {
    int st = 0;
    inClient({kIP, "link", "show", "Varkel"}, &st);
    return st == 0;
  }
  bool routesUp() {
    std::string r = clientRoutes();
    return r.find("0.0.0.0/1 dev Varkel") != std::string::npos && r.find("128.0.0.0/1 dev Varkel") != std::string::npos;
  }
  bool noVarkelRoutes() {
    std::string r = clientRoutes();
    return r.find("0.0.0.0/1") == std::string::npos && r.find("128.0.0.0/1") == std::string::npos;
  }
  // The world's established connections to a local port, as `ss` lists them.
  std::string worldConns(uint16_t port) {
    return run(rig->in(rig->world,
                       {"/usr/bin/ss", "-tnH", "state", "established", "( sport = :" + std::to_string(port) + " )"}));
  }
  std::string webSaw() {
    auto j = parseJSON(nsCurl({"http://site.test/"}));
    return j && j->is_object() && j->contains("ip") ? (*j)["ip"].get<std::string>() : "";
  }
  void waitActive() {
    ASSERT_TRUE(wait_until([&] { return routesUp(); }, 20s)) << clientProc.output() << clientRoutes();
  }
  int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // How the client is told of the node, broker and bridge: by address unless a test names them.
  std::string nodeHost = kServices, brokerHost = kServices, bridgeHost = kServices;
  std::unique_ptr<Rig> rig;
  TempDir home;
  std::map<std::string, std::string> env;
  std::string cfgPath;
  Process worldProc, v2ray, broker, bridge, clientProc, bus, resolvedProc;
};

// The node, broker and bridge by name, and a machine whose resolver (the world's second DNS server)
// answers over the physical link: the names only resolve when the client asks that server
// through the physical interface, since the adapter's routes would carry the question into the
// tunnel that needs the answer.
class GlobalModeByName : public GlobalMode {
 protected:
  GlobalModeByName() {
    nodeHost = "node.test";
    brokerHost = "broker.test";
    bridgeHost = "bridge.test";
  }
  void SetUp() override {
    GlobalMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setResolvConf("nameserver 203.0.113.54\n");
  }
};

// A desktop without systemd-resolved whose name server is the router on its own subnet (the
// world's side of the physical link), reached by the subnet's route rather than the half-default
// ones unless global mode takes it over. The node is found by name through that same server.
class GlobalModeOnLinkNameServer : public GlobalMode {
 protected:
  GlobalModeOnLinkNameServer() { nodeHost = "node.test"; }
  void SetUp() override {
    GlobalMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A local stub and a link-local server are not taken over (the stub asks on its own; a
    // link-local address belongs to its link).
    setResolvConf(std::string("nameserver 203.0.113.1\n") + (rig->v6 ? "nameserver 2001:db8:1::1\n" : "") +
                  "nameserver 127.0.0.53\nnameserver fe80::1%vkp\n");
  }
};

}  // namespace

TEST_F(GlobalMode, CarriesTcpAndDnsThroughTheNodeAndUndoesEverything) {
  ASSERT_NO_FATAL_FAILURE(startResolved());
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  std::string routes = clientRoutes();
  EXPECT_NE(routes.find("0.0.0.0/1 dev Varkel scope link metric 1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 dev Varkel scope link metric 1"), std::string::npos) << routes;
  // The resolver of /etc/resolv.conf is taken over by a host route.
  EXPECT_NE(routes.find("203.0.113.250 dev Varkel scope link metric 1"), std::string::npos) << routes;
  EXPECT_NE(inClient({kIP, "addr", "show", "dev", "Varkel"}).find("inet 10.111.222.1/24"), std::string::npos);
  EXPECT_NE(inClient({kIP, "link", "show", "Varkel"}).find("mtu 1400"), std::string::npos);
  const std::string idx = adapterIndex();
  ASSERT_FALSE(idx.empty());
  EXPECT_NE(resolvedProc.output().find("SetLinkDNS " + idx + " 2:10.111.222.53\nSetLinkDomains " + idx + " .:true\n"),
            std::string::npos)
      << resolvedProc.output();
  EXPECT_EQ(status()["mode"], "tun");

  // Not connected yet: the proxy refuses to route a captured flow, and the application sees its
  // connection accepted and then closed.
  EXPECT_EQ(nsCurl({"http://203.0.113.80/"}), "");
  EXPECT_TRUE(wait_until(
      [&] {
        return clientProc.output().find("tun: tcp relay 203.0.113.80:80: socks: connect refused (5)") !=
               std::string::npos;
      },
      5s))
      << clientProc.output();

  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true) << clientProc.output();
  EXPECT_EQ(api("POST", "/v1/connect"), json::parse(R"({"ok":true})")) << clientProc.output();
  const json before = status()["usage"];
  // Name lookup and TCP both captured: the web server sees the node's side, not the physical address.
  std::string saw = webSaw();
  EXPECT_FALSE(saw.empty()) << clientProc.output() << worldProc.output();
  EXPECT_NE(saw, kClientPhys);
  EXPECT_EQ(saw.rfind("10.111.222.", 0), std::string::npos);
  EXPECT_NE(inClient({"/usr/bin/getent", "ahostsv4", "site.test"}).find("203.0.113.80"), std::string::npos);
  // The proxy counted the captured flows as its own: the lookups' exchanges and the page.
  const json after = status()["usage"];
  EXPECT_GE(after["nconns"].get<int64_t>() - before["nconns"].get<int64_t>(), 2) << before << after;
  EXPECT_GT(after["down_bytes"].get<int64_t>(), before["down_bytes"].get<int64_t>());

  // DNS: any server over UDP; TCP at the adapter's DNS address; AAAA empty; a long answer
  // truncated with TC over UDP and whole over TCP.
  EXPECT_EQ(probe({"dns", "203.0.113.250", "site.test", "1", "udp"}), "rcode=0 tc=0 an=1 id=4242");
  EXPECT_EQ(probe({"dns", "10.111.222.53", "site.test", "1", "udp"}), "rcode=0 tc=0 an=1 id=4242");
  EXPECT_EQ(probe({"dns", "10.111.222.53", "site.test", "1", "tcp"}), "rcode=0 tc=0 an=1 id=4242");
  EXPECT_EQ(probe({"dns", "203.0.113.250", "site.test", "28", "udp"}), "rcode=0 tc=0 an=0 id=4242");
  EXPECT_EQ(probe({"dns", "203.0.113.250", "nothere.test", "1", "udp"}), "rcode=3 tc=0 an=0 id=4242");
  EXPECT_EQ(probe({"dns", "203.0.113.250", "big.test", "1", "udp"}), "rcode=0 tc=1 an=0 id=4242");
  EXPECT_EQ(probe({"dns", "10.111.222.53", "big.test", "1", "tcp"}), "rcode=0 tc=0 an=120 id=4242");

  // Other UDP gets nothing, and nothing reaches the server.
  EXPECT_EQ(probe({"udp", "203.0.113.80", "5000"}), "timeout");
  EXPECT_EQ(worldProc.output().find("udp5000"), std::string::npos);

  // 64 MiB each way, byte-exact. (A VMess connection carries no half-close: the broker path's
  // test covers that.)
  EXPECT_EQ(probe({"echo", "203.0.113.80", "7", std::to_string(64 << 20), "whole"}), "ok " + std::to_string(64 << 20));

  // The client's own connection to the node, made for a captured flow, leaves through the
  // physical interface.
  Process held = Process::start(
      rig->in(rig->client, {"/usr/bin/python3", scripts() + "/probe.py", "hold", "203.0.113.80", "7", "20"}));
  ASSERT_TRUE(wait_until([&] { return held.output().find("held") != std::string::npos; }, 15s)) << held.output();
  std::string conns;
  EXPECT_TRUE(wait_until(
      [&] { return (conns = worldConns(kNodePort)).find(std::string(kClientPhys) + ":") != std::string::npos; }, 5s))
      << conns;
  EXPECT_EQ(conns.find("10.111.222."), std::string::npos) << conns;
  held.stop(SIGKILL);

  // Smart mode: routes and DNS go, the adapter stays; back to global reuses it.
  EXPECT_EQ(api("POST", "/v1/set_mode", R"({"mode":"socks"})")["mode"], "socks");
  EXPECT_TRUE(noVarkelRoutes()) << clientRoutes();
  EXPECT_TRUE(adapterExists());
  EXPECT_NE(resolvedProc.output().find("RevertLink " + idx + "\n"), std::string::npos) << resolvedProc.output();
  EXPECT_EQ(clientRoutes().find("203.0.113.250"), std::string::npos) << clientRoutes();
  EXPECT_EQ(api("POST", "/v1/set_mode", R"({"mode":"tun"})")["mode"], "tun");
  EXPECT_TRUE(routesUp()) << clientRoutes();
  EXPECT_EQ(count(clientProc.output(), "tun: system VPN mode active"), 1) << "the adapter was made once";
  EXPECT_FALSE(webSaw().empty());

  // A new DNS upstream (trailing colon included) rebuilds the runner.
  json m = api("POST", "/v1/set_mode", R"({"mode":"tun","dns_upstream":"203.0.113.54:"})");
  EXPECT_EQ(m["dns_upstream"], "203.0.113.54:53");
  EXPECT_TRUE(routesUp());
  EXPECT_EQ(count(clientProc.output(), "tun: system VPN mode active"), 2);
  EXPECT_EQ(probe({"dns", "203.0.113.250", "site.test", "1", "udp"}), "rcode=0 tc=0 an=1 id=4242");

  // Disconnect removes everything; quit ends the program cleanly.
  EXPECT_EQ(api("POST", "/v1/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(noVarkelRoutes()) << clientRoutes();
  EXPECT_FALSE(adapterExists());
  EXPECT_EQ(api("POST", "/v1/connect"), json::parse(R"({"ok":true})")) << clientProc.output();
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_FALSE(webSaw().empty());
  EXPECT_EQ(api("POST", "/v1/quit"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(clientProc.wait(15s), 0) << clientProc.output();
  EXPECT_TRUE(noVarkelRoutes());
  EXPECT_FALSE(adapterExists());
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  EXPECT_EQ(spawned(), "") << "global mode ran a program";
}

TEST_F(GlobalMode, IPv6IsCapturedAndCarriedThroughTheNode) {
  auto routes6 = [&] { return inClient({kIP, "-6", "route", "show"}); };
  auto v6RoutesUp = [&] {
    std::string r = routes6();
    return r.find("::/1 dev Varkel metric 1") != std::string::npos &&
           r.find("8000::/1 dev Varkel metric 1") != std::string::npos;
  };
  if (!rig->v6) GTEST_SKIP() << "no IPv6 in the network namespaces here";
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_TRUE(v6RoutesUp()) << routes6() << clientProc.output();
  EXPECT_NE(inClient({kIP, "-6", "addr", "show", "dev", "Varkel"}).find("fd0a:6fde::1/64"), std::string::npos);
  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true) << clientProc.output();
  EXPECT_EQ(api("POST", "/v1/connect"), json::parse(R"({"ok":true})")) << clientProc.output();

  // A literal IPv6 destination goes through the node: the server sees the node's side, not the
  // client's own IPv6 address on the physical link.
  auto j = parseJSON(nsCurl({"-g", "http://[2001:db8:80::80]/"}));
  ASSERT_TRUE(j && j->is_object() && j->contains("ip")) << clientProc.output() << worldProc.output();
  std::string saw = (*j)["ip"];
  EXPECT_NE(saw, kClientPhys6);
  EXPECT_EQ(saw.rfind("fd0a:6fde:", 0), std::string::npos) << saw;
  EXPECT_EQ(probe({"echo", "2001:db8:80::80", "7", std::to_string(16 << 20), "whole"}),
            "ok " + std::to_string(16 << 20));
  // DNS to an IPv6 server that exists nowhere is answered, so it was captured; AAAA stays empty.
  EXPECT_EQ(probe({"dns", "2001:db8:ffff::53", "site.test", "1", "udp"}), "rcode=0 tc=0 an=1 id=4242");
  EXPECT_EQ(probe({"dns", "2001:db8:ffff::53", "site.test", "28", "udp"}), "rcode=0 tc=0 an=0 id=4242");
  EXPECT_EQ(probe({"dns", "2001:db8:ffff::53", "big.test", "1", "udp"}), "rcode=0 tc=1 an=0 id=4242");

  // Smart mode takes the IPv6 routes away with the IPv4 ones; global mode brings them back.
  EXPECT_EQ(api("POST", "/v1/set_mode", R"({"mode":"socks"})")["mode"], "socks");
  EXPECT_EQ(routes6().find("dev Varkel metric 1"), std::string::npos) << routes6();
  EXPECT_EQ(api("POST", "/v1/set_mode", R"({"mode":"tun"})")["mode"], "tun");
  EXPECT_TRUE(v6RoutesUp()) << routes6();
  EXPECT_EQ(api("POST", "/v1/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(routes6().find("Varkel"), std::string::npos) << routes6();
}

TEST_F(GlobalMode, BrokerPathCarriesTrafficAcrossDisconnectAndConnect) {
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":""})")["ok"], true);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(api("POST", "/v1/connect"), json::parse(R"({"ok":true})")) << clientProc.output();
    ASSERT_NO_FATAL_FAILURE(waitActive());
    std::string saw;
    wait_until([&] { return !(saw = webSaw()).empty(); }, 20s);
    EXPECT_FALSE(saw.empty()) << clientProc.output() << bridge.output();
    EXPECT_NE(saw, kClientPhys);
    EXPECT_EQ(probe({"dns", "203.0.113.250", "site.test", "1", "udp"}), "rcode=0 tc=0 an=1 id=4242");
    // The exit stream passes a half-close on, and the rest of the answer still arrives.
    EXPECT_EQ(probe({"echo", "203.0.113.80", "7", std::to_string(8 << 20), "halfclose"}),
              "ok " + std::to_string(8 << 20));
    std::string conns = worldConns(kBridgePort);
    EXPECT_NE(conns.find(std::string(kClientPhys) + ":"), std::string::npos)
        << "the bridge session is bound: " << conns;
    EXPECT_EQ(api("POST", "/v1/disconnect"), json::parse(R"({"ok":true})"));
    EXPECT_TRUE(noVarkelRoutes());
  }
}

TEST_F(GlobalMode, RpFilterIsRelaxedOnlyWhileActiveAndRestored) {
  writeRp(0);
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true) << clientProc.output();
  EXPECT_EQ(api("POST", "/v1/connect"), json::parse(R"({"ok":true})")) << clientProc.output();
  const std::pair<int, int> cases[] = {{0, 0}, {1, 2}, {2, 2}};
  for (auto [before, during] : cases) {
    SCOPED_TRACE(before);
    api("POST", "/v1/set_mode", R"({"mode":"socks"})");
    writeRp(before);
    api("POST", "/v1/set_mode", R"({"mode":"tun"})");
    EXPECT_TRUE(routesUp());
    EXPECT_EQ(readRp(), during);
    EXPECT_FALSE(webSaw().empty()) << "replies to the node connection arrive";
    api("POST", "/v1/set_mode", R"({"mode":"socks"})");
    EXPECT_EQ(readRp(), before);
  }
}

TEST_F(GlobalMode, AfterSigkillTheNextStartFindsACleanTable) {
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  if (rig->v6) { EXPECT_NE(inClient({kIP, "-6", "route", "show"}).find("8000::/1 dev Varkel"), std::string::npos); }
  clientProc.stop(SIGKILL);
  EXPECT_TRUE(wait_until([&] { return noVarkelRoutes() && !adapterExists(); }, 10s)) << clientRoutes();
  EXPECT_EQ(clientRoutes().find("0.0.0.0/1"), std::string::npos);
  EXPECT_EQ(inClient({kIP, "-6", "route", "show"}).find("Varkel"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true) << clientProc.output();
  EXPECT_EQ(api("POST", "/v1/connect"), json::parse(R"({"ok":true})")) << clientProc.output();
  EXPECT_FALSE(webSaw().empty()) << clientProc.output();
}

// The kill switch with the real client: "present" or "absent" for its table in the client
// namespace, and a count of what the world sees from the client outside the node connection.
class KillSwitch : public GlobalMode {
 protected:
  void SetUp() override {
#ifndef VARKEL_KILL_SWITCH_HOLDER
    GTEST_SKIP() << "built without the kill switch holder";
#else
    GlobalMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sniffer = Process::start(rig->in(
        rig->world, {"/usr/bin/python3", scripts() + "/sniff.py", "vkq", kClientPhys, kClientPhys6, kServices}));
    ASSERT_TRUE(wait_until([&] { return sniffer.output().find("seen 0") != std::string::npos; }, 10s))
        << sniffer.output();
#endif
  }
  void TearDown() override {
    sniffer = Process();
    GlobalMode::TearDown();
  }
  std::string table() {
#ifdef VARKEL_KILL_SWITCH_HOLDER
    std::string out = run({VARKEL_KILL_SWITCH_HOLDER, rig->client, "present"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
#else
    return "";
#endif
  }
  int seen() {
    std::string out = sniffer.output();
    auto at = out.rfind("seen ");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 5));
  }
  void setSwitch(bool on) {
    auto j = ordered_json::parse(read_file_text(cfgPath));
    j["block_outside"] = on;
    std::ofstream(cfgPath) << j.dump(2);
  }
  // A plain program on the client, outside the client's tunnel: curl bound to the physical
  // interface (or by the routes once global mode is gone), and UDP to the world.
  int plainCurl() {
    int st = 0;
    inClient({"/usr/bin/curl", "-s", "-m", "5", "--interface", "vkp", "http://203.0.113.80/"}, &st);
    return st;
  }
  // Who the web server saw, asked by address (no name lookup) by a plain curl.
  std::string directSaw() {
    auto j = parseJSON(nsCurl({"http://203.0.113.80/"}));
    return j && j->is_object() && j->contains("ip") ? (*j)["ip"].get<std::string>() : "";
  }
  Process sniffer;
};

TEST_F(KillSwitch, HoldsAfterSigkillAndTheNextStartWithItOffRestoresTheNetwork) {
  setSwitch(true);
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_TRUE(wait_until([&] { return table() == "present"; }, 10s)) << clientProc.output();
  EXPECT_EQ(status()["block_outside"], true);
  // The client's own connection to the node still works: a captured flow goes through it.
  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true) << clientProc.output();
  EXPECT_EQ(api("POST", "/v1/connect"), json::parse(R"({"ok":true})")) << clientProc.output();
  std::string saw = webSaw();
  EXPECT_FALSE(saw.empty()) << clientProc.output();
  EXPECT_NE(saw, kClientPhys);
  // A program that sends past the adapter is refused, and the world sees none of it.
  EXPECT_NE(plainCurl(), 0);
  EXPECT_EQ(seen(), 0) << sniffer.output();
  // The node fails and comes back: the client's new connections to it pass the table again.
  v2ray.stop(SIGKILL);
  EXPECT_EQ(webSaw(), "");
  v2ray = Process::start(rig->in(rig->world, {kV2RayPath, "-config", home.file("v2ray.json")}));
  EXPECT_TRUE(wait_until([&] { return !(saw = webSaw()).empty(); }, 20s)) << clientProc.output();
  EXPECT_NE(saw, kClientPhys);
  EXPECT_EQ(seen(), 0) << sniffer.output();

  clientProc.stop(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return noVarkelRoutes() && !adapterExists(); }, 10s)) << clientRoutes();
  EXPECT_EQ(table(), "present");
  // Nothing but the table stands between the machine and the world now.
  int st = 0;
  inClient({"/usr/bin/curl", "-s", "-m", "5", "http://203.0.113.80/"}, &st);
  EXPECT_NE(st, 0) << "a plain curl got through";
  // Refused on the machine itself (the send fails) or unanswered: never an answer.
  EXPECT_NE(probe({"udp", "203.0.113.80", "5000"}), "answer");
  if (rig->v6) {
    inClient({"/usr/bin/curl", "-s", "-m", "5", "-g", "http://[2001:db8:80::80]/"}, &st);
    EXPECT_NE(st, 0) << "a plain curl over IPv6 got through";
  }
  EXPECT_EQ(seen(), 0) << sniffer.output();
  EXPECT_EQ(worldProc.output().find("udp5000"), std::string::npos);

  // The next start with the switch off removes the table; a disconnect takes global mode away
  // and the machine reaches the world directly again.
  setSwitch(false);
  ASSERT_NO_FATAL_FAILURE(startClient());
  EXPECT_TRUE(wait_until([&] { return table() == "absent"; }, 10s)) << clientProc.output();
  EXPECT_EQ(status()["block_outside"], false);
  EXPECT_EQ(api("POST", "/v1/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(wait_until([&] { return noVarkelRoutes(); }, 10s)) << clientRoutes();
  EXPECT_EQ(directSaw(), kClientPhys) << clientProc.output();
  EXPECT_GT(seen(), 0);
}

TEST_F(KillSwitch, SetModeTurnsItOnAndOffAndAQuitRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_EQ(table(), "absent");
  json on = api("POST", "/v1/set_mode", R"({"block_outside":true})");
  EXPECT_EQ(on["ok"], true) << on << clientProc.output();
  EXPECT_EQ(on["block_outside"], true) << on;
  EXPECT_EQ(table(), "present");
  EXPECT_EQ(ordered_json::parse(read_file_text(cfgPath)).value("block_outside", false), true);
  EXPECT_NE(plainCurl(), 0);

  // Killed, and started again with the switch still on: the table is applied again, and the
  // client's own connections get through it.
  clientProc.stop(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !adapterExists(); }, 10s));
  EXPECT_EQ(table(), "present");
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true) << clientProc.output();
  EXPECT_EQ(api("POST", "/v1/connect"), json::parse(R"({"ok":true})")) << clientProc.output();
  EXPECT_FALSE(webSaw().empty()) << clientProc.output();
  EXPECT_EQ(table(), "present");

  // Switched off from the page: the table goes at once, also with global mode still up.
  json off = api("POST", "/v1/set_mode", R"({"block_outside":false})");
  EXPECT_EQ(off["block_outside"], false) << off;
  EXPECT_EQ(table(), "absent");
  EXPECT_EQ(api("POST", "/v1/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(wait_until([&] { return noVarkelRoutes(); }, 10s)) << clientRoutes();
  EXPECT_EQ(directSaw(), kClientPhys);

  // A normal quit removes the table.
  EXPECT_EQ(api("POST", "/v1/set_mode", R"({"block_outside":true})")["block_outside"], true);
  EXPECT_EQ(table(), "present");
  EXPECT_NE(plainCurl(), 0);
  api("POST", "/v1/quit");
  EXPECT_EQ(clientProc.wait(20s), 0) << clientProc.output();
  EXPECT_EQ(table(), "absent");
  EXPECT_EQ(plainCurl(), 0);
}

TEST_F(KillSwitch, AFailedSwitchOnIsAnsweredWithItsReasonAndLeavesTheSwitchOff) {
  auto j = ordered_json::parse(read_file_text(cfgPath));
  j["firewall_mark"] = 4294967296ULL;
  std::ofstream(cfgPath) << j.dump(2);
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  std::string answer = nsCurl({"-X", "POST", "-d", R"({"block_outside":true})", "http://127.0.0.1:9976/v1/set_mode"});
  EXPECT_NE(answer.find("kill switch: firewall_mark 4294967296 is out of range (1 to 4294967295)"), std::string::npos)
      << answer;
  EXPECT_EQ(table(), "absent");
  EXPECT_EQ(status()["block_outside"], false);
  EXPECT_FALSE(ordered_json::parse(read_file_text(cfgPath)).contains("block_outside"));
  EXPECT_NE(clientProc.output().find("kill switch: firewall_mark 4294967296 is out of range"), std::string::npos);
}

TEST_F(GlobalModeByName, OwnNamesGoOverThePhysicalLinkAndARenumberedInterfaceIsFollowed) {
  const json ok = json::parse(R"({"ok":true})");
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_NE(clientProc.output().find("tun: the client's own names are asked of 203.0.113.54 through vkp"),
            std::string::npos)
      << clientProc.output();

  // Broker path: the broker and the bridge are found by name.
  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":""})")["ok"], true);
  EXPECT_EQ(api("POST", "/v1/connect"), ok) << clientProc.output();
  std::string saw;
  wait_until([&] { return !(saw = webSaw()).empty(); }, 20s);
  EXPECT_FALSE(saw.empty()) << clientProc.output() << worldProc.output();
  EXPECT_NE(saw, kClientPhys);
  EXPECT_EQ(api("POST", "/v1/disconnect"), ok);
  EXPECT_TRUE(noVarkelRoutes());

  // Direct node by name.
  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true) << clientProc.output();
  EXPECT_EQ(api("POST", "/v1/connect"), ok) << clientProc.output();
  ASSERT_NO_FATAL_FAILURE(waitActive());
  saw.clear();
  wait_until([&] { return !(saw = webSaw()).empty(); }, 20s);
  EXPECT_FALSE(saw.empty()) << clientProc.output() << worldProc.output();
  std::string world = worldProc.output();
  for (const char* name : {"broker.test", "bridge.test", "node.test"}) {
    EXPECT_NE(world.find(std::string("dns ") + name + " 1 from " + kClientPhys), std::string::npos) << name << "\n"
                                                                                                    << world;
    // Never through the tunnel (there it would arrive from the node's or exit's side).
    EXPECT_EQ(world.find(std::string("dns ") + name + " 1 from 203.0.113.9"), std::string::npos) << name << "\n"
                                                                                                 << world;
  }

  // The physical interface is renumbered: the next bound dial finds its address gone, the
  // interface is found again, and the dial goes out from the new address.
  int st = 0;
  inClient({kIP, "addr", "del", std::string(kClientPhys) + "/30", "dev", "vkp"}, &st);
  ASSERT_EQ(st, 0);
  inClient({kIP, "addr", "add", "203.0.113.6/30", "dev", "vkp"}, &st);
  ASSERT_EQ(st, 0);
  inClient({kIP, "route", "replace", "default", "via", "203.0.113.1", "dev", "vkp", "onlink"}, &st);
  ASSERT_EQ(st, 0);
  run(rig->in(rig->world, {kIP, "route", "add", "203.0.113.6/32", "dev", "vkq"}), &st);
  ASSERT_EQ(st, 0);
  EXPECT_FALSE(webSaw().empty()) << clientProc.output();
  EXPECT_NE(clientProc.output().find("local address 203.0.113.2 is gone; finding the physical interface again"),
            std::string::npos)
      << clientProc.output();
  EXPECT_NE(clientProc.output().find("tun: the client's own connections leave through vkp (203.0.113.6)"),
            std::string::npos);
  Process held = Process::start(
      rig->in(rig->client, {"/usr/bin/python3", scripts() + "/probe.py", "hold", "203.0.113.80", "7", "20"}));
  ASSERT_TRUE(wait_until([&] { return held.output().find("held") != std::string::npos; }, 15s)) << held.output();
  std::string conns;
  EXPECT_TRUE(wait_until([&] { return (conns = worldConns(kNodePort)).find("203.0.113.6:") != std::string::npos; }, 5s))
      << conns;
  held.stop(SIGKILL);

  EXPECT_EQ(api("POST", "/v1/quit"), ok);
  EXPECT_EQ(clientProc.wait(15s), 0) << clientProc.output();
  EXPECT_TRUE(noVarkelRoutes());
}

TEST_F(GlobalModeOnLinkNameServer, PlainLookupsAreAnsweredThroughTheTunnelAndTheRouterSeesNone) {
  const json ok = json::parse(R"({"ok":true})");
  const std::string phys = kClientPhys;
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  std::string routes = clientRoutes();
  EXPECT_NE(routes.find("203.0.113.1 dev Varkel scope link metric 1"), std::string::npos) << routes;
  if (rig->v6) {
    std::string r6 = inClient({kIP, "-6", "route", "show"});
    EXPECT_NE(r6.find("2001:db8:1::1 dev Varkel metric 1"), std::string::npos) << r6;
  }
  EXPECT_NE(read_file_text(recordPath()).find("route 203.0.113.1/32\n"), std::string::npos)
      << read_file_text(recordPath());
  EXPECT_EQ(routes.find("127.0.0.53"), std::string::npos) << routes;
  EXPECT_EQ(inClient({kIP, "-6", "route", "show"}).find("fe80::1 dev Varkel"), std::string::npos);
  EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true) << clientProc.output();
  EXPECT_EQ(api("POST", "/v1/connect"), ok) << clientProc.output();

  // An application's lookup through the system resolver, which asks 203.0.113.1.
  EXPECT_NE(inClient({"/usr/bin/getent", "ahostsv4", "site.test"}).find("203.0.113.80"), std::string::npos)
      << clientProc.output();
  EXPECT_FALSE(webSaw().empty()) << clientProc.output();
  if (rig->v6) { EXPECT_EQ(probe({"dns", "2001:db8:1::1", "site.test", "1", "udp"}), "rcode=0 tc=0 an=1 id=4242"); }
  std::string world = worldProc.output();
  // Asked upstream through the node (from the world's own side), never of the router.
  EXPECT_TRUE(std::regex_search(world, std::regex("\ndns site\\.test 1 from 203\\.0\\.113\\.(9|53) at tcp\n")))
      << world;
  EXPECT_EQ(world.find("dns site.test 1 from " + phys), std::string::npos) << world;
  std::istringstream lines(world);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with(" at 203.0.113.1")) { EXPECT_EQ(line.rfind("dns node.test ", 0), 0u) << line; }
  }
  EXPECT_EQ(world.find("at 2001:db8:1::1"), std::string::npos) << world;
  // The client's own lookup of the node went to the router over the physical link.
  EXPECT_NE(world.find("dns node.test 1 from " + phys + " at 203.0.113.1"), std::string::npos) << world;

  // Off: the host routes go, and the router answers again.
  EXPECT_EQ(api("POST", "/v1/disconnect"), ok);
  EXPECT_EQ(clientRoutes().find("Varkel"), std::string::npos) << clientRoutes();
  EXPECT_EQ(inClient({kIP, "-6", "route", "show"}).find("Varkel"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  EXPECT_NE(inClient({"/usr/bin/getent", "ahostsv4", "site.test"}).find("203.0.113.80"), std::string::npos);
  EXPECT_NE(worldProc.output().find("dns site.test 1 from " + phys + " at 203.0.113.1"), std::string::npos)
      << worldProc.output();
  EXPECT_EQ(spawned(), "");
}

TEST_F(GlobalMode, RpFilterLeftRelaxedByAKilledRunIsRestoredByTheNextStart) {
  const json ok = json::parse(R"({"ok":true})");
  writeRp(1);
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_EQ(readRp(), 2);
  EXPECT_NE(read_file_text(recordPath()).find("rp_filter vkp 1\n"), std::string::npos) << read_file_text(recordPath());
  clientProc.stop(SIGKILL);
  EXPECT_EQ(readRp(), 2) << "nothing but the next start puts it back";

  // A start in global mode: the value before is 1 again, not the killed run's 2.
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  EXPECT_NE(clientProc.output().find("tun: rp_filter of vkp restored to 1 (left changed by an earlier run)"),
            std::string::npos)
      << clientProc.output();
  EXPECT_EQ(readRp(), 2);
  EXPECT_EQ(api("POST", "/v1/quit"), ok);
  EXPECT_EQ(clientProc.wait(15s), 0) << clientProc.output();
  EXPECT_EQ(readRp(), 1);
  EXPECT_FALSE(std::filesystem::exists(recordPath()));

  // Killed again, then started in smart mode: restored at start all the same.
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(waitActive());
  clientProc.stop(SIGKILL);
  EXPECT_EQ(readRp(), 2);
  auto j = ordered_json::parse(read_file_text(cfgPath));
  j["mode"] = "socks";
  std::ofstream(cfgPath) << j.dump(2);
  ASSERT_NO_FATAL_FAILURE(startClient());
  EXPECT_EQ(readRp(), 1);
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  EXPECT_TRUE(noVarkelRoutes());
  EXPECT_EQ(api("POST", "/v1/quit"), ok);
  EXPECT_EQ(clientProc.wait(15s), 0) << clientProc.output();

  // A damaged record is dropped with a word in the log, and nothing is written on its strength.
  writeRp(0);
  std::ofstream(recordPath()) << "adapter Varkel\nrp_filter ../../../../../tmp 1\n";
  ASSERT_NO_FATAL_FAILURE(startClient());
  EXPECT_NE(clientProc.output().find("tun: " + recordPath() + " is not a record of global mode; removed"),
            std::string::npos)
      << clientProc.output();
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  EXPECT_EQ(readRp(), 0);
  EXPECT_EQ(api("POST", "/v1/quit"), ok);
  EXPECT_EQ(clientProc.wait(15s), 0) << clientProc.output();
}

// The capability either as an ambient one (which programs the client started would inherit) or
// from the program file alone (which they would not).
TEST_F(GlobalMode, CapNetAdminAloneUnderAnotherUidBringsGlobalModeUpAndDown) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  const json ok = json::parse(R"({"ok":true})");
  constexpr const char* kUid = "65534";
  int st = 0;
  run({"/bin/chown", "-R", std::string(kUid) + ":" + kUid, home.path()}, &st);
  ASSERT_EQ(st, 0);
  // Desktop systems let every user open /dev/net/tun (0666; making a device needs CAP_NET_ADMIN
  // all the same); this machine's may be root's alone. The client's mount namespace (its own,
  // from `ip netns exec`) gets a node of the same device open to all, so the host's stays as it is.
  const std::string node = home.file("tun");
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 200)), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
  const std::vector<std::string> asUser = {"/bin/sh",
                                           "-c",
                                           "mount --bind \"$0\" /dev/net/tun && exec \"$@\"",
                                           node,
                                           "/usr/bin/setpriv",
                                           std::string("--reuid=") + kUid,
                                           std::string("--regid=") + kUid,
                                           "--clear-groups"};
  // A copy of the program carrying the capability in its file (copied after the chown, which
  // would clear it).
  const std::string capped = home.file("varkel-client");
  std::filesystem::copy_file(bin_path("varkel-client"), capped);
  ::chmod(capped.c_str(), 0755);
  run({"/usr/sbin/setcap", "cap_net_admin+ep", capped}, &st);
  const bool fileCaps = st == 0;

  struct Form {
    const char* name;
    std::vector<std::string> extra;
    std::string program;
    const char* ambient;  // CapAmb as /proc shows it
  };
  std::vector<Form> forms = {
      {"ambient", {"--inh-caps=+net_admin", "--ambient-caps=+net_admin"}, "", "0000000000001000"}};
  if (fileCaps) forms.push_back({"file", {}, capped, "0000000000000000"});
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> prefix = asUser;
    prefix.insert(prefix.end(), f.extra.begin(), f.extra.end());
    writeRp(1);
    ASSERT_NO_FATAL_FAILURE(startClient(prefix, f.program));
    // The client runs unprivileged but for the one capability.
    std::string proc = read_file_text("/proc/" + std::to_string(clientProc.pid()) + "/status");
    EXPECT_TRUE(std::regex_search(proc, std::regex(std::string("\nUid:\\s+") + kUid + "\\s"))) << proc;
    EXPECT_NE(proc.find("\nCapEff:\t0000000000001000\n"), std::string::npos) << proc;
    EXPECT_NE(proc.find(std::string("\nCapAmb:\t") + f.ambient + "\n"), std::string::npos) << proc;
    ASSERT_NO_FATAL_FAILURE(waitActive());
    EXPECT_EQ(readRp(), 2);
    EXPECT_EQ(api("POST", "/v1/select_node", R"({"id":"lab-v2ray"})")["ok"], true) << clientProc.output();
    EXPECT_EQ(api("POST", "/v1/connect"), ok) << clientProc.output();
    std::string saw = webSaw();
    EXPECT_FALSE(saw.empty()) << clientProc.output();
    EXPECT_NE(saw, kClientPhys);

    EXPECT_EQ(api("POST", "/v1/set_mode", R"({"mode":"socks"})")["mode"], "socks");
    EXPECT_TRUE(noVarkelRoutes()) << clientRoutes();
    EXPECT_EQ(readRp(), 1);
    EXPECT_EQ(api("POST", "/v1/set_mode", R"({"mode":"tun"})")["mode"], "tun");
    EXPECT_TRUE(routesUp()) << clientRoutes() << clientProc.output();
    EXPECT_FALSE(webSaw().empty()) << clientProc.output();
    EXPECT_EQ(api("POST", "/v1/quit"), ok);
    EXPECT_EQ(clientProc.wait(15s), 0) << clientProc.output();
    EXPECT_TRUE(noVarkelRoutes());
    EXPECT_FALSE(adapterExists());
    EXPECT_EQ(readRp(), 1);
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
    std::string out = clientProc.output();
    EXPECT_EQ(out.find("not permitted"), std::string::npos) << out;
    EXPECT_EQ(out.find("tun: activate:"), std::string::npos) << out;
    EXPECT_NE(out.find("tun: system VPN mode active"), std::string::npos) << out;
    EXPECT_EQ(spawned(), "");
  }
  if (!fileCaps) GTEST_SKIP() << "ambient capability checked; setcap cannot give a file capability here";
}

TEST_F(GlobalMode, ARefusedRouteFailsTheStartAndLeavesOtherRoutesAlone) {
  // A route of the machine's own with the same destination and metric: the kernel refuses ours.
  int st = 0;
  inClient({kIP, "route", "add", "128.0.0.0/1", "dev", "vkp", "metric", "1"}, &st);
  ASSERT_EQ(st, 0);
  writeRp(1);
  ASSERT_NO_FATAL_FAILURE(startClient());
  EXPECT_TRUE(
      wait_until([&] { return clientProc.output().find("tun: configure adapter routes: ") != std::string::npos; }, 20s))
      << clientProc.output();
  EXPECT_NE(clientProc.output().find("tun: configure adapter routes: route add 128.0.0.0/1 dev Varkel: file exists\n"),
            std::string::npos)
      << clientProc.output();
  EXPECT_TRUE(wait_until([&] { return !adapterExists(); }, 5s));
  std::string routes = clientRoutes();
  EXPECT_NE(routes.find("128.0.0.0/1 dev vkp scope link metric 1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("203.0.113.250"), std::string::npos) << routes;
  EXPECT_EQ(readRp(), 1);
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  EXPECT_EQ(api("POST", "/v1/quit"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(clientProc.wait(15s), 0) << clientProc.output();
}
