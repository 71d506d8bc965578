// The common ground of the program tests: the lab broker (one bridge, "b1"), a lab bridge and
// exit, and varkel-client with a configuration folder of its own, free ports, and every outside
// service it could name pointed at a closed loopback port.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/json.h"
#include "tests/support/support.h"

namespace varkel::testing {

// `python3 -m http.server` serving dir.
inline Process startWebServer(uint16_t port, const std::string& dir, const std::string& bind = "127.0.0.1") {
  return Process::start({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", bind, "-d", dir});
}

class LabTest : public ::testing::Test {
 protected:
  // The broker on a free port, granting exit "lab-exit" behind bridge b1 (its port chosen here
  // too); extra arguments are appended.
  void startBroker(const std::vector<std::string>& extra = {}) {
    brokerPort = free_port();
    bridgePort = free_port();
    key = home.file("token.key");
    std::vector<std::string> argv{
        bin_path("varkel-lab"), "broker",   "--listen", local(brokerPort),        "--key-file", key,
        "--exit-host",          "lab-exit", "--bridge", "b1=" + local(bridgePort)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    broker = Process::start(argv);
    ASSERT_TRUE(wait_for_port(brokerPort)) << broker.output();
  }

  // The bridge b1 and its exit; resolve maps names the exit dials to loopback addresses.
  void startBridge(const std::vector<std::pair<std::string, std::string>>& resolve) {
    std::vector<std::string> argv{bin_path("varkel-lab"), "bridge", "--listen",    local(bridgePort),
                                  "--key-file",           key,      "--exit-host", "lab-exit"};
    for (const auto& [name, addr] : resolve) argv.insert(argv.end(), {"--resolve", name + "=" + addr});
    bridge = Process::start(argv);
    ASSERT_TRUE(wait_for_port(bridgePort)) << bridge.output();
  }

  // configureClient, then launchClient.
  void startClient(const std::string& ipEchoHost = "127.0.0.1",
                   const std::function<void(ordered_json&)>& edit = nullptr) {
    ASSERT_NO_FATAL_FAILURE(configureClient(ipEchoHost, edit));
    ASSERT_NO_FATAL_FAILURE(launchClient());
  }

  // Generates the client's configuration, points it at the broker and at free local ports, and
  // lets edit change more.
  void configureClient(const std::string& ipEchoHost = "127.0.0.1",
                       const std::function<void(ordered_json&)>& edit = nullptr) {
    controlPort = free_port();
    socksPort = free_port();
    httpPort = free_port();
    const std::string dead = "http://127.0.0.1:9";
    env = {
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", home.path()},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"VARKEL_DEFAULT_API_URL", dead + "/api"},
        {"VARKEL_DEFAULT_CONFIG_URL", dead + "/api/config"},
        {"VARKEL_RULES_DOMAIN_URLS", dead + "/d"},
        {"VARKEL_RULES_IP_URLS", dead + "/i"},
        {"VARKEL_LAMBDA_ENDPOINT", dead},
        {"VARKEL_IP_ECHO_HOST", ipEchoHost},
    };
    cfgPath = home.path() + "/Varkel/varkel-client.json";
    Process gen = Process::start({bin_path("varkel-client"), "-generate-config"}, env);
    ASSERT_EQ(gen.wait(), 0) << gen.output();
    auto j = ordered_json::parse(read_file_text(cfgPath));
    j["broker_url"] = "http://" + local(brokerPort);
    j["control_addr"] = local(controlPort);
    j["socks_addr"] = local(socksPort);
    j["http_addr"] = local(httpPort);
    if (edit) edit(j);
    std::ofstream(cfgPath) << j.dump(2);
  }

  // Starts the client (behind prefix, e.g. a command that drops privileges) and waits for its
  // control port.
  void launchClient(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> cmd = prefix;
    cmd.push_back(bin_path("varkel-client"));
    client = Process::start(cmd, env);
    ASSERT_TRUE(wait_for_port(controlPort, std::chrono::seconds(20))) << client.output();
  }

  static std::string local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
  std::string control(const std::string& path) const { return "http://" + local(controlPort) + path; }
  // A control API answer as JSON (a text that is not JSON comes back as a JSON string).
  json post(const std::string& path, const std::string& body = "") {
    return answer(curl({"-X", "POST", "-d", body, control(path)}));
  }
  json get(const std::string& path) { return answer(curl({control(path)})); }
  json status() {
    json j = get("/v1/status");
    return j.is_object() ? j : json();
  }
  // The GNOME proxy mode the client left in its settings backend.
  std::string proxyMode() {
    Process p = Process::start({"/usr/bin/gsettings", "get", "org.gnome.system.proxy", "mode"}, env);
    p.wait();
    return p.output();
  }

  TempDir home;
  std::map<std::string, std::string> env;
  std::string key, cfgPath;
  uint16_t brokerPort = 0, bridgePort = 0, controlPort = 0, socksPort = 0, httpPort = 0;
  Process broker, bridge, client;

 private:
  static json answer(const std::string& out) {
    auto j = parseJSON(out);
    return j ? *j : json(out);
  }
};

}  // namespace varkel::testing
