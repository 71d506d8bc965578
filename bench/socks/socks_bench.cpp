// varkel-client's local SOCKS5 proxy in direct mode against v2ray's own client (a SOCKS inbound
// with a VMess outbound), both through the same v2ray VMess server on loopback:
//
//   ours:  bench --SOCKS5--> varkel-client --VMess--> v2ray server --freedom--> target
//   v2ray: bench --SOCKS5--> v2ray client  --VMess--> v2ray server --freedom--> target
//
// varkel-client runs as a user runs it: beside a lab broker whose node list holds the v2ray
// server, the bench selects that node and connects through the control API. Connections name
// "bench.example", which the server sends to the target: a loopback destination would
// not go through the node. The server reaches nothing but the target.
//
// Memory: opens N idle connections through each client (one echo round trip each, so both relay
// directions have run), and reports the growth of the client process's resident memory per
// connection; target: at most 16 KiB for ours. Throughput: one flow up (to the target) and down,
// timed to the last byte, medians of R rounds alternated, MB/s and the ratio ours/v2ray; CPU per
// GB from each client process's own counters (vmess_bench has the 8-flow and 1-core cases).
//
// Usage: socks_bench [--idle N] [--mib M] [--rounds R] [--security NAME] [--parts memory,throughput]
//                    [--dirs up,down]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/common/varkel_client.h"
#include "lib/base/bytes.h"
#include "lib/base/http_client.h"
#include "lib/base/json.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel;
using namespace varkel::bench;
namespace vt = varkel::testing;

namespace {

const char* kUUID = "6b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const char* kHost = "bench.example";

// Opens n connections through the SOCKS5 proxy on port to the target's echo, each after one
// round trip, and returns them. v2ray's server turns away a few requests as replays under a burst
// of new connections (its replay filter has false positives), whichever client sent them: a
// connection closed at once is opened again, up to three times, and counted in *retried.
Task<std::vector<ConnPtr>> open_idle(uint16_t port, uint16_t target_port, int n, int* retried) {
  std::vector<ConnPtr> out;
  out.reserve(n);
  for (int i = 0; i < n; i++) {
    for (int attempt = 1;; attempt++) {
      auto c = co_await socks_connect(port, kHost, target_port);
      if (!c.ok()) throw std::runtime_error("connection " + std::to_string(i) + ": " + c.error().text());
      uint8_t hello[2] = {'E', 'x'};
      uint8_t back;
      Error e = (co_await (*c)->write(hello)).err;
      if (!e) e = co_await readFull(**c, MutableByteSpan(&back, 1));
      if (!e) {
        out.push_back(*c);
        break;
      }
      (void)co_await (*c)->close();
      if (attempt == 3) throw std::runtime_error("connection " + std::to_string(i) + ": echo: " + e.text());
      ++*retried;
    }
  }
  co_return out;
}

Task<void> close_all(std::vector<ConnPtr> conns) {
  for (auto& c : conns) (void)co_await c->close();
}

// Resident memory the client process gains per idle connection: n connections, opened after a
// warm-up round, measured after a moment's rest.
struct IdleMemory {
  double per_conn = 0;  // bytes
  int retried = 0;
};

IdleMemory rss_per_idle(int pid, uint16_t port, uint16_t target_port, int n) {
  asio::io_context io;
  auto run = [&](auto task) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  };
  IdleMemory m;
  // Warm-up: one-time allocations (pools, tables, the node's first dial) are not per connection.
  run(close_all(run(open_idle(port, target_port, 20, &m.retried))));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::size_t before = process_rss(pid);
  auto conns = run(open_idle(port, target_port, n, &m.retried));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::size_t after = process_rss(pid);
  run(close_all(std::move(conns)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  m.per_conn = (double(after) - double(before)) / n;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 1000;
  uint64_t mib = 64;
  int rounds = 3;
  std::string security = "chacha20-poly1305";
  std::string parts = "memory,throughput";
  std::string dirs = "up,down";
  // The --*-cpus flags are read by Cores::pick.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--idle") idle = std::stoi(argv[i + 1]);
    else if (a == "--mib") mib = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--security") security = argv[i + 1];
    else if (a == "--parts") parts = argv[i + 1];
    else if (a == "--dirs") dirs = argv[i + 1];
  }
  if (!vt::v2ray_available()) {
    std::fprintf(stderr, "socks_bench: %s is not installed\n", vt::kV2RayPath);
    return 2;
  }
  // Every process here holds two descriptors per idle connection; the children inherit the limit.
  uint64_t files = raise_open_files();
  if (files < uint64_t(2 * idle + 256)) {
    std::fprintf(stderr, "socks_bench: open-file limit %llu is too low for %d connections\n",
                 static_cast<unsigned long long>(files), idle);
    return 2;
  }
  const uint64_t bytes = mib << 20;

  std::unique_ptr<VarkelClient> client;
  std::unique_ptr<vt::V2Ray> server;
  try {
    Target target;
    uint16_t server_port = vt::free_port();
    uint16_t v2ray_socks = vt::free_port();
    vt::V2RayUser user;
    user.id = kUUID;
    std::map<std::string, std::string> redirects;
    redirects[kHost] = "127.0.0.1:" + std::to_string(target.port());
    server = vt::V2Ray::start(vt::v2ray_loopback_node_config(server_port, {user}, redirects), {server_port});
    auto v2client = vt::V2Ray::start(
        vt::v2ray_socks_client_config(v2ray_socks, "127.0.0.1", server_port, kUUID, 0, security), {v2ray_socks});
    json node = {
        {"id", "bench"},       {"name", "Bench v2ray"}, {"protocol", "vmess"}, {"address", "127.0.0.1"},
        {"port", server_port}, {"country", "ZZ"},       {"uuid", kUUID},       {"extra", {{"security", security}}}};
    ClientSetup setup;
    setup.nodes_json = json::array({node}).dump();
    setup.node = "bench";
    client = std::make_unique<VarkelClient>(setup);
    VarkelClient& ours = *client;

    const int pids[2] = {ours.pid(), v2client->pid()};
    const uint16_t ports[2] = {ours.socks_port(), v2ray_socks};
    const char* names[2] = {"ours", "v2ray"};
    std::printf("socks_bench: varkel-client (direct mode) vs v2ray client, VMess %s through one v2ray server\n",
                security.c_str());

    if (parts.find("memory") != std::string::npos) {
      IdleMemory mem[2];
      for (int side = 0; side < 2; side++) {
        try {
          mem[side] = rss_per_idle(pids[side], ports[side], target.port(), idle);
        } catch (const std::exception& e) { throw std::runtime_error(std::string(names[side]) + ": " + e.what()); }
      }
      std::printf("idle connections: %d through each client's SOCKS5 proxy\n", idle);
      for (int side = 0; side < 2; side++) {
        std::printf("  %-6s %8.1f KiB resident per idle connection", names[side], mem[side].per_conn / 1024);
        if (mem[side].retried > 0) std::printf("  (%d turned away by the server and opened again)", mem[side].retried);
        std::printf("\n");
      }
      std::printf("  ratio ours/v2ray: %.2f; ours is %.2f of the 16 KiB target\n", mem[0].per_conn / mem[1].per_conn,
                  mem[0].per_conn / 16384.0);
    }

    if (parts.find("throughput") != std::string::npos) {
      // Pinned as vmess_bench pins them: the clients on the client cores, alternated.
      Cores cores = Cores::pick(argc, argv);
      pin_process(server->pid(), cores.server);
      for (int pid : pids) pin_process(pid, cores.client);
      std::printf("throughput: %llu MiB per transfer, median of %d rounds, timed to the last byte; %s\n",
                  static_cast<unsigned long long>(mib), rounds, cores.text().c_str());
      print_compare_header();
      double lowest = 1e9;
      const uint16_t tport = target.port();
      std::vector<Side> sides;
      for (int side = 0; side < 2; side++) {
        uint16_t port = ports[side];
        sides.push_back({names[side],
                         [port, tport]() -> Task<Result<ConnPtr>> { return socks_connect(port, kHost, tport); },
                         pids[side]});
      }
      for (bool up : {true, false}) {
        const char* dir = up ? "up" : "down";
        if (dirs.find(dir) == std::string::npos) continue;
        auto got = compare(dir, sides, target, up, bytes, 1, rounds, {server->pid()});
        if (!got[0].error.empty() || !got[1].error.empty()) return 1;
        lowest = std::min(lowest, got[0].mbps / got[1].mbps);
      }
      std::printf("summary: lowest throughput ratio %.2fx (target >= 1.5x)\n", lowest);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "socks_bench: %s\n", e.what());
    auto last_words = [](const char* who, std::string out) {
      if (out.size() > 3000) out = out.substr(out.size() - 3000);
      std::fprintf(stderr, "%s's last words:\n%s\n", who, out.c_str());
    };
    if (client) last_words("varkel-client", client->output());
    if (server) last_words("v2ray server", server->output());
    return 1;
  }
  return 0;
}
