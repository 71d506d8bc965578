// Global mode against the SOCKS5 proxy alone, in the namespace rig, in one run: one TCP flow
// through TUN -> NAT -> router -> VMess -> v2ray and the same flow handed to the SOCKS5 proxy
// directly, each direction; resident memory per held flow both ways; the time a DNS query takes
// when the resolver's cache holds the answer. Prints each figure, the reference, and the ratio
// against its target.
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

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

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User and system CPU time of a process so far.
double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// CPU time of the children waited for so far (the probes).
double childrenCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double number(const std::string& s) {
  try {
    return std::stod(s);
  } catch (...) { return -1; }
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::puts("tun_bench: needs root (network namespaces, /dev/net/tun)");
    return 0;
  }
  setenv("VARKEL_TUN_SCRIPTS", VARKEL_TUN_SCRIPTS_DIR, 0);
  Rig rig;
  std::string why;
  if (!rig.setup(why)) {
    std::printf("tun_bench: cannot make namespaces: %s\n", why.c_str());
    return 1;
  }
  TempDir home;
  auto probe = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", scripts() + "/probe.py"});
    std::string out = run(rig.in(rig.client, args), nullptr, std::chrono::seconds(300));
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
  std::map<std::string, std::string> env = {
      {"HOME", home.path()},
      // No system bus: the host's resolver is never told of the namespace's adapter.
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.file("no-bus")},
      {"XDG_CONFIG_HOME", home.path()},
      {"GSETTINGS_BACKEND", "keyfile"},
      {"PATH", home.file("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"},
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
  std::ofstream(cfgPath) << j.dump(2);
  wait_until(
      [&] {
        return !run(rig.in(rig.client, {"/usr/bin/curl", "-s", "-m", "5", "http://" + svc + ":2078/"})).empty();
      },
      15s);
  Process client;
  auto api = [&](const std::string& path, const std::string& body) {
    return run(rig.in(rig.client,
                      {"/usr/bin/curl", "-s", "-m", "20", "-X", "POST", "-d", body, "http://127.0.0.1:9976" + path}));
  };
  // A fresh client, in global mode and connected to the node.
  auto startConnected = [&] {
    client = Process::start(rig.in(rig.client, {bin_path("varkel-client")}), env);
    wait_until(
        [&] {
          return run(rig.in(rig.client, {kIP, "route", "show"})).find("0.0.0.0/1 dev Varkel") != std::string::npos;
        },
        20s);
    api("/v1/select_node", R"({"id":"lab-v2ray"})");
    std::string connected = api("/v1/connect", "");
    if (connected.find("true") == std::string::npos) {
      std::printf("tun_bench: connect failed: %s\n%s\n", connected.c_str(), client.output().c_str());
      return false;
    }
    return true;
  };
  auto quitClient = [&] {
    api("/v1/quit", "");
    client.wait(10s);
  };
  if (!startConnected()) return 1;

  // The machine is shared: each figure is the median of a few rounds that alternate the two paths,
  // so a burst of other load falls on both alike. Beside each rate, CPU time per MB moved: the
  // client's own, and that of every process on the path (probe, client, v2ray, the world's
  // server), user and system, softirq work done in their context included.
  // For profiling one path: TUN_BENCH_DIR=up|down keeps one direction, TUN_BENCH_ROUNDS sets the
  // rounds, TUN_BENCH_ONLY=tun|socks runs one path only (its ratio is then meaningless).
  auto envText = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  const std::string onlyDir = envText("TUN_BENCH_DIR"), onlyPath = envText("TUN_BENCH_ONLY");
  const int kRounds = envText("TUN_BENCH_ROUNDS").empty() ? 3 : std::max(1, std::stoi(envText("TUN_BENCH_ROUNDS")));
  const std::size_t bytes = std::size_t(256) << 20;
  const double mb = double(bytes) / 1e6;
  auto pathCpu = [&] {
    return cpuSeconds(client.pid()) + cpuSeconds(v2ray.pid()) + cpuSeconds(world.pid()) + childrenCpuSeconds();
  };
  std::printf("one TCP flow, 256 MiB (median of %d)     global (TUN)   SOCKS5 alone   ratio   target\n", kRounds);
  for (const char* dir : {"up", "down"}) {
    if (!onlyDir.empty() && onlyDir != dir) continue;
    std::string port = std::string(dir) == "up" ? "9" : "19";
    probe({dir, kSite, port, std::to_string(16 << 20), "-"});  // warm-up
    std::vector<double> rate[2], cpu[2], all[2];               // [0] global, [1] SOCKS5
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        int which = (round % 2 == 0) ? k : 1 - k;
        if ((onlyPath == "tun" && which != 0) || (onlyPath == "socks" && which != 1)) continue;
        double client0 = cpuSeconds(client.pid()), all0 = pathCpu();
        std::string out = probe({dir, kSite, port, std::to_string(bytes), which == 0 ? "-" : "9909"});
        double clientUsed = cpuSeconds(client.pid()) - client0, allUsed = pathCpu() - all0;
        double mbs = number(out);
        // A probe that failed says why instead of a figure.
        if (mbs < 0)
          std::printf("  %s through %s failed: %s\n", dir, which == 0 ? "global mode" : "the SOCKS5 proxy",
                      out.c_str());
        rate[which].push_back(mbs);
        cpu[which].push_back(clientUsed * 1e6 / mb);
        all[which].push_back(allUsed * 1e6 / mb);
      }
    }
    double tun = median(rate[0]), socks = median(rate[1]);
    std::printf("  %-4s MB/s                            %12.1f %14.1f %7.2f   >= 0.80\n", dir, tun, socks,
                socks > 0 ? tun / socks : 0);
    auto row = [](const char* what, const std::vector<double>& a, const std::vector<double>& b) {
      std::printf("       %-32s %12.0f %14.0f %7.2f\n", what, median(a), median(b),
                  median(b) > 0 ? median(a) / median(b) : 0);
      // CPU time comes in clock ticks, coarse against one round: the mean over all rounds is finer.
      auto mean = [](const std::vector<double>& v) {
        double t = 0;
        for (double x : v) t += x;
        return v.empty() ? 0 : t / double(v.size());
      };
      std::printf("       %-32s %12.0f %14.0f %7.2f\n", "  mean of all rounds", mean(a), mean(b),
                  mean(b) > 0 ? mean(a) / mean(b) : 0);
    };
    row("client CPU us per MB", cpu[0], cpu[1]);
    row("CPU us per MB, whole path", all[0], all[1]);
  }

  if (!onlyDir.empty() || !onlyPath.empty()) {  // memory and DNS figures are for full runs
    quitClient();
    return 0;
  }
  // Each path's flows are held by a client of their own: freed memory that a process keeps after
  // the other path's flows would hide what the second one costs.
  constexpr int kFlows = 500;
  auto perFlow = [&](const std::string& socks) {
    quitClient();
    if (!startConnected()) return -1.0;
    probe({"down", kSite, "19", std::to_string(1 << 20), socks});  // one flow first: what any flow needs once
    std::this_thread::sleep_for(1s);
    long before = rssKiB(client.pid());
    Process held = Process::start(rig.in(
        rig.client, {"/usr/bin/python3", scripts() + "/probe.py", "many", kSite, "7", std::to_string(kFlows), socks}));
    wait_until([&] { return held.output().find("held") != std::string::npos; }, 60s);
    std::this_thread::sleep_for(2s);
    long after = rssKiB(client.pid());
    held.stop(SIGKILL);
    std::this_thread::sleep_for(3s);
    return double(after - before) * 1024 / kFlows;
  };
  double socksMem = perFlow("9909");
  double tunMem = perFlow("-");
  std::printf(
      "resident memory per held flow (%d flows): TUN %.0f B, SOCKS5 %.0f B, difference %.0f B (target <= 4096 B)\n",
      kFlows, tunMem, socksMem, tunMem - socksMem);

  double hit = number(probe({"dnslat", "10.111.222.53", "site.test", "200"}));
  std::printf(
      "DNS cache hit, median of 200 UDP queries from the client namespace: %.0f us (target < 1000 us; %.2f of it)\n",
      hit, hit / 1000);
  quitClient();
  v2ray = Process();
  broker = Process();
  world = Process();
  rig.teardown();
  return 0;
}
