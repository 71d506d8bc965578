// varkel-client: the background service. The command line, then Run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config/client_flags.h"
#include "core/control/service.h"
#include "lib/base/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = varkel::core::parseClientFlags(argc > 0 ? argv[0] : "varkel-client", args);
  if (flags.exitStatus >= 0) {
    std::fputs(flags.message.c_str(), stderr);
    return flags.exitStatus;
  }
  varkel::Error err = varkel::core::Run(flags.configPath, flags.generate);
  int status = 0;
  if (err) {
    varkel::log_line(err.text());
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks may still run on the runtime's threads; they end with the process.
  std::_Exit(status);
}
