#include "platform/host_info.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace varkel::platform {

// $XDG_CONFIG_HOME when set and not empty, else $HOME/.config; an error when neither is set.
// $XDG_CONFIG_HOME must be absolute, so a relative value never makes the configuration depend on
// the current directory.
Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != 0) {
    if (xdg[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == 0) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

const char* defaultConfigPathHint() { return "$XDG_CONFIG_HOME/Varkel/varkel-client.json"; }

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace varkel::platform
