// UDP through global mode against the same datagrams through the SOCKS5 proxy's UDP ASSOCIATE, in
// the namespace rig, in one run of one client (global mode on, `udp` on, the lab v2ray node):
//
//   global: probe --plain UDP--> adapter -> flow table -> router --VMess UDP--> v2ray --> echo / sink
//   SOCKS5: probe --SOCKS5 UDP--> proxy's relay        -> router --VMess UDP--> v2ray --> echo / sink
//
// Round trips: one flow, one datagram in flight at a time, for a few seconds; round trips per second.
// One-way: datagrams sent to the world's counting sink as fast as the socket takes them; MB/s of
// what arrived from the first send to the last arrival, and the share that arrived. Each figure is
// the median of rounds that alternate the two paths (the machine is shared); ratio global/SOCKS5.
//
// Environment: TUN_UDP_BENCH_ROUNDS (5), TUN_UDP_BENCH_SECONDS (3, per round trip measurement),
// TUN_UDP_BENCH_COUNT (20000 datagrams per one-way round).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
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
constexpr const char* kSvc = "203.0.113.9";
constexpr const char* kSite = "203.0.113.80";
constexpr const char* kSocksPort = "9909";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  try {
    return std::max(1, std::stoi(v));
  } catch (...) { return fallback; }
}

int benchMain() {
  if (::geteuid() != 0) {
    std::puts("tun_udp_bench: needs root (network namespaces, /dev/net/tun)");
    return 0;
  }
  setenv("VARKEL_TUN_SCRIPTS", VARKEL_TUN_SCRIPTS_DIR, 0);
  const int rounds = envInt("TUN_UDP_BENCH_ROUNDS", 5);
  const int seconds = envInt("TUN_UDP_BENCH_SECONDS", 3);
  const int count = envInt("TUN_UDP_BENCH_COUNT", 20000);

  Rig rig;
  std::string why;
  if (!rig.setup(why)) {
    std::printf("tun_udp_bench: cannot make namespaces: %s\n", why.c_str());
    return 1;
  }
  TempDir home;
  auto probe = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", scripts() + "/probe.py"});
    std::string out = run(rig.in(rig.client, args), nullptr, std::chrono::seconds(120));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  Process world = Process::start(rig.in(rig.world, {"/usr/bin/python3", scripts() + "/world.py"}));
  wait_until([&] { return world.output().find("ready") != std::string::npos; }, 15s);

  V2RayUser u;
  u.id = kUUID;
  json v2 = v2ray_vmess_server_config({{10086, {u}}});
  v2["inbounds"][0]["listen"] = kSvc;
  std::ofstream(home.file("v2ray.json")) << v2.dump(2);
  Process v2ray = Process::start(rig.in(rig.world, {kV2RayPath, "-config", home.file("v2ray.json")}));

  protocol::NodeDescriptor node;
  node.id = "lab-v2ray";
  node.name = "Lab v2ray";
  node.protocol = "vmess";
  node.address = kSvc;
  node.port = 10086;
  node.uuid = kUUID;
  node.network = "tcp";
  node.extra = json{{"alterID", 0}, {"security", "aes-128-gcm"}};
  std::ofstream(home.file("nodes.json")) << *protocol::marshal(std::vector<protocol::NodeDescriptor>{node});
  const std::string svc = kSvc;
  Process broker = Process::start(rig.in(
      rig.world, {bin_path("varkel-lab"), "broker", "--listen", svc + ":2078", "--key-file", home.file("token.key"),
                  "--exit-host", "lab-exit", "--bridge", "b1=" + svc + ":2079", "--nodes", home.file("nodes.json")}));
  std::map<std::string, std::string> env = {{"HOME", home.path()},
                                            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.file("no-bus")},
                                            {"XDG_CONFIG_HOME", home.path()},
                                            {"GSETTINGS_BACKEND", "keyfile"},
                                            {"VARKEL_DEFAULT_API_URL", "http://127.0.0.1:9/api"},
                                            {"VARKEL_DEFAULT_CONFIG_URL", "http://127.0.0.1:9/api/config"},
                                            {"VARKEL_RULES_DOMAIN_URLS", "http://127.0.0.1:9/d"},
                                            {"VARKEL_RULES_IP_URLS", "http://127.0.0.1:9/i"},
                                            {"VARKEL_LAMBDA_ENDPOINT", "http://127.0.0.1:9"},
                                            {"VARKEL_IP_ECHO_HOST", kSite}};
  std::string cfgPath = home.path() + "/Varkel/varkel-client.json";
  Process gen = Process::start({bin_path("varkel-client"), "-generate-config"}, env);
  gen.wait();
  auto j = ordered_json::parse(read_file_text(cfgPath));
  j["broker_url"] = "http://" + svc + ":2078";
  j["mode"] = "tun";
  j["dns_upstream"] = "203.0.113.53:53";
  j["udp"] = true;
  std::ofstream(cfgPath) << j.dump(2);
  wait_until(
      [&] {
        return !run(rig.in(rig.client, {"/usr/bin/curl", "-s", "-m", "5", "http://" + svc + ":2078/"})).empty();
      },
      15s);
  auto api = [&](const std::string& path, const std::string& body) {
    return run(rig.in(rig.client,
                      {"/usr/bin/curl", "-s", "-m", "20", "-X", "POST", "-d", body, "http://127.0.0.1:9976" + path}));
  };
  Process client = Process::start(rig.in(rig.client, {bin_path("varkel-client")}), env);
  wait_until(
      [&] {
        return run(rig.in(rig.client, {kIP, "route", "show"})).find("0.0.0.0/1 dev Varkel") != std::string::npos;
      },
      20s);
  api("/v1/select_node", R"({"id":"lab-v2ray"})");
  std::string connected = api("/v1/connect", "");
  if (connected.find("true") == std::string::npos) {
    std::printf("tun_udp_bench: connect failed: %s\n%s\n", connected.c_str(), client.output().c_str());
    return 1;
  }
  std::string warm = probe({"udpecho", kSite, "5001", "64"});
  if (warm != "echo 64") {
    std::printf("tun_udp_bench: no echo through global mode: %s\n%s\n", warm.c_str(), client.output().c_str());
    return 1;
  }

  const char* paths[] = {"-", kSocksPort};
  const char* names[] = {"global mode", "the SOCKS5 proxy"};
  bool failed = false;
  // One figure per round and path; a probe that fails says why instead.
  auto measure = [&](std::vector<std::string> args, int which) -> std::vector<double> {
    args.push_back(paths[which]);
    std::string out = probe(args);
    std::istringstream in(out);
    std::vector<double> v;
    for (double x = 0; in >> x;) v.push_back(x);
    if (v.empty() || !in.eof()) {
      std::printf("  %s through %s failed: %s\n", args[0].c_str(), names[which], out.c_str());
      failed = true;
      return {};
    }
    return v;
  };

  std::printf("UDP, median of %d rounds                        global (TUN)   SOCKS5 UDP   ratio\n", rounds);
  for (const char* size : {"64", "1200"}) {
    std::vector<double> rr[2];
    for (int r = 0; r < rounds; ++r) {
      for (int which : {0, 1}) {
        auto v = measure({"udprr", kSite, "5001", std::to_string(seconds), size}, which);
        if (!v.empty()) rr[which].push_back(v[0]);
      }
    }
    double g = median(rr[0]), s = median(rr[1]);
    std::printf("  round trips/s, %4s-byte datagrams           %12.0f %12.0f %7.2f\n", size, g, s, s > 0 ? g / s : 0);
  }
  std::vector<double> mbps[2], share[2];
  for (int r = 0; r < rounds; ++r) {
    for (int which : {0, 1}) {
      auto v = measure({"udpflood", kSite, "5002", std::to_string(count), "1200"}, which);
      if (v.size() == 2) {
        mbps[which].push_back(v[0]);
        share[which].push_back(v[1]);
      }
    }
  }
  double g = median(mbps[0]), s = median(mbps[1]);
  std::printf("  one-way MB/s, %d x 1200 bytes              %12.1f %12.1f %7.2f\n", count, g, s, s > 0 ? g / s : 0);
  std::printf("  share of datagrams that arrived              %12.3f %12.3f\n", median(share[0]), median(share[1]));

  api("/v1/quit", "");
  client.wait(10s);
  v2ray = Process();
  broker = Process();
  world = Process();
  rig.teardown();
  return failed ? 1 : 0;
}

}  // namespace

int main() {
  try {
    return benchMain();
  } catch (const std::exception& e) {
    std::printf("tun_udp_bench: %s\n", e.what());
    return 1;
  }
}
