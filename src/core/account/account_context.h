// What the account side owns (the account client, its node list, the kick message, presence) and
// the little it needs from the rest of the service, filled in by the service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/config_store.h"
#include "core/tunnel/exchanger.h"
#include "lib/base/runtime.h"
#include "lib/base/sync.h"
#include "lib/base/task_scope.h"
#include "lib/protocol/protocol.h"

namespace varkel::account {

class AcctClient;

struct AccountContext {
  AccountContext(Runtime& rt_, std::shared_ptr<config::ConfigStore> config_) : rt(rt_), config(std::move(config_)) {}
  AccountContext(const AccountContext&) = delete;
  AccountContext& operator=(const AccountContext&) = delete;

  Runtime& rt;
  std::shared_ptr<config::ConfigStore> config;
  // The scope of this side's background tasks (the service's scope once the service has put the
  // sides together).
  std::shared_ptr<TaskScope> scope = std::make_shared<TaskScope>();

  // The account API client.
  std::shared_ptr<AcctClient> acctC;

  // The account's node list. Empty until the account service provides them.
  std::mutex acctNodesMu;
  std::vector<protocol::NodeDescriptor> acctNodes;

  // Why the account session was ended elsewhere (session watch).
  std::mutex kickMu;
  std::string kickMsg;

  // Presence: the account node of the last successful heartbeat, guarded by presenceMu, which
  // also keeps the ticks one after another.
  AsyncMutex presenceMu;
  std::string presenceLast;
  // Waits of the account background work (tests shorten them): the presence and session-watch
  // tickers, the dynamic-node deadline and the unit of its retry_after, the bound of a leave
  // notice sent while signing out.
  std::chrono::milliseconds presencePeriod{30000};
  std::chrono::milliseconds sessionPeriod{30000};
  std::chrono::milliseconds dynamicDeadline{20000};
  std::chrono::milliseconds dynamicUnit{1000};
  std::chrono::milliseconds leaveBound{5000};

  // ---- from the rest of the service --------------------------------------------------------------

  // The exchanger, whose tunnel state says which account node is in use.
  std::shared_ptr<tunnel::Exchanger> ex;
  // Whether a connection is up or being made (connection control's state).
  std::function<bool()> connRunning;
  // Disconnects as the user's disconnect does (a sign-in ended elsewhere).
  std::function<Task<void>()> disconnect;
};

}  // namespace varkel::account
