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

// The desktop's system proxy: GNOME's org.gnome.system.proxy (through GSettings) always, and on
// KDE Plasma (XDG_CURRENT_DESKTOP names KDE) also the [Proxy Settings] of kioslaverc, after which
// KIO is told over the session bus to read them again. Blocking: call from the blocking pool.
// A copy running as root for a desktop user (Linux: PKEXEC_UID, else SUDO_UID) reads and writes
// that user's settings in that user's session, never root's.
//
// The user's own settings survive a connection through a record (a JSON text the caller keeps
// on disk until it is restored): recordSystemProxy takes it before setSystemProxy writes ours,
// restoreSystemProxy puts it back.

// Points the system proxy at the local proxies: HTTP and HTTPS at httpAddr (when non-empty) and
// SOCKS at socksAddr (when non-empty), with the bypass list. An error when no desktop's settings
// could be written; a KDE part that fails is logged.
Error setSystemProxy(const std::string& socksAddr, const std::string& httpAddr);

// The record of every value setSystemProxy(socksAddr, httpAddr) is about to replace. A desktop's
// part of `previous` (an earlier record, may be empty) is kept while that desktop's settings
// still name the addresses the part was taken for: what is there now is ours, and the user's own
// values are the recorded ones. Settings that already name our addresses with no part to keep
// are recorded as switched off, so that restoring never points the desktop at dead ports.
Result<std::string> recordSystemProxy(const std::string& socksAddr, const std::string& httpAddr,
                                      const std::string& previous);

// Puts the values of a record back, for each desktop whose settings still name the addresses it
// was taken for; settings the user changed in the meantime are theirs and stay. True when
// something was put back. An error for a text that is not a record or settings that cannot be
// written.
Result<bool> restoreSystemProxy(const std::string& record);

// True when some desktop's proxy settings name exactly these addresses, as setSystemProxy
// writes them.
bool systemProxyNames(const std::string& socksAddr, const std::string& httpAddr);

// Switches the proxy off (GNOME mode "none", KDE ProxyType 0) where it names exactly these
// addresses; the addresses themselves and every other setting stay.
Error clearSystemProxy(const std::string& socksAddr, const std::string& httpAddr);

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
