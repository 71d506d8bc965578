// Start-up: the time from exec of varkel-client (built-in China lists, a file with an account, a
// closed broker port) to the first 200 answer of POST /v1/status, over several runs. The
// reference is the same program started with a bad flag, which ends right after exec: what any
// start costs before the client does anything of its own. Prints the medians and the ratio to
// the 100 ms target (at most 1.0 meets it).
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

using namespace varkel::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTargetMs = 100.0;
constexpr int kRuns = 15;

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

// One start: milliseconds from exec to the first 200 from /v1/status; negative on failure.
double oneStart(const TempDir& home, const std::string& cfgPath) {
  uint16_t port = free_port();
  std::string control = "127.0.0.1:" + std::to_string(port);
  nlohmann::ordered_json j;
  j["broker_url"] = "http://127.0.0.1:9";
  j["uid"] = 7;
  j["secret"] = "bench";
  j["socks_addr"] = "127.0.0.1:" + std::to_string(free_port());
  j["http_addr"] = "127.0.0.1:" + std::to_string(free_port());
  j["control_addr"] = control;
  j["device_id"] = "vk-00000000000000000000000000000000";
  std::ofstream(cfgPath) << j.dump(2);

  auto t0 = Clock::now();
  Process client = Process::start({bin_path("varkel-client"), "-c", cfgPath}, clientEnv(home));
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
  if (client.wait(std::chrono::seconds(10)) != 0 || took < 0) {
    std::fprintf(stderr, "start failed:\n%s\n", client.output().c_str());
    return -1;
  }
  return took;
}

}  // namespace

int main() {
  TempDir home;
  const std::string cfgPath = home.file("varkel-client.json");
  std::vector<double> starts, bare;
  for (int i = 0; i < kRuns; ++i) {
    double t = oneStart(home, cfgPath);
    if (t < 0) return 1;
    starts.push_back(t);
    auto t0 = Clock::now();
    Process p = Process::start({bin_path("varkel-client"), "-bogus"}, clientEnv(home));
    p.wait();
    bare.push_back(ms(Clock::now() - t0));
  }
  double start = median(starts), ref = median(bare);
  std::printf("exec to control API answering: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n", start,
              *std::min_element(starts.begin(), starts.end()), *std::max_element(starts.begin(), starts.end()), kRuns);
  std::printf("reference, exec to exit of the same program (bad flag): median %.1f ms; start-up / reference %.2f\n",
              ref, start / ref);
  std::printf("ratio to the %.0f ms target: %.2f (%s)\n", kTargetMs, start / kTargetMs,
              start <= kTargetMs ? "met" : "missed");
  return 0;
}
