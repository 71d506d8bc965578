// Global mode as the service's control operations see it: startTun, stopTun, and the mode
// change's deactivation. Calls are serialised by the context's tunMu.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config_store.h"
#include "core/traffic/router.h"
#include "core/traffic/stats.h"
#include "core/tun/tun_runner.h"
#include "core/tunnel/exchanger.h"
#include "lib/base/conn.h"
#include "lib/base/runtime.h"
#include "lib/base/sync.h"
#include "lib/base/task_scope.h"

namespace varkel::tun {

// What global mode owns (the TUN runner, its options, the name servers it found) and what it uses.
struct TunContext {
  TunContext(Runtime& rt_, std::shared_ptr<config::ConfigStore> config_) : rt(rt_), config(std::move(config_)) {}
  TunContext(const TunContext&) = delete;
  TunContext& operator=(const TunContext&) = delete;

  Runtime& rt;
  std::shared_ptr<config::ConfigStore> config;
  // The scope of this side's background tasks (the service's scope once the service has put the
  // sides together).
  std::shared_ptr<TaskScope> scope = std::make_shared<TaskScope>();
  // The exchanger takes the bind address; captured flows go to the router and are counted.
  std::shared_ptr<tunnel::Exchanger> ex;
  std::shared_ptr<traffic::Router> router;
  std::shared_ptr<traffic::Stats> stats;
  // Whether a connection is up or being made (connection control's state).
  std::function<bool()> connRunning;

  // The TUN runner while one exists; tunMu serialises startTun and stopTun.
  AsyncMutex tunMu;
  std::shared_ptr<tun::TunRunner> tun;
  tun::TunOptions tunOptions;
  // The machine's name servers as they were before global mode's routes (guarded by tunMu).
  std::vector<std::string> tunNameServers;
};

// The file in stateDir where global mode records what it changes outside its adapter.
std::string tunRecordPath(const std::string& stateDir);
// At start: undoes what a run that was killed in global mode left changed (its record in
// stateDir), before anything else reads those values.
void restoreTunLeftovers(const std::string& stateDir);

// Makes global mode active: re-activates a kept runner, or finds the physical interface, binds
// the client's own connections to it and builds a new runner. Logs instead of failing.
Task<void> startTun(std::shared_ptr<TunContext> cx);
// Ends the captured UDP flows (routing changed: the next datagram of each takes the new way).
Task<void> closeTunUdpFlows(std::shared_ptr<TunContext> cx);
// Removes the adapter and everything of global mode; the client's connections are unbound again.
Task<void> stopTun(std::shared_ptr<TunContext> cx);
// Smart mode again: the routes and DNS server go, the adapter and the bind address stay.
Task<void> deactivateTun(std::shared_ptr<TunContext> cx);
// Binds the client's own connections to the physical interface before any of them is opened
// (a connect in global mode), so none is made before the routes and then pulled into them.
Task<void> bindPhysicalForTun(std::shared_ptr<TunContext> cx);
// A bound dial found its local address gone: finds the physical interface again and moves the
// client's own connections and name lookups to it (nothing when they are not bound).
Task<void> rebindPhysical(std::shared_ptr<TunContext> cx);

}  // namespace varkel::tun
