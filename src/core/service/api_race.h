// Puts the API base race behind the account client (its refresh hook), the status keys and the
// cache file, and runs the first race at start-up.
#pragma once

#include <memory>

namespace varkel::service {

class Control;

void installAPIBaseRace(const std::shared_ptr<Control>& ctl);

}  // namespace varkel::service
