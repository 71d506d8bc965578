#include "core/connection/kill_switch_control.h"

#include <limits>

#include "core/connection/connection.h"
#include "lib/base/log.h"
#include "lib/base/own_socket.h"
#include "platform/kill_switch.h"
#include "platform/system.h"
#include "platform/tun.h"

namespace varkel::connection {

namespace {

void markWith(uint32_t mark) {
  setOwnSocketStep([mark](int fd) { return platform::markSocket(fd, mark); });
}

}  // namespace

Result<uint32_t> firewallMark(const config::Config& cfg) {
  if (cfg.FirewallMark == 0) return platform::kDefaultFirewallMark;
  if (cfg.FirewallMark > std::numeric_limits<uint32_t>::max()) {
    return Error("kill switch: firewall_mark " + std::to_string(cfg.FirewallMark) +
                 " is out of range (1 to 4294967295)");
  }
  return static_cast<uint32_t>(cfg.FirewallMark);
}

bool killSwitchWanted(const config::Config& cfg) {
  return cfg.BlockOutside && cfg.Mode == "tun" && platform::isElevated();
}

KillSwitchControl::KillSwitchControl(asio::thread_pool& blocking, std::shared_ptr<config::ConfigStore> config)
    : blocking_(blocking), config_(std::move(config)) {}

void KillSwitchControl::beginMarking() {
  if (!platform::isElevated()) return;
  auto mark = firewallMark(config_->currentConfig());
  markWith(mark.ok() ? *mark : platform::kDefaultFirewallMark);
}

Error KillSwitchControl::syncNow() {
  std::lock_guard lock(mu_);
  if (quit_) return Error();
  const config::Config cfg = config_->currentConfig();
  if (killSwitchWanted(cfg)) {
    auto mark = firewallMark(cfg);
    if (!mark.ok()) return mark.error();
    // Marked before the table goes up: a connection dialled in between is let through.
    markWith(*mark);
    platform::KillSwitchRules rules;
    rules.tunName = platform::kTunName;
    rules.allowLan = !cfg.BlockLAN;
    rules.mark = *mark;
    if (Error err = platform::applyKillSwitch(rules)) return err;
    logf("kill switch: on (only the client's own connections leave; LAN {})", rules.allowLan ? "allowed" : "blocked");
    return Error();
  }
  // Unelevated, the table can be neither read nor changed (and was never ours to apply).
  if (!platform::isElevated()) return Error();
  if (platform::killSwitchPresent()) {
    if (Error err = platform::removeKillSwitch()) return err;
    logf("kill switch: off");
  }
  setOwnSocketStep(nullptr);
  return Error();
}

Error KillSwitchControl::quitNow() {
  std::lock_guard lock(mu_);
  quit_ = true;
  if (!platform::isElevated() || !platform::killSwitchPresent()) return Error();
  if (Error err = platform::removeKillSwitch()) return err;
  logf("kill switch: off (quit)");
  return Error();
}

Task<Error> KillSwitchControl::sync() {
  // The job gets a plain pointer while this frame holds the owner: with the owner init-captured
  // in the lambda (a temporary of the co_await expression), GCC 12 builds released it early.
  auto self = shared_from_this();
  Error err = co_await runBlocking(blocking_, [me = self.get()] { return me->syncNow(); });
  if (err) logf("{}", err.text());
  co_return err;
}

Task<Error> KillSwitchControl::quit() {
  auto self = shared_from_this();
  Error err = co_await runBlocking(blocking_, [me = self.get()] { return me->quitNow(); });
  if (err) logf("{}", err.text());
  co_return err;
}

Task<void> startKillSwitch(std::shared_ptr<ConnectionContext> cx) { (void)co_await cx->killSwitch->sync(); }

Task<Error> settleKillSwitch(std::shared_ptr<ConnectionContext> cx, bool wasOn, bool isOn) {
  Error err = co_await cx->killSwitch->sync();
  if (!err || wasOn == isOn) co_return err;
  config::Config back = cx->config->changeConfig([wasOn](config::Config& c) { c.BlockOutside = wasOn; });
  if (Error saved = co_await cx->config->saveConfig()) logf("{}", saved.text());
  cx->ex->updateConfig(back);
  co_return err;
}

}  // namespace varkel::connection
