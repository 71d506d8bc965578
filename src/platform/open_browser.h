// Opening an address in the user's default browser. The Linux side starts xdg-open; a Windows
// build supplies the same function behind this header.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace varkel::platform {

// Starts the browser launcher with url as its one argument (no shell) and returns once it runs;
// the launcher's own exit is not waited for, and no zombie is left behind. The child inherits no
// descriptor beyond standard input, output and error. Run as root (an elevated client), it starts
// the launcher as the user the elevation came from (PKEXEC_UID, else SUDO_UID) and refuses when
// neither names a non-root user. Blocking for the few milliseconds a fork and exec take.
Error openBrowser(const std::string& url);

// The same with the launcher program named (tests and other desktops).
Error openBrowserWith(const std::string& program, const std::string& url);

}  // namespace varkel::platform
