// UDP through varkel-client's SOCKS5 UDP ASSOCIATE in direct mode against v2ray's own client (a
// SOCKS inbound with UDP on and a VMess outbound), both through the same v2ray VMess server on
// loopback:
//
//   ours:  bench --SOCKS5 UDP--> varkel-client --VMess UDP--> v2ray server --freedom--> echo / sink
//   v2ray: bench --SOCKS5 UDP--> v2ray client  --VMess UDP--> v2ray server --freedom--> echo / sink
//
// Datagrams name "echo.bench" or "sink.bench", which the server sends to a UDP echo service or a
// counting sink on loopback (a loopback destination would not go through the node).
//
// Round trips: one association, one datagram of --rt-size bytes in flight at a time, for
// --seconds; round trips per second. One-way: --count datagrams of --size bytes sent to the sink
// as fast as the socket takes them, timed from the first send to the last arrival; MB/s of what
// arrived and the share that arrived (UDP may drop under load, on either side). Rounds alternated
// (ours, v2ray, ours, ...), medians printed with the ratio ours/v2ray.
//
// Usage: udp_bench [--rounds R] [--seconds S] [--rt-size B] [--count N] [--size B] [--security NAME]
//                  [--client-cpus LIST] [--server-cpus LIST] [--load-cpus LIST]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/common/varkel_client.h"
#include "lib/base/json.h"
#include "tests/support/socks5_udp.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel;
using namespace varkel::bench;
namespace vt = varkel::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* kUUID = "2c4e6a8b-1d3f-4b5a-9c7e-0f2a4c6e8b1d";
const char* kEcho = "echo.bench";
const char* kSink = "sink.bench";

vt::Socks5UdpClient associate(uint16_t port) {
  std::string why;
  auto c = vt::Socks5UdpClient::open(port, &why);
  if (!c) throw std::runtime_error("UDP ASSOCIATE: " + why);
  // The first datagram opens the upstream (a VMess connection); later ones find it open.
  for (int i = 0; i < 20; i++) {
    if (c->send(kEcho, 7, "warm-up") && c->receive(500ms)) return std::move(*c);
  }
  throw std::runtime_error("no echo through the proxy");
}

// Round trips per second over the given time, one datagram in flight.
double roundTrips(uint16_t port, std::size_t size, std::chrono::milliseconds span) {
  vt::Socks5UdpClient c = associate(port);
  const std::string payload(size, 'r');
  uint64_t done = 0, lost = 0;
  auto start = Clock::now();
  while (Clock::now() - start < span) {
    if (!c.send(kEcho, 7, payload)) throw std::runtime_error("send failed");
    auto r = c.receive(1000ms);
    if (r && r->payload.size() == size) {
      done++;
    } else if (++lost > 10) {
      throw std::runtime_error("more than 10 round trips lost");
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done) / secs;
}

struct OneWay {
  double mbps = 0;
  double delivered = 0;  // share of the datagrams that arrived
};

OneWay oneWay(uint16_t port, vt::UdpEcho& sink, std::size_t count, std::size_t size) {
  vt::Socks5UdpClient c = associate(port);
  // The sink's upstream opened once before the clock starts.
  uint64_t before = sink.datagrams();
  for (int i = 0; i < 20 && sink.datagrams() == before; i++) {
    c.send(kSink, 9, "warm-up");
    std::this_thread::sleep_for(50ms);
  }
  if (sink.datagrams() == before) throw std::runtime_error("nothing reaches the sink");
  std::this_thread::sleep_for(100ms);
  const uint64_t base = sink.bytes(), baseCount = sink.datagrams();
  const std::string payload(size, 's');
  auto start = Clock::now();
  for (std::size_t i = 0; i < count; i++) {
    if (!c.send(kSink, 9, payload)) std::this_thread::sleep_for(50us);  // a full socket buffer
  }
  // The last arrival: the count stops growing for 300 ms.
  auto last = Clock::now();
  uint64_t seen = sink.datagrams();
  while (Clock::now() - last < 300ms && seen - baseCount < count) {
    std::this_thread::sleep_for(2ms);
    if (sink.datagrams() != seen) {
      seen = sink.datagrams();
      last = Clock::now();
    }
  }
  OneWay r;
  double secs = std::chrono::duration<double>(last - start).count();
  r.mbps = static_cast<double>(sink.bytes() - base) / secs / 1e6;
  r.delivered = static_cast<double>(seen - baseCount) / static_cast<double>(count);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int seconds = 2;
  std::size_t rtSize = 64, count = 50000, size = 1200;
  std::string security = "aes-128-gcm";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
    else if (a == "--rt-size") rtSize = std::stoul(argv[i + 1]);
    else if (a == "--count") count = std::stoul(argv[i + 1]);
    else if (a == "--size") size = std::stoul(argv[i + 1]);
    else if (a == "--security") security = argv[i + 1];
  }
  if (!vt::v2ray_available()) {
    std::fprintf(stderr, "udp_bench: %s is not installed\n", vt::kV2RayPath);
    return 2;
  }
  try {
    vt::UdpEcho echo;
    vt::UdpEcho sink(true);
    uint16_t serverPort = vt::free_port();
    uint16_t v2raySocks = vt::free_port();
    vt::V2RayUser user;
    user.id = kUUID;
    std::map<std::string, std::string> redirects = {{kEcho, "127.0.0.1:" + std::to_string(echo.port())},
                                                    {kSink, "127.0.0.1:" + std::to_string(sink.port())}};
    auto server = vt::V2Ray::start(vt::v2ray_loopback_node_config(serverPort, {user}, redirects), {serverPort});
    json clientCfg = vt::v2ray_socks_client_config(v2raySocks, "127.0.0.1", serverPort, kUUID, 0, security);
    clientCfg["inbounds"][0]["settings"]["udp"] = true;
    clientCfg["inbounds"][0]["settings"]["ip"] = "127.0.0.1";
    auto v2client = vt::V2Ray::start(clientCfg, {v2raySocks});
    json node = {
        {"id", "bench"},      {"name", "Bench v2ray"}, {"protocol", "vmess"}, {"address", "127.0.0.1"},
        {"port", serverPort}, {"country", "ZZ"},       {"uuid", kUUID},       {"extra", {{"security", security}}}};
    ClientSetup setup;
    setup.nodes_json = json::array({node}).dump();
    setup.node = "bench";
    setup.udp = true;
    VarkelClient ours(setup);

    const int pids[2] = {ours.pid(), v2client->pid()};
    const uint16_t ports[2] = {ours.socks_port(), v2raySocks};
    const char* names[2] = {"ours", "v2ray"};
    Cores cores = Cores::pick(argc, argv);
    pin_process(server->pid(), cores.server);
    for (int pid : pids) pin_process(pid, cores.client);
    pin_process(::getpid(), cores.load);  // the sending and receiving here, the echo and the sink
    std::printf(
        "udp_bench: varkel-client (direct mode) vs v2ray client, SOCKS5 UDP over VMess %s through one v2ray "
        "server; %s; median of %d rounds\n",
        security.c_str(), cores.text().c_str(), rounds);

    std::vector<double> rt[2], mbps[2], share[2];
    for (int round = 0; round < rounds; round++) {
      for (int side = 0; side < 2; side++) {
        try {
          rt[side].push_back(roundTrips(ports[side], rtSize, std::chrono::seconds(seconds)));
          OneWay w = oneWay(ports[side], sink, count, size);
          mbps[side].push_back(w.mbps);
          share[side].push_back(w.delivered);
        } catch (const std::exception& e) { throw std::runtime_error(std::string(names[side]) + ": " + e.what()); }
      }
    }
    std::printf("round trips (%zu-byte datagrams, one in flight):\n", rtSize);
    for (int side = 0; side < 2; side++) std::printf("  %-6s %10.0f round trips/s\n", names[side], median(rt[side]));
    std::printf("  ratio ours/v2ray: %.2f\n", median(rt[0]) / median(rt[1]));
    std::printf("one way (%zu datagrams of %zu bytes to the sink):\n", count, size);
    for (int side = 0; side < 2; side++) {
      std::printf("  %-6s %8.1f MB/s arrived, %5.1f%% of the datagrams\n", names[side], median(mbps[side]),
                  100 * median(share[side]));
    }
    std::printf("  ratio ours/v2ray: %.2f (throughput), %.2f (share arrived)\n", median(mbps[0]) / median(mbps[1]),
                median(share[0]) / median(share[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "udp_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
