// /v1/status: what the page and the tray poll every few seconds.
#include "lib/base/http_client.h"
#include "core/service.h"
#include "platform/system.h"

namespace varkel::core {

namespace {

// Whether the broker answers GET <BrokerURL>/v1/info with 200 within 2 seconds. Blocking.
bool probeBroker(const std::string& brokerURL) {
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(2);
  o.max_body = 1 << 20;
  HttpClient hc(o);
  HttpRequest req;
  req.url = brokerURL + "/v1/info";
  auto res = hc.request(req);
  return res.ok() && res->status == 200;
}

// The rule set in use. No rule set is loaded yet, so every count is zero and the time is unset.
json rulesInfoJSON() {
  return json{{"domains", 0}, {"ip_ranges", 0}, {"source", ""}, {"updated_at", "0001-01-01T00:00:00Z"}};
}

// Built outside the coroutine: GCC 12 destroys initializer-list temporaries in coroutine bodies
// twice.
json buildStatus(Control& ctl, const Config& cfg, bool brokerOK) {
  // The exchanger's snapshot: nothing is connected until connection control exists, and the
  // service runs in broker mode, so the broker probe is the only live value.
  json connected = {
      {"connected", false}, {"bridge", ""}, {"exit", ""},
      {"uid", cfg.UID},     {"broker_url", cfg.BrokerURL}, {"broker_ok", brokerOK},
  };
  // No proxy carries traffic yet: the counters are all zero.
  json usage = {{"up_bytes", 0}, {"down_bytes", 0}, {"up_rate", 0}, {"down_rate", 0}, {"nconns", 0}, {"active", 0}};
  // The optional SOCKS5 listener is never opened yet.
  json socks5 = {{"enabled", cfg.Socks5Enabled}, {"addr", cfg.Socks5Addr}, {"running", false}};

  std::string apiRoute;
  {
    std::lock_guard lk(ctl.apiMu);
    apiRoute = ctl.apiRoute;
  }
  std::string kicked;
  {
    std::lock_guard lk(ctl.kickMu);
    kicked = ctl.kickMsg;
  }

  return json{
      {"connected", connected},
      {"usage", usage},
      {"mode", cfg.Mode},
      {"socks_addr", cfg.SocksAddr},
      {"socks5", socks5},
      {"dns_upstream", cfg.DnsUpstream},
      {"allow_lan", !cfg.BlockLAN},
      {"bypass_china", !cfg.ProxyChina},
      {"api_url", cfg.APIURL},
      {"api_route", apiRoute},
      {"api_email", cfg.APIEmail},
      {"elevated", platform::isElevated()},
      {"control_url", "http://" + cfg.ControlAddr},
      {"rules", rulesInfoJSON()},
      {"kicked", kicked},
      {"is_mobile", false},
  };
}

}  // namespace

Task<json> statusAnswer(std::shared_ptr<Control> ctl) {
  Config cfg = ctl->currentConfig();
  bool brokerOK = false;
  if (!cfg.BrokerURL.empty()) {
    // run_blocking's frame destroys its function object twice under GCC 12, so the function
    // object holds only a pointer; the URL stays in this frame until the probe is over.
    const std::string* url = &cfg.BrokerURL;
    brokerOK = co_await run_blocking(ctl->rt.blocking(), [url] { return probeBroker(*url); });
  }
  co_return buildStatus(*ctl, cfg, brokerOK);
}

Task<void> statusHandler(std::shared_ptr<Control> ctl, ControlRequest& req, ControlResponse& resp) {
  json answer = co_await statusAnswer(ctl);
  writeJSON(resp, answer);
}

}  // namespace varkel::core
