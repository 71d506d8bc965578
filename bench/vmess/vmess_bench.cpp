// Throughput and CPU cost of varkel-client against v2ray's own client, process against process,
// both through the same v2ray VMess server on loopback:
//
//   ours:  bench --SOCKS5--> varkel-client --VMess--> v2ray server --freedom--> target
//   v2ray: bench --SOCKS5--> v2ray client  --VMess--> v2ray server --freedom--> target
//
// varkel-client runs as a user runs it (a lab broker lists the v2ray server as its node; the
// bench selects it and connects). Connections name "bench.example", which the server sends to the
// target. Each case moves the same bytes up (to the target) or down, in 1 or 8 parallel flows;
// each transfer is timed to its last byte, the end-of-stream delay is printed apart. The two
// clients run alternately on the same cores (the client cores), the server and this bench's load
// on cores of their own; CPU per GB is each client process's own user+system time. Medians of the
// rounds, the ratio ours/v2ray printed for every case. --one-core repeats the cases with each
// client confined to its first client core.
//
// --syscalls counts the system calls of each client per MB moved (strace -c -f, one flow down and
// one up), beside the direct path (a loopback destination, which our client reaches without the
// node); strace slows everything, so no throughput is measured in that mode.
//
// Usage: vmess_bench [--full] [--mib N] [--rounds R] [--security NAME|both] [--flows 1,8]
//                    [--dirs up,down] [--one-core] [--syscalls]
//                    [--client-cpus L] [--server-cpus L] [--load-cpus L]
// The default is a short run (chacha20-poly1305, 64 MiB, one round, both flow counts and
// directions, a few seconds); --full is both securities, 256 MiB, medians of 5, and the 1-core run.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/common/varkel_client.h"
#include "lib/base/json.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel;
using namespace varkel::bench;
namespace vt = varkel::testing;

namespace {

const char* kUUID = "0e3f9a51-7c2d-4b86-a4e0-5d19c8b7f203";
const char* kHost = "bench.example";

bool has(const std::string& list, const std::string& item) {
  return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 64;
  int rounds = 1;
  std::string security = "chacha20-poly1305", flows = "1,8", dirs = "up,down";
  bool one_core = false, syscalls = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool value = i + 1 < argc;
    if (a == "--full") {
      mib = 256;
      rounds = 5;
      security = "both";
      one_core = true;
    } else if (a == "--one-core") {
      one_core = true;
    } else if (a == "--syscalls") {
      syscalls = true;
    } else if (a == "--mib" && value) {
      mib = std::stoull(argv[++i]);
    } else if (a == "--rounds" && value) {
      rounds = std::stoi(argv[++i]);
    } else if (a == "--security" && value) {
      security = argv[++i];
    } else if (a == "--flows" && value) {
      flows = argv[++i];
    } else if (a == "--dirs" && value) {
      dirs = argv[++i];
    }
  }
  if (!vt::v2ray_available()) {
    std::fprintf(stderr, "vmess_bench: %s is not installed\n", vt::kV2RayPath);
    return 2;
  }
  const uint64_t bytes = mib << 20;
  std::vector<std::string> securities =
      security == "both" ? std::vector<std::string>{"chacha20-poly1305", "aes-128-gcm"} : std::vector{security};
  try {
    Cores cores = Cores::pick(argc, argv);
    Target target;
    pin_process(getpid(), cores.load);
    uint16_t server_port = vt::free_port();
    vt::V2RayUser user;
    user.id = kUUID;
    std::map<std::string, std::string> redirects{{kHost, "127.0.0.1:" + std::to_string(target.port())}};
    auto server = vt::V2Ray::start(vt::v2ray_loopback_node_config(server_port, {user}, redirects), {server_port});
    pin_process(server->pid(), cores.server);
    std::printf("vmess_bench: varkel-client vs v2ray's client through one v2ray server; %s\n", cores.text().c_str());
    std::printf("%llu MiB per case (split over the flows), median of %d round(s), alternated; timed to the last byte\n",
                static_cast<unsigned long long>(mib), rounds);
    for (const std::string& sec : securities) {
      json node = {{"id", "bench"},          {"name", "Bench v2ray"},       {"protocol", "vmess"},
                   {"address", "127.0.0.1"}, {"port", server_port},         {"country", "ZZ"},
                   {"uuid", kUUID},          {"extra", {{"security", sec}}}};
      ClientSetup setup;
      setup.nodes_json = json::array({node}).dump();
      setup.node = "bench";
      VarkelClient ours(setup);
      uint16_t v2ray_socks = vt::free_port();
      auto theirs = vt::V2Ray::start(
          vt::v2ray_socks_client_config(v2ray_socks, "127.0.0.1", server_port, kUUID, 0, sec), {v2ray_socks});
      const uint16_t tport = target.port();
      auto via = [tport](uint16_t socks, std::string host) -> Dial {
        return [socks, host, tport]() -> Task<Result<ConnPtr>> { return socks_connect(socks, host, tport); };
      };
      std::vector<Side> sides = {{"ours", via(ours.socks_port(), kHost), ours.pid()},
                                 {"v2ray", via(v2ray_socks, kHost), theirs->pid()}};

      if (syscalls) {
        // The direct path: a loopback destination goes around the node.
        std::vector<Side> rows = {sides[0], {"ours direct", via(ours.socks_port(), "127.0.0.1"), ours.pid()}, sides[1]};
        uint64_t sc_bytes = std::min<uint64_t>(bytes, 64ull << 20);
        std::printf("system calls per MB (%s, strace -c -f, %llu MiB one flow each way):\n", sec.c_str(),
                    static_cast<unsigned long long>(sc_bytes >> 20));
        for (bool up : {false, true}) {
          for (const Side& s : rows) {
            pin_process(s.pid, cores.client);
            std::string top, err;
            long n = count_syscalls(
                s.pid,
                [&] {
                  FlowRun r = run_flows(s.dial, target, up, sc_bytes, 1, s.pid, {server->pid()});
                  err = r.error;
                },
                &top);
            if (!err.empty()) throw std::runtime_error(s.name + ": " + err);
            std::printf("  %-5s %-12s %8.1f per MB  (%ld calls; most: %s)\n", up ? "up" : "down", s.name.c_str(),
                        double(n) / double(sc_bytes >> 20), n, top.c_str());
          }
        }
        continue;
      }

      print_compare_header();
      for (int confined : {0, 1}) {
        if (confined && !one_core) continue;
        std::vector<int> client_cpus = cores.client;
        if (confined) client_cpus.resize(1);
        for (const Side& s : sides) pin_process(s.pid, client_cpus);
        for (int nflows : {1, 8}) {
          if (!has(flows, std::to_string(nflows))) continue;
          for (bool up : {false, true}) {
            if (!has(dirs, up ? "up" : "down")) continue;
            std::string label = sec + (up ? " up " : " down ") + std::to_string(nflows) + "fl " +
                                std::to_string(client_cpus.size()) + "cpu";
            auto got = compare(label, sides, target, up, bytes, nflows, rounds, {server->pid()});
            if (!got[0].error.empty() || !got[1].error.empty()) return 1;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vmess_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
