#include "core/tun/tun_mode.h"

#include "core/traffic/inbound.h"
#include "core/tun/tun_runner.h"
#include "lib/base/gofmt.h"
#include "lib/base/http_client.h"
#include "lib/base/log.h"
#include "lib/base/name_lookup.h"
#include "platform/bind_device.h"
#include "platform/tun.h"

namespace varkel::tun {

namespace {

// Asks names through the physical interface (ip), of the servers recorded before the routes.
// Says so in the log when announce is set (the servers or the address are new).
void installLookup(const std::vector<std::string>& servers, const std::string& ip, const std::string& iface,
                   bool announce) {
  auto lookup = std::make_shared<BoundLookup>();
  for (const auto& s : servers) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(s, ec);
    if (!ec) lookup->servers.push_back(a);
  }
  if (lookup->servers.empty()) {
    setBoundLookup(nullptr);
    if (announce)
      logf("tun: no name server to ask through {}; the client's own names go to the system resolver", iface);
    return;
  }
  lookup->bindIP = ip;
  lookup->control = [ip](int fd) { return platform::bindToAddressDevice(fd, ip); };
  setBoundLookup(std::move(lookup));
  if (!announce) return;
  std::string list;
  for (const auto& s : servers) list += (list.empty() ? "" : ", ") + s;
  logf("tun: the client's own names are asked of {} through {}", list, iface);
}

// Finds the physical interface and hands its address to the exchanger as LocalBindIP. Returns
// the interface's name, or nothing after logging why. The machine's name servers are recorded on
// the first bind, while its DNS still answers without the adapter.
Task<std::optional<std::string>> bindPhysical(std::shared_ptr<TunContext> cx) {
  struct Found {
    Result<platform::PhysicalInterface> phys;
    std::vector<std::string> servers;
  };
  bool record = cx->tunNameServers.empty() && !cx->tun;
  auto found = co_await runBlocking(cx->rt.blocking(), [record] {
    return Found{platform::detectPhysicalInterface(),
                 record ? platform::systemNameServers() : std::vector<std::string>{}};
  });
  if (!found.phys.ok()) {
    logf("tun: {}", found.phys.error().text());
    co_return std::nullopt;
  }
  if (record) cx->tunNameServers = std::move(found.servers);
  const platform::PhysicalInterface& phys = *found.phys;
  const std::string* ip = &phys.ip;
  bool changed = false;
  bool* ch = &changed;
  config::Config next = cx->config->changeConfig([ip, ch](config::Config& c) {
    *ch = c.LocalBindIP != *ip;
    c.LocalBindIP = *ip;
  });
  cx->ex->updateConfig(next);
  setHTTPBindInterface(phys.name);
  installLookup(cx->tunNameServers, phys.ip, phys.name, record || changed);
  if (changed) logf("tun: the client's own connections leave through {} ({})", phys.name, phys.ip);
  // A broker session dialled before the bind would be pulled into the routes it carries: the
  // connect loop dials it again, bound.
  if (changed && cx->connRunning() && !cx->ex->isDirect()) cx->ex->dropSession();
  co_return phys.name;
}

// A captured flow's whole life: in the connection table like a proxy client, so that a change of
// routing settings cuts it too, then routed and relayed, then closed. A coroutine of its own, so
// the router and the counters it needs live in its frame for the whole flow.
Task<Error> serveFlow(std::shared_ptr<traffic::Router> router, std::shared_ptr<traffic::Stats> stats, ConnPtr flow,
                      std::string target) {
  traffic::ConnRelease release = router->trackConn(flow);
  Error refused = co_await serveInbound(flow, std::move(target), *router, *stats);
  (void)co_await flow->close();
  release();
  co_return refused;
}

}  // namespace

std::string tunRecordPath(const std::string& stateDir) { return stateDir + "/global-mode.state"; }

void restoreTunLeftovers(const std::string& stateDir) { platform::restoreTunRecord(tunRecordPath(stateDir)); }

Task<void> startTun(std::shared_ptr<TunContext> cx) {
  auto held = co_await cx->tunMu.lock();
  if (cx->tun) {
    if (Error e = co_await cx->tun->Activate()) logf("tun: activate: {}", e.text());
    cx->tun->setUdp(cx->config->currentConfig().Udp);
    co_return;
  }
  auto phys = co_await bindPhysical(cx);
  if (!phys) co_return;
  config::Config cfg = cx->config->currentConfig();
  std::shared_ptr<traffic::Router> router = cx->router;
  std::shared_ptr<traffic::Stats> stats = cx->stats;
  tun::FlowRouter route = [router, stats](ConnPtr flow, std::string target) {
    return serveFlow(router, stats, std::move(flow), std::move(target));
  };
  tun::TunOptions opts = cx->tunOptions;
  if (opts.recordPath.empty()) opts.recordPath = tunRecordPath(cx->config->stateDir);
  if (!opts.scope) opts.scope = cx->scope;
  // Captured UDP takes the router's way out, as SOCKS5 UDP does; the router's upstreams count
  // into the totals, so the runner's own byte hook stays unset here.
  opts.udp = cfg.Udp;
  if (!opts.udpOpener && router) opts.udpOpener = router->udpOpener();
  auto r = co_await tun::TunRunner::Start(cx->rt.net().get_executor(), cx->rt.blocking(), cfg.SocksAddr,
                                          std::move(route), cfg.DnsUpstream, *phys, opts);
  if (!r.ok()) {
    logf("tun: {}", r.error().text());
    co_return;
  }
  cx->tun = *r;
  logf("tun: system VPN mode active (adapter {})", goQuote(cx->tun->name()));
}

Task<void> closeTunUdpFlows(std::shared_ptr<TunContext> cx) {
  auto held = co_await cx->tunMu.lock();
  if (cx->tun) cx->tun->closeUdpFlows();
}

Task<void> stopTun(std::shared_ptr<TunContext> cx) {
  auto held = co_await cx->tunMu.lock();
  if (!cx->tun) co_return;
  auto r = std::move(cx->tun);
  cx->tun.reset();
  co_await r->Stop();
  config::Config next = cx->config->changeConfig([](config::Config& c) { c.LocalBindIP.clear(); });
  cx->ex->updateConfig(next);
  setHTTPBindInterface("");
  setBoundLookup(nullptr);
  cx->tunNameServers.clear();
  logf("tun: system VPN mode stopped");
}

Task<void> deactivateTun(std::shared_ptr<TunContext> cx) {
  auto held = co_await cx->tunMu.lock();
  if (cx->tun) co_await cx->tun->Deactivate();
}

Task<void> bindPhysicalForTun(std::shared_ptr<TunContext> cx) {
  auto held = co_await cx->tunMu.lock();
  if (cx->config->currentConfig().LocalBindIP.empty()) (void)co_await bindPhysical(cx);
}

Task<void> rebindPhysical(std::shared_ptr<TunContext> cx) {
  auto held = co_await cx->tunMu.lock();
  if (!cx->config->currentConfig().LocalBindIP.empty()) (void)co_await bindPhysical(cx);
}

}  // namespace varkel::tun
