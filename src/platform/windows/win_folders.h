// Known folders of the Windows side.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace varkel::platform::win {

// The user's roaming application-data folder (%APPDATA%): the known folder, else the variable.
Result<std::string> roamingAppData();

// Creates path and its missing parents; existing folders are fine.
Error makeDirs(const std::string& path);

}  // namespace varkel::platform::win
