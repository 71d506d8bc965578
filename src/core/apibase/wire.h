// Puts the API base race behind the account client (its refresh hook), the status keys and the
// cache file, and runs the first race at start-up.
#pragma once

#include <memory>

namespace varkel::core {
class Control;
class ControlMux;
}  // namespace varkel::core

namespace varkel::apibase {

void installAPIBaseRace(std::shared_ptr<core::Control> ctl);
// GET /v1/update/check, POST /v1/update/download, POST /v1/open_site.
void addUpdateRoutes(core::ControlMux& mux, std::shared_ptr<core::Control> ctl);

}  // namespace varkel::apibase
