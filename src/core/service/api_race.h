// Puts the API base race behind the account client (its refresh hook), the status keys and the
// cache file, and runs the first race at start-up.
#pragma once

#include <memory>

namespace varkel::core {
class Control;
}  // namespace varkel::core

namespace varkel::apibase {

void installAPIBaseRace(const std::shared_ptr<core::Control>& ctl);

}  // namespace varkel::apibase
