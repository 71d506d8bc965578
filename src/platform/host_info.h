// Where the service keeps its files and what it calls the computer. The Linux side lives here; a
// Windows build supplies the same functions (the roaming application-data folder, the computer
// name) behind this header.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace varkel::platform {

// The per-user configuration folder: $XDG_CONFIG_HOME when set (it must be absolute), else
// $HOME/.config. Fails when neither variable gives a usable folder.
Result<std::string> userConfigDir();

// How the command line's help text names the default configuration file on this platform.
const char* defaultConfigPathHint();

// The computer's host name, or empty when it cannot be read.
std::string hostName();

}  // namespace varkel::platform
