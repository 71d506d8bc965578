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
// connection; target: at most 16 KiB for ours. Throughput: bulk transfers up (to the target) and
// down, best of R rounds, MB/s and the ratio ours/v2ray (target: at least 2x); CPU columns as in
// vmess_bench, the measured client being the whole client process.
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

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// varkel-client beside a lab broker that lists one node: the v2ray server.
class VarkelClient {
 public:
  VarkelClient(uint16_t node_port, const std::string& security) {
    for (const char* prog : {"varkel-client", "varkel-lab"}) {
      if (!std::filesystem::exists(vt::bin_path(prog))) throw std::runtime_error(std::string(prog) + " is not built");
    }
    json node = {
        {"id", "bench"},     {"name", "Bench v2ray"}, {"protocol", "vmess"}, {"address", "127.0.0.1"},
        {"port", node_port}, {"country", "ZZ"},       {"uuid", kUUID},       {"extra", {{"security", security}}}};
    std::ofstream(home_.file("nodes.json")) << json::array({node}).dump();
    uint16_t broker_port = vt::free_port();
    broker_ = vt::Process::start({vt::bin_path("varkel-lab"), "broker", "--listen",
                                  "127.0.0.1:" + std::to_string(broker_port), "--key-file", home_.file("broker.key"),
                                  "--nodes", home_.file("nodes.json")});
    if (!vt::wait_for_port(broker_port)) throw std::runtime_error("lab broker did not start: " + broker_.output());

    control_port_ = vt::free_port();
    socks_port_ = vt::free_port();
    // Every outside service points at a port where nothing answers.
    std::map<std::string, std::string> env = {
        {"XDG_CONFIG_HOME", home_.path()},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"VARKEL_DEFAULT_API_URL", "http://127.0.0.1:9/api"},
        {"VARKEL_DEFAULT_CONFIG_URL", "http://127.0.0.1:9/api/config"},
        {"VARKEL_RULES_DOMAIN_URLS", "http://127.0.0.1:9/d"},
        {"VARKEL_RULES_IP_URLS", "http://127.0.0.1:9/i"},
        {"VARKEL_LAMBDA_ENDPOINT", "http://127.0.0.1:9"},
        {"VARKEL_IP_ECHO_HOST", "127.0.0.1"},
    };
    std::string cfg_path = home_.path() + "/Varkel/varkel-client.json";
    vt::Process gen = vt::Process::start({vt::bin_path("varkel-client"), "-generate-config"}, env);
    if (gen.wait() != 0) throw std::runtime_error("varkel-client -generate-config: " + gen.output());
    auto cfg = ordered_json::parse(read_all(cfg_path));
    cfg["broker_url"] = "http://127.0.0.1:" + std::to_string(broker_port);
    cfg["control_addr"] = "127.0.0.1:" + std::to_string(control_port_);
    cfg["socks_addr"] = "127.0.0.1:" + std::to_string(socks_port_);
    cfg["http_addr"] = "127.0.0.1:" + std::to_string(vt::free_port());
    std::ofstream(cfg_path) << cfg.dump(2);
    client_ = vt::Process::start({vt::bin_path("varkel-client")}, env);
    if (!vt::wait_for_port(control_port_, std::chrono::seconds(20))) {
      throw std::runtime_error("varkel-client did not start: " + client_.output());
    }
    // What the page does: pick the node, then connect.
    post("/v1/select_node", R"({"id":"bench"})", "\"selected\":\"bench\"");
    post("/v1/connect", "", "\"ok\":true");
  }

  ~VarkelClient() {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(control_port_) + "/v1/quit";
    (void)vt::http_request(req, http_options());
    client_.wait(std::chrono::seconds(10));
  }

  int pid() const { return client_.pid(); }
  std::string output() const { return client_.output(); }
  uint16_t socks_port() const { return socks_port_; }

 private:
  static HttpClientOptions http_options() {
    HttpClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.proxy = HttpClientOptions::Proxy::kNone;
    return o;
  }

  void post(const std::string& path, const std::string& body, const std::string& want) {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
    req.body = body;
    auto r = vt::http_request(req, http_options());
    if (!r.ok()) throw std::runtime_error(path + ": " + r.error().text());
    if (r->body.find(want) == std::string::npos) throw std::runtime_error(path + " answered " + r->body);
  }

  vt::TempDir home_;
  vt::Process broker_, client_;
  uint16_t control_port_ = 0, socks_port_ = 0;
};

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
  uint64_t mib = 256;
  int rounds = 3;
  std::string security = "chacha20-poly1305";
  std::string parts = "memory,throughput";
  std::string dirs = "up,down";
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
    client = std::make_unique<VarkelClient>(server_port, security);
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
      std::printf("throughput: %llu MiB per transfer, best of %d rounds\n", static_cast<unsigned long long>(mib),
                  rounds);
      print_transfer_header();
      double lowest = 1e9;
      for (bool up : {true, false}) {
        const char* dir = up ? "up" : "down";
        if (dirs.find(dir) == std::string::npos) continue;
        double rate[2];
        for (int side = 0; side < 2; side++) {
          uint16_t port = ports[side];
          uint16_t tport = target.port();
          Dial dial = [port, tport]() -> Task<Result<ConnPtr>> { return socks_connect(port, kHost, tport); };
          Run best = best_of(rounds, [&] { return transfer(dial, target, up, bytes, pids[side], server->pid()); });
          if (!best.error.empty()) {
            std::fprintf(stderr, "socks_bench: %s %s: %s\n", dir, names[side], best.error.c_str());
            return 1;
          }
          rate[side] = print_transfer_row(dir, names[side], best);
        }
        std::printf("%-5s ratio ours/v2ray throughput: %.2fx\n", dir, rate[0] / rate[1]);
        lowest = std::min(lowest, rate[0] / rate[1]);
      }
      std::printf("summary: lowest throughput ratio %.2fx (target >= 2x)\n", lowest);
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
