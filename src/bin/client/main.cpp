// varkel-client: the background service. The command line, then Run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config/client_flags.h"
#include "core/service/desktop.h"
#include "core/service/service.h"
#include "lib/base/log.h"
#include "platform/system.h"
#if defined(__linux__)
#include "platform/desktop_user.h"
#endif

int main(int argc, char** argv) {
#if defined(__linux__)
  // An elevated copy running itself as its desktop user for the system proxy; never a user's
  // command line, so it is not among the flags.
  if (auto status = varkel::platform::serveSystemProxyHelper(argc, argv)) return *status;
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = varkel::config::parseClientFlags(argc > 0 ? argv[0] : "varkel-client", args);
  if (flags.exitStatus >= 0) {
    std::fputs(flags.message.c_str(), stderr);
    return flags.exitStatus;
  }
  if (!flags.generate) {
    if (varkel::Error err = varkel::service::openClientLog(varkel::service::desktopPaths())) {
      varkel::logf("log file: {}", err.text());
    }
  }
  if (auto lim = varkel::platform::raiseOpenFileLimit(); !lim.ok()) {
    varkel::logf("raise open file limit: {}", lim.error().text());
  }
  varkel::Error err = varkel::service::Run(flags.configPath, flags.generate);
  int status = 0;
  if (err) {
    // An error may carry its cause on further lines ("bad config PATH", then the decoder's
    // reason): each becomes a log line of its own.
    const std::string& text = err.text();
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      varkel::logLine(text.substr(at, nl - at));
      at = nl + 1;
    }
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks may still run on the runtime's threads; they end with the process.
  std::_Exit(status);
}
