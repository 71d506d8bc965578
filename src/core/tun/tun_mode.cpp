#include "core/tun/tun_mode.h"

#include "core/control/service.h"
#include "core/tun/tun_runner.h"
#include "lib/base/gofmt.h"
#include "lib/base/http_client.h"
#include "lib/base/log.h"
#include "platform/tun.h"

namespace varkel::core {

namespace {

// Finds the physical interface and hands its address to the exchanger as LocalBindIP. Returns
// the interface's name, or nothing after logging why.
Task<std::optional<std::string>> bindPhysical(std::shared_ptr<Control> ctl) {
  auto phys = co_await run_blocking(ctl->rt.blocking(), [] { return platform::detectPhysicalInterface(); });
  if (!phys.ok()) {
    logf("tun: {}", phys.error().text());
    co_return std::nullopt;
  }
  const std::string* ip = &phys->ip;
  bool changed = false;
  bool* ch = &changed;
  Config next = ctl->changeConfig([ip, ch](Config& c) {
    *ch = c.LocalBindIP != *ip;
    c.LocalBindIP = *ip;
  });
  ctl->ex->updateConfig(next);
  set_http_bind_interface(phys->name);
  // A broker session dialled before the bind would be pulled into the routes it carries: the
  // connect loop dials it again, bound.
  if (changed && ctl->connRunning && !ctl->ex->isDirect()) ctl->ex->dropSession();
  co_return phys->name;
}

}  // namespace

Task<void> startTun(std::shared_ptr<Control> ctl) {
  auto held = co_await ctl->tunMu.lock();
  if (ctl->tun) {
    if (Error e = co_await ctl->tun->Activate()) logf("tun: activate: {}", e.text());
    co_return;
  }
  auto phys = co_await bindPhysical(ctl);
  if (!phys) co_return;
  Config cfg = ctl->currentConfig();
  auto r = co_await tun::TunRunner::Start(ctl->rt.net().get_executor(), ctl->rt.blocking(), cfg.SocksAddr,
                                          cfg.DnsUpstream, *phys, ctl->tunOptions);
  if (!r.ok()) {
    logf("tun: {}", r.error().text());
    co_return;
  }
  ctl->tun = *r;
  logf("tun: system VPN mode active (adapter {})", go_quote(ctl->tun->name()));
}

Task<void> stopTun(std::shared_ptr<Control> ctl) {
  auto held = co_await ctl->tunMu.lock();
  if (!ctl->tun) co_return;
  auto r = std::move(ctl->tun);
  ctl->tun.reset();
  co_await r->Stop();
  Config next = ctl->changeConfig([](Config& c) { c.LocalBindIP.clear(); });
  ctl->ex->updateConfig(next);
  set_http_bind_interface("");
  logf("tun: system VPN mode stopped");
}

Task<void> deactivateTun(std::shared_ptr<Control> ctl) {
  auto held = co_await ctl->tunMu.lock();
  if (ctl->tun) co_await ctl->tun->Deactivate();
}

Task<void> bindPhysicalForTun(std::shared_ptr<Control> ctl) {
  auto held = co_await ctl->tunMu.lock();
  if (ctl->currentConfig().LocalBindIP.empty()) (void)co_await bindPhysical(ctl);
}

}  // namespace varkel::core
