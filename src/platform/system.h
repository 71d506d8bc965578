// Platform services the rest of the program uses without knowing the operating system:
// external commands, the system proxy settings, elevation and self-relaunch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace varkel::platform {

struct CommandResult {
  int status = -1;     // exit status; 128 + signal when killed
  std::string output;  // standard output and standard error together
};

// Runs a program with an argument vector (never through a shell), waits at most `timeout`
// (then kills it), and returns its status and output. Blocking: call from the blocking pool.
// An error means the program could not be started or did not finish in time.
Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The fixed bypass list of the system proxy: localhost, the private IPv4 ranges as wildcards,
// the built-in outside domains (bare and "*." each), and "<local>" last.
std::vector<std::string> proxyBypassList();

// Points the user's system proxy at the local proxies: HTTP and HTTPS at httpAddr (when
// non-empty) and SOCKS at socksAddr (when non-empty), with the bypass list.
Error setSystemProxy(const std::string& socksAddr, const std::string& httpAddr);
// Switches the system proxy off; the stored addresses and bypass list are kept.
Error clearSystemProxy();

// Raises the soft limit on open descriptors to the hard limit, so a busy proxy runs out of
// descriptors as late as the system allows. Returns the soft limit now in force.
Result<uint64_t> raiseOpenFileLimit();

// True when the process may configure network interfaces and routes.
bool isElevated();

// The absolute path of the running program.
Result<std::string> executablePath();

// Starts an elevated copy of exePath with "-c cfgPath" after the system's consent prompt.
// Success once the elevated copy runs; an error when consent is declined or the start fails.
Error relaunchElevated(const std::string& exePath, const std::string& cfgPath);

}  // namespace varkel::platform
