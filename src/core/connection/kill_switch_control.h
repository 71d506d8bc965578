// The kill switch's place in connection control: keeps the firewall table of platform/kill_switch.h
// in line with the running configuration. The table is wanted while block_outside is on and global
// mode is configured (which needs an elevated process); it is applied at start and whenever a
// change wants it, removed when a change no longer does or the client quits normally, and left in
// place by a crash or a kill until the next start settles it. Every netlink exchange runs on the
// blocking pool.
//
// The client's own sockets carry the firewall mark while the table is or may be in place: from an
// elevated start until a removal succeeds, and for as long as the table is wanted. Unelevated runs
// never mark (they could not) and never touch the table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/config/config_store.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"

namespace varkel::connection {

struct ConnectionContext;

// The firewall mark cfg asks for: firewall_mark, or platform::kDefaultFirewallMark when it is 0.
// "kill switch: firewall_mark N is out of range (1 to 4294967295)" for a value past 32 bits.
Result<uint32_t> firewallMark(const config::Config& cfg);

// block_outside on, global mode configured and the process elevated.
bool killSwitchWanted(const config::Config& cfg);

class KillSwitchControl : public std::enable_shared_from_this<KillSwitchControl> {
 public:
  KillSwitchControl(asio::thread_pool& blocking, std::shared_ptr<config::ConfigStore> config);
  KillSwitchControl(const KillSwitchControl&) = delete;
  KillSwitchControl& operator=(const KillSwitchControl&) = delete;

  // At start, before anything dials: an elevated process marks its sockets at once, since a table
  // a killed run left behind rejects everything else until the first sync has settled it.
  void beginMarking();

  // Puts the table in line with the running configuration as it stands when the job runs (so
  // that syncs finishing in any order leave the latest state): applied (replacing an earlier
  // table whole) while wanted, removed otherwise. Errors are logged and returned: the platform's
  // texts, or firewallMark's. After quit it does nothing.
  Task<Error> sync();

  // A normal quit: removes the table (when there is one) and stops later syncs from applying it
  // again. Errors are logged and returned.
  Task<Error> quit();

 private:
  Error syncNow();
  Error quitNow();

  asio::thread_pool& blocking_;
  std::shared_ptr<config::ConfigStore> config_;
  std::mutex mu_;  // one sync or quit at a time, on the pool
  bool quit_ = false;
};

// The first sync of a start (its error is in the log).
Task<void> startKillSwitch(std::shared_ptr<ConnectionContext> cx);

// set_mode's step, once its change is saved: syncs the table. When that fails and the change
// turned block_outside over (wasOn to !wasOn), the setting goes back (saved, and handed to the
// exchanger) so that the file and the page show what the firewall does. Returns the sync's error
// for the answer.
Task<Error> settleKillSwitch(std::shared_ptr<ConnectionContext> cx, bool wasOn, bool isOn);

}  // namespace varkel::connection
