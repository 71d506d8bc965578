// Global mode as the service's control operations see it: startTun, stopTun, and the mode
// change's deactivation. Calls are serialised by the control record's tunMu.
#pragma once

#include <memory>
#include <string>

#include "lib/base/conn.h"

namespace varkel::core {

class Control;

// The file in stateDir where global mode records what it changes outside its adapter.
std::string tunRecordPath(const std::string& stateDir);
// At start: undoes what a run that was killed in global mode left changed (its record in
// stateDir), before anything else reads those values.
void restoreTunLeftovers(const std::string& stateDir);

// Makes global mode active: re-activates a kept runner, or finds the physical interface, binds
// the client's own connections to it and builds a new runner. Logs instead of failing.
Task<void> startTun(std::shared_ptr<Control> ctl);
// Removes the adapter and everything of global mode; the client's connections are unbound again.
Task<void> stopTun(std::shared_ptr<Control> ctl);
// Smart mode again: the routes and DNS server go, the adapter and the bind address stay.
Task<void> deactivateTun(std::shared_ptr<Control> ctl);
// Binds the client's own connections to the physical interface before any of them is opened
// (a connect in global mode), so none is made before the routes and then pulled into them.
Task<void> bindPhysicalForTun(std::shared_ptr<Control> ctl);
// A bound dial found its local address gone: finds the physical interface again and moves the
// client's own connections and name lookups to it (nothing when they are not bound).
Task<void> rebindPhysical(std::shared_ptr<Control> ctl);

}  // namespace varkel::core
