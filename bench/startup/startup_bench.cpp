// Start-up: the time from exec of varkel-client (built-in China lists, a file with an account that
// an untimed first start has written in full, a closed broker port) to its SOCKS5 port accepting, against v2ray's own
// client (a SOCKS inbound and a VMess outbound) from exec to its SOCKS port accepting: both exec'd by this bench, both
// timed by the same connect loop, alternated, medians. Also prints our time to the first 200
// answer of POST /v1/status (the control API) against the 100 ms target.
//
// Usage: startup_bench [--runs N]   (default 15: about a second)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/core/control_http.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTargetMs = 100.0;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::map<std::string, std::string> clientEnv(const TempDir& home) {
  const std::string dead = "http://127.0.0.1:9";
  return {{"XDG_CONFIG_HOME", home.path()},
          {"VARKEL_DEFAULT_API_URL", dead + "/api"},
          {"VARKEL_DEFAULT_CONFIG_URL", dead + "/api/config"},
          {"VARKEL_RULES_DOMAIN_URLS", dead + "/direct-list.txt"},
          {"VARKEL_RULES_IP_URLS", dead + "/cn.txt"},
          {"VARKEL_LAMBDA_ENDPOINT", dead},
          {"VARKEL_IP_ECHO_HOST", "127.0.0.1"}};
}

// One connect to 127.0.0.1:port: refused at once while nothing listens.
bool accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Milliseconds from t0 until 127.0.0.1:port accepts a connection; negative after 10 s.
double untilAccepting(Clock::time_point t0, uint16_t port) {
  while (Clock::now() - t0 < std::chrono::seconds(10)) {
    if (accepts(port)) return ms(Clock::now() - t0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return -1;
}

struct Start {
  double socks = -1, control = -1;
};

struct Ports {
  uint16_t control = 0, socks = 0;
};

// The account's configuration file, with the ports the client listens on.
Ports writeClientConfig(const std::string& cfgPath) {
  Ports p{free_port(), free_port()};
  nlohmann::ordered_json j;
  j["broker_url"] = "http://127.0.0.1:9";
  j["uid"] = 7;
  j["secret"] = "bench";
  j["socks_addr"] = "127.0.0.1:" + std::to_string(p.socks);
  j["http_addr"] = "127.0.0.1:" + std::to_string(free_port());
  j["control_addr"] = "127.0.0.1:" + std::to_string(p.control);
  j["device_id"] = "vk-00000000000000000000000000000000";
  std::ofstream(cfgPath) << j.dump(2);
  return p;
}

// One start of ours: milliseconds from exec to the SOCKS5 port accepting and to the first 200
// from /v1/status; negative on failure.
Start oneStart(const TempDir& home, const std::string& cfgPath, Ports ports) {
  uint16_t port = ports.control, socks = ports.socks;
  std::string control = "127.0.0.1:" + std::to_string(port);
  auto t0 = Clock::now();
  Process client = Process::start({bin_path("varkel-client"), "-c", cfgPath}, clientEnv(home));
  Start st;
  st.socks = untilAccepting(t0, socks);
  double took = -1;
  while (Clock::now() - t0 < std::chrono::seconds(10)) {
    auto r = roundTrip(port, rawRequest("POST", "/v1/status", control));
    if (r && r->status == 200) {
      took = ms(Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  (void)roundTrip(port, rawRequest("POST", "/v1/quit", control));
  if (client.wait(std::chrono::seconds(10)) != 0 || took < 0 || st.socks < 0) {
    std::fprintf(stderr, "start failed:\n%s\n", client.output().c_str());
    return Start{};
  }
  st.control = took;
  return st;
}

// One start of v2ray's client from its configuration file: exec to the SOCKS port accepting.
double v2rayStart(const std::string& cfgPath, uint16_t socks) {
  auto t0 = Clock::now();
  Process p = Process::start({kV2RayPath, "-config", cfgPath});
  double took = untilAccepting(t0, socks);
  p.stop();
  if (took < 0) std::fprintf(stderr, "v2ray did not start:\n%s\n", p.output().c_str());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
  }
  if (!v2ray_available()) {
    std::fprintf(stderr, "startup_bench: %s is not installed\n", kV2RayPath);
    return 2;
  }
  TempDir home;
  const std::string cfgPath = home.file("varkel-client.json");
  // v2ray's client with the configuration it would run with: its server need not be up to listen.
  uint16_t v2socks = free_port();
  const std::string v2cfg = home.file("v2ray.json");
  std::ofstream(v2cfg) << v2ray_socks_client_config(v2socks, "127.0.0.1", free_port(),
                                                    "6b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", 0, "chacha20-poly1305")
                              .dump(2);
  // The client writes its file once in full form (every key, in order) and leaves it alone from
  // then on: the timed starts are those of a user's later starts, after one untimed first start.
  Ports ports = writeClientConfig(cfgPath);
  Start first = oneStart(home, cfgPath, ports);
  if (first.control < 0) return 1;
  std::vector<double> socks, control, theirs;
  for (int i = 0; i < runs; ++i) {
    Start t = oneStart(home, cfgPath, ports);
    if (t.control < 0) return 1;
    socks.push_back(t.socks);
    control.push_back(t.control);
    double v = v2rayStart(v2cfg, v2socks);
    if (v < 0) return 1;
    theirs.push_back(v);
  }
  double ours = median(socks), ref = median(theirs), api = median(control);
  std::printf("startup_bench: %d runs each, alternated, medians (after a first start of ours: %.1f ms)\n", runs,
              first.socks);
  std::printf(
      "exec to SOCKS port accepting: ours %.1f ms (min %.1f, max %.1f), v2ray's client %.1f ms (min %.1f, max %.1f)\n",
      ours, *std::min_element(socks.begin(), socks.end()), *std::max_element(socks.begin(), socks.end()), ref,
      *std::min_element(theirs.begin(), theirs.end()), *std::max_element(theirs.begin(), theirs.end()));
  std::printf("ratio ours/v2ray: %.2fx (target <= 1.0)\n", ours / ref);
  std::printf("exec to control API answering: %.1f ms; ratio to the %.0f ms target: %.2f\n", api, kTargetMs,
              api / kTargetMs);
  return 0;
}
