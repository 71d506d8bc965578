// The client's own outgoing sockets (every TCP dial, the name lookups bound to an interface,
// libcurl's requests) pass through one process-wide step before they connect. The kill switch
// puts its firewall mark on them there, so that its table can tell them from everything else on
// the machine.
#pragma once

#include <functional>

#include "lib/base/error.h"
#include "lib/base/namespace.h"

namespace varkel::base {

using OwnSocketFn = std::function<Error(int fd)>;

// Installs the step (empty: none). Sockets opened afterwards get it; earlier ones keep theirs.
void setOwnSocketStep(OwnSocketFn fn);

// Runs the installed step on fd; no error when none is installed. An error fails that socket's
// connection attempt.
Error prepareOwnSocket(int fd);

}  // namespace varkel::base
