// A stand-in for the client in the kill-switch tests: enters a named network namespace, then
//   apply <adapter>   puts the kill switch in place, prints "applied" and waits to be killed;
//   mark              marks a fresh socket and prints the outcome;
//   present           prints "present" or "absent" for the kill switch's table.
// Failures print the error text and exit 1.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kill_switch.h"

using namespace varkel;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <netns> apply <adapter> | mark | present\n", argv[0]);
    return 2;
  }
  std::string ns = std::string("/run/netns/") + argv[1];
  int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::printf("enter %s: %s\n", ns.c_str(), std::strerror(errno));
    return 1;
  }
  ::close(fd);
  std::string mode = argv[2];
  if (mode == "apply" && argc == 4) {
    Error e = platform::applyKillSwitch({.tunName = argv[3]});
    if (e) {
      std::printf("%s\n", e.text().c_str());
      return 1;
    }
    std::printf("applied\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "mark") {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Error e = platform::markSocket(s, platform::kDefaultFirewallMark);
    std::printf("%s\n", e ? e.text().c_str() : "marked");
    return e ? 1 : 0;
  }
  if (mode == "present") {
    std::printf("%s\n", platform::killSwitchPresent() ? "present" : "absent");
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
