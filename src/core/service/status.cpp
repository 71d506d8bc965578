// /v1/status, what the page and the tray poll every few seconds, and /v1/rules/update.
#include "core/account/presence.h"
#include "core/connection/connection.h"
#include "core/service/service.h"
#include "lib/base/http_client.h"
#include "lib/china/china.h"
#include "platform/system.h"

namespace varkel::service {

namespace {

// Built outside the coroutine: GCC 12 destroys initializer-list temporaries in coroutine bodies
// twice.
json buildStatus(Control& ctl, const config::Config& cfg, const tunnel::ExchangerStatus& ex) {
  std::string apiRoute;
  {
    std::lock_guard lk(ctl.apiMu);
    apiRoute = ctl.apiRoute;
  }
  std::string kicked = kickedMsg(*ctl.account);

  return json{
      {"connected", ex.toJSON()},
      {"usage", ctl.stats->snapshot()},
      {"mode", cfg.Mode},
      {"socks_addr", cfg.SocksAddr},
      {"socks5", socks5State(*ctl.connection)},
      {"dns_upstream", cfg.DnsUpstream},
      {"allow_lan", !cfg.BlockLAN},
      {"block_outside", cfg.BlockOutside},
      {"bypass_china", !cfg.ProxyChina},
      {"udp", cfg.Udp},
      {"udp_blocked", ctl.router->udpBlocked()},
      {"api_url", cfg.APIURL},
      {"api_route", apiRoute},
      {"api_email", cfg.APIEmail},
      {"elevated", platform::isElevated()},
      {"control_url", "http://" + cfg.ControlAddr},
      {"rules", china::infoJSON(china::CurrentInfo())},
      {"kicked", kicked},
      {"is_mobile", false},
  };
}

}  // namespace

Task<json> statusAnswer(std::shared_ptr<Control> ctl) {
  config::Config cfg = ctl->config->currentConfig();
  tunnel::ExchangerStatus ex = co_await ctl->ex->status();
  co_return buildStatus(*ctl, cfg, ex);
}

Task<void> rulesUpdateHandler(std::shared_ptr<Control> ctl, std::string rulesDir, http::ControlRequest& req,
                              http::ControlResponse& resp) {
  auto result = co_await china::updateAsync(ctl->rt.blocking(), rulesDir, kRulesUpdateTimeout);
  writeJSON(resp, china::updateAnswer(result));
}

Task<void> statusHandler(std::shared_ptr<Control> ctl, http::ControlRequest& req, http::ControlResponse& resp) {
  json answer = co_await statusAnswer(ctl);
  writeJSON(resp, answer);
}

}  // namespace varkel::service
