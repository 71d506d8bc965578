// Throughput and CPU cost of our VMess client against v2ray's own client, both through the same
// v2ray server on loopback (VMess AEAD header, one security per run).
//
//   ours:  bench thread --VMess--> v2ray server --freedom--> target
//   v2ray: bench thread --SOCKS5--> v2ray client --VMess--> v2ray server --freedom--> target
//
// Each transfer moves the same bytes up (client to target) or down (target to client). CPU is the
// bench client thread's own time for ours (CLOCK_THREAD_CPUTIME_ID) and the v2ray client process's
// user+system time (/proc/<pid>/stat) for v2ray. Prints MB/s, the ratio ours/v2ray and CPU
// seconds per GB for each side. "app CPU" is the bench thread's own time: for ours the same as the
// client's, for v2ray the cost of plain TCP to the SOCKS port (a floor for any client's socket work).
// "server CPU" is the shared v2ray server's time: where it nears the wall time of the cores it can
// use, the server, not the client, bounds the throughput.
//
// Usage: vmess_bench [--mib N] [--rounds R] [--security NAME] [--dirs up,down] [--clients ours,v2ray]
#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/common/bench_common.h"
#include "lib/vmess/vmess.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel;
using namespace varkel::bench;

namespace {

const char* kUUID = "0e3f9a51-7c2d-4b86-a4e0-5d19c8b7f203";

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 512;
  int rounds = 3;
  std::string security = "chacha20-poly1305";
  std::string dirs = "up,down";
  std::string clients = "ours,v2ray";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--security") security = argv[i + 1];
    else if (a == "--dirs") dirs = argv[i + 1];
    else if (a == "--clients") clients = argv[i + 1];
  }
  if (!varkel::testing::v2ray_available()) {
    std::fprintf(stderr, "vmess_bench: %s is not installed\n", varkel::testing::kV2RayPath);
    return 2;
  }
  const uint64_t bytes = mib << 20;

  Target target;
  uint16_t server_port = varkel::testing::free_port();
  uint16_t socks_port = varkel::testing::free_port();
  varkel::testing::V2RayUser user;
  user.id = kUUID;
  auto server =
      varkel::testing::V2Ray::start(varkel::testing::v2ray_vmess_server_config({{server_port, {user}}}), {server_port});
  auto client = varkel::testing::V2Ray::start(
      varkel::testing::v2ray_socks_client_config(socks_port, "127.0.0.1", server_port, kUUID, 0, security),
      {socks_port});

  vmess::Client ours;
  ours.server = "127.0.0.1:" + std::to_string(server_port);
  ours.uuid = kUUID;
  ours.security = security;
  const std::string target_addr = "127.0.0.1:" + std::to_string(target.port());
  auto dial_ours = [&]() -> Task<Result<ConnPtr>> {
    co_return co_await ours.Dial(target_addr, std::chrono::seconds(10));
  };
  auto dial_v2ray = [&]() -> Task<Result<ConnPtr>> {
    co_return co_await socks_connect(socks_port, "127.0.0.1", target.port());
  };

  std::printf("vmess_bench: %llu MiB per transfer, best of %d rounds, security %s, AEAD header\n",
              static_cast<unsigned long long>(mib), rounds, security.c_str());
  print_transfer_header();
  int status = 0;
  double ratio_min = 1e9, ours_cpu_max = 0;
  for (bool up : {true, false}) {
    if (dirs.find(up ? "up" : "down") == std::string::npos) continue;
    const char* dir = up ? "up" : "down";
    double rate[2] = {0, 0}, per_gb[2] = {0, 0};
    for (int side = 0; side < 2 && status == 0; side++) {
      if (clients.find(side == 0 ? "ours" : "v2ray") == std::string::npos) continue;
      Run best = best_of(rounds, [&] {
        return side == 0 ? transfer(dial_ours, target, up, bytes, 0, server->pid())
                         : transfer(dial_v2ray, target, up, bytes, client->pid(), server->pid());
      });
      if (!best.error.empty()) {
        std::fprintf(stderr, "vmess_bench: %s %s: %s\n", dir, side == 0 ? "ours" : "v2ray", best.error.c_str());
        status = 1;
        break;
      }
      rate[side] = print_transfer_row(dir, side == 0 ? "ours" : "v2ray", best);
      per_gb[side] = best.cpu.total() / (double(bytes) / 1e9);
    }
    if (status != 0) break;
    if (rate[0] == 0 || rate[1] == 0) continue;
    double ratio = rate[0] / rate[1];
    std::printf("%-5s ratio ours/v2ray throughput: %.2fx; CPU per GB ours/v2ray: %.2f\n", up ? "up" : "down", ratio,
                per_gb[0] / per_gb[1]);
    ratio_min = std::min(ratio_min, ratio);
    ours_cpu_max = std::max(ours_cpu_max, per_gb[0]);
  }
  if (status == 0 && ratio_min < 1e9) {
    std::printf("summary: lowest throughput ratio %.2fx (target >= 2x), highest client CPU %.3f s/GB (target <= 0.6)\n",
                ratio_min, ours_cpu_max);
  }
  client->stop();
  server->stop();
  return status;
}
