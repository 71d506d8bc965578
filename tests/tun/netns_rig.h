// Two network namespaces for global mode, made and removed by tests and benchmarks: a client
// namespace whose only link is a "physical" veth (203.0.113.2/30) with a default route to a world
// namespace (203.0.113.1/30) that also holds 203.0.113.80 (web, echo), .53 and .54 (DNS) and .9
// (node, broker, bridge) on its loopback. IPv6 the same way: 2001:db8:1::2/64 and ::1/64 on the
// link, 2001:db8:80::80 (web, echo) on the world's loopback. The client's resolver names
// 203.0.113.250, which exists nowhere. The host's own routes and interfaces are never touched.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace varkel::testing {

inline constexpr const char* kIP = "/usr/sbin/ip";
inline constexpr const char* kClientPhys = "203.0.113.2";
inline constexpr const char* kClientPhys6 = "2001:db8:1::2";

// The folder of world.py and probe.py.
inline std::string scripts() {
  const char* d = std::getenv("VARKEL_TUN_SCRIPTS");
  return d != nullptr ? d : "tests/tun";
}

// Runs argv to its end and returns its output; the status in *status.
inline std::string run(const std::vector<std::string>& argv, int* status = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  Process p = Process::start(argv);
  int st = p.wait(limit);
  if (status != nullptr) *status = st;
  return p.output();
}

class Rig {
 public:
  Rig() : client("vkc" + std::to_string(::getpid())), world("vkw" + std::to_string(::getpid())) {}
  ~Rig() { teardown(); }

  bool setup(std::string& why) {
    const std::vector<std::vector<std::string>> cmds = {
        {kIP, "netns", "add", client},
        {kIP, "netns", "add", world},
        {kIP, "link", "add", "vkp", "netns", client, "type", "veth", "peer", "name", "vkq", "netns", world},
        {kIP, "-n", client, "link", "set", "lo", "up"},
        {kIP, "-n", client, "addr", "add", std::string(kClientPhys) + "/30", "dev", "vkp"},
        {kIP, "-n", client, "link", "set", "vkp", "up"},
        {kIP, "-n", client, "route", "add", "default", "via", "203.0.113.1"},
        {kIP, "-n", world, "link", "set", "lo", "up"},
        {kIP, "-n", world, "addr", "add", "203.0.113.1/30", "dev", "vkq"},
        {kIP, "-n", world, "link", "set", "vkq", "up"},
        {kIP, "-n", world, "addr", "add", "203.0.113.80/32", "dev", "lo"},
        {kIP, "-n", world, "addr", "add", "203.0.113.53/32", "dev", "lo"},
        {kIP, "-n", world, "addr", "add", "203.0.113.54/32", "dev", "lo"},
        {kIP, "-n", world, "addr", "add", "203.0.113.9/32", "dev", "lo"},
    };
    made_ = true;
    for (const auto& c : cmds) {
      int st = 0;
      std::string out = run(c, &st);
      if (st != 0) {
        why = c[1] + " " + c[2] + ": " + out;
        return false;
      }
    }
    // IPv6 where the system has it; without, the IPv6 tests skip and the others run.
    const std::vector<std::vector<std::string>> cmds6 = {
        {kIP, "-n", client, "addr", "add", std::string(kClientPhys6) + "/64", "dev", "vkp", "nodad"},
        {kIP, "-n", client, "-6", "route", "add", "default", "via", "2001:db8:1::1"},
        {kIP, "-n", world, "addr", "add", "2001:db8:1::1/64", "dev", "vkq", "nodad"},
        {kIP, "-n", world, "addr", "add", "2001:db8:80::80/128", "dev", "lo"},
    };
    v6 = true;
    for (const auto& c : cmds6) {
      int st = 0;
      run(c, &st);
      if (st != 0) v6 = false;
    }
    // `ip netns exec` shows this file as the namespace's /etc/resolv.conf.
    std::filesystem::create_directories("/etc/netns/" + client);
    std::ofstream("/etc/netns/" + client + "/resolv.conf") << "nameserver 203.0.113.250\n";
    return true;
  }

  void teardown() {
    if (!made_) return;
    made_ = false;
    run({kIP, "netns", "del", client});
    run({kIP, "netns", "del", world});
    std::filesystem::remove_all("/etc/netns/" + client);
  }

  std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIP, "netns", "exec", ns});
    return argv;
  }

  const std::string client, world;
  bool v6 = false;  // the IPv6 addresses and route are in place

 private:
  bool made_ = false;
};

}  // namespace varkel::testing
