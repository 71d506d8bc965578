// The guard in front of the route table, the route table itself, and the answer helpers.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "core/http/control_server.h"
#include "lib/base/log.h"
#include "lib/base/tcp.h"
#include "lib/base/text.h"
#include "platform/peer_owner.h"

namespace varkel::http {

namespace {

// The origin (scheme://authority, lower case) a Referer URL names; empty when it names none.
std::string refererOrigin(std::string_view ref) {
  auto scheme = ref.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  auto end = ref.find_first_of("/?#", scheme + 3);
  return text::asciiLower(ref.substr(0, end));
}

struct GuardState {
  ControlHandler next;
  std::set<std::string> hosts;
  std::vector<uint32_t> owners;
  // Accounts already named in a refusal line; an undetermined sender counts as one.
  mutable std::mutex refusedMu;
  mutable std::set<std::optional<uint32_t>> refused;

  bool servesPeer(const ControlRequest& req) const {
    if (req.peerUid.ok() && std::find(owners.begin(), owners.end(), *req.peerUid) != owners.end()) return true;
    std::optional<uint32_t> who;
    if (req.peerUid.ok()) who = *req.peerUid;
    bool first;
    {
      std::lock_guard<std::mutex> lk(refusedMu);
      first = refused.insert(who).second;
    }
    if (first) {
      if (who) {
        logf("control: refused requests from uid {}: this client serves only its owner", *who);
      } else {
        logf("control: refused a request whose sender could not be determined: {}", req.peerUid.error().text());
      }
    }
    return false;
  }
};

Task<void> guardRun(std::shared_ptr<const GuardState> g, ControlRequest& req, ControlResponse& resp) {
  // Loopback is open to every account on the machine; what the API holds (the session, the node
  // credentials, the system proxy) belongs to one user.
  if (!g->servesPeer(req)) {
    writeError(resp, 403, "forbidden user");
    co_return;
  }
  if (g->hosts.count(text::asciiLower(req.host)) == 0) {
    writeError(resp, 403, "forbidden host");
    co_return;
  }
  if (req.path.rfind("/v1/", 0) == 0) {
    // Browsers send Origin on cross-origin requests and on every POST; a page on another origin
    // that reaches the loopback address never carries this exact value.
    std::string origin = req.header("Origin");
    if (!origin.empty() && origin != "http://" + req.host) {
      writeError(resp, 403, "forbidden origin");
      co_return;
    }
    std::string site = req.header("Sec-Fetch-Site");
    if (site == "cross-site" || site == "same-site") {
      writeError(resp, 403, "forbidden");
      co_return;
    }
    // Quitting is also served to GET, so a plain link or image on any web site could end the
    // client (and with it the system proxy) in a browser that sends neither Origin nor
    // Sec-Fetch-Site. Such a browser still names the page in Referer; tools and the desktop
    // shell send none.
    if (req.path == "/v1/quit") {
      std::string ref = req.header("Referer");
      if (!ref.empty() && refererOrigin(ref) != "http://" + text::asciiLower(req.host)) {
        writeError(resp, 403, "forbidden origin");
        co_return;
      }
    }
    if (postOnlyPaths().count(req.path) != 0 && req.method != "POST") {
      resp.setHeader("Allow", "POST");
      writeError(resp, 405, "method not allowed");
      co_return;
    }
    req.bodyLimit = kControlBodyLimit;
  }
  resp.setHeader("X-Content-Type-Options", "nosniff");
  resp.setHeader("X-Frame-Options", "DENY");
  co_await g->next(req, resp);
}

Task<void> runHandler(ControlHandler h, ControlRequest& req, ControlResponse& resp) { co_await h(req, resp); }

}  // namespace

std::string ControlRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequal(k, name)) return v;
  }
  return {};
}

bool ControlRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::iequal(h.first, name)) return true;
  }
  return false;
}

Task<Result<std::string>> ControlRequest::readBody() {
  if (!body_) {
    if (bodyReader) {
      auto reader = bodyReader;  // the frame keeps its own copy while it waits
      body_ = co_await reader(*this);
    } else {
      body_ = Result<std::string>(std::string());
    }
  }
  co_return *body_;
}

void ControlResponse::setHeader(std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (text::iequal(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string ControlResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequal(k, name)) return v;
  }
  return {};
}

void writeJSON(ControlResponse& resp, const json& value) {
  resp.setHeader("Content-Type", "application/json");
  resp.status = 200;
  // json keeps object keys sorted; invalid UTF-8 in a value is replaced rather than thrown.
  resp.body = dumpCompact(value);
  resp.body += '\n';
}

void writeError(ControlResponse& resp, int status, std::string_view text) {
  resp.setHeader("Content-Type", "text/plain; charset=utf-8");
  resp.setHeader("X-Content-Type-Options", "nosniff");
  resp.status = status;
  resp.body = std::string(text);
  resp.body += '\n';
}

void ControlMux::handle(std::string path, ControlHandler h) { routes_[std::move(path)] = std::move(h); }

void ControlMux::fallback(ControlHandler h) { fallback_ = std::move(h); }

Task<void> ControlMux::serve(ControlRequest& req, ControlResponse& resp) const {
  ControlHandler h;
  if (auto it = routes_.find(req.path); it != routes_.end()) {
    h = it->second;
  } else {
    h = fallback_;
  }
  if (!h) {
    writeError(resp, 404, "404 page not found");
    co_return;
  }
  co_await runHandler(std::move(h), req, resp);
}

std::set<std::string> allowedHosts(const std::string& controlAddr) {
  std::set<std::string> out{controlAddr};
  auto hp = netSplitHostPort(controlAddr);
  if (hp.ok() && !hp->port.empty()) {
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) out.insert(std::string(h) + ":" + hp->port);
  }
  return out;
}

const std::set<std::string>& postOnlyPaths() {
  static const std::set<std::string> paths{
      "/v1/connect",
      "/v1/disconnect",
      "/v1/authenticate",
      "/v1/set_mode",
      "/v1/select_node",
      "/v1/rules/update",
      "/v1/acct/login",
      "/v1/acct/register",
      "/v1/acct/send_captcha",
      "/v1/acct/send_register_captcha",
      "/v1/acct/send_login_captcha",
      "/v1/acct/reset",
      "/v1/acct/logout",
      "/v1/acct/checkin",
      "/v1/acct/bind_invite",
      "/v1/acct/buy_balance",
      "/v1/acct/create_order",
      "/v1/acct/open_pay",
      "/v1/acct/password",
      "/v1/acct/ticket",
      "/v1/elevate",
      "/v1/socks5",
      "/v1/update/download",
      "/v1/open_site",
  };
  return paths;
}

ControlHandler guardControl(ControlHandler next, const std::string& controlAddr, std::vector<uint32_t> owners) {
  auto g = std::make_shared<GuardState>();
  g->next = std::move(next);
  g->hosts = allowedHosts(controlAddr);
  g->owners = std::move(owners);
  std::shared_ptr<const GuardState> cg = g;
  return [cg](ControlRequest& req, ControlResponse& resp) { return guardRun(cg, req, resp); };
}

ControlHandler guardControl(ControlHandler next, const std::string& controlAddr) {
  return guardControl(std::move(next), controlAddr, platform::controlOwnerUids());
}

Result<NetHostPort> netSplitHostPort(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return hp.error();
  return NetHostPort{std::move(hp->host), std::move(hp->port)};
}

}  // namespace varkel::http
