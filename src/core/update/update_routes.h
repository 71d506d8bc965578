// The control endpoints of the version check: GET /v1/update/check, POST /v1/update/download and
// POST /v1/open_site.
#pragma once

#include <functional>

#include "core/http/control_server.h"
#include "core/update/update.h"
#include "lib/base/runtime.h"

namespace varkel::update {

// Asks the backend for its configuration record (the account client's "config" call).
using VersionSource = std::function<Task<Result<ServerVersion>>()>;

// Adds the three endpoints; the browser is launched on rt's blocking pool.
void addUpdateRoutes(http::ControlMux& mux, Runtime& rt, VersionSource fetchServerVersion);

}  // namespace varkel::update
