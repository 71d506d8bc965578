#include "core/account/presence.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <charconv>

#include "core/account/acct_client.h"
#include "core/account/acct_nodes.h"
#include "core/connection/connection.h"
#include "core/control/service.h"
#include "lib/base/log.h"

namespace varkel::core {

namespace {

Task<bool> sendPresence(std::shared_ptr<Control> ctl, std::string token, std::string path, std::string node,
                        std::chrono::milliseconds bound) {
  std::string_view rest = node;
  if (rest.rfind("api-", 0) == 0) rest.remove_prefix(4);
  int64_t id = 0;
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  bool reads = res.ec == std::errc() && res.ptr == rest.data() + rest.size() && !rest.empty();
  if (!reads || id <= 0 || token.empty()) co_return false;
  AcctRequest rq;
  rq.method = "POST";
  rq.path = path;
  rq.token = token;
  rq.body = json{{"node_id", id}};
  AcctResult r = co_await boundedAcctCall(ctl, std::move(rq), bound);
  if (r.err) {
    logf("presence {}: {}", path, r.err.text());
    co_return false;
  }
  co_return r.code == 200;
}

// The two loops are written out: GCC 12 miscompiles a coroutine that calls through a function
// pointer parameter from an endless loop.
Task<void> sessionLoop(std::shared_ptr<Control> ctl) {
  bool running = true;
  while (running) {
    running = co_await sleep_for(ctl->sessionPeriod);
    if (running) co_await checkSession(ctl);
  }
}

Task<void> presenceLoop(std::shared_ptr<Control> ctl) {
  bool running = true;
  while (running) {
    running = co_await sleep_for(ctl->presencePeriod);
    if (running) co_await presenceTick(ctl);
  }
}

}  // namespace

std::string connectedAcctNode(Control& ctl) {
  if (!ctl.connRunning || !ctl.ex->isDirect() || !ctl.ex->isConnected()) return "";
  std::string id = ctl.currentConfig().DirectNode.id;
  return id.rfind("api-", 0) == 0 ? id : "";
}

Task<bool> presenceCall(std::shared_ptr<Control> ctl, std::string token, std::string path, std::string node) {
  co_return co_await sendPresence(ctl, std::move(token), std::move(path), std::move(node), kAcctTimeout);
}

Task<void> presenceTick(std::shared_ptr<Control> ctl) {
  auto held = co_await ctl->presenceMu.lock();
  std::string token = ctl->currentConfig().APIToken;
  std::string node = connectedAcctNode(*ctl);
  if (!ctl->presenceLast.empty() && ctl->presenceLast != node) {
    (void)co_await presenceCall(ctl, token, "node/leave", ctl->presenceLast);
    ctl->presenceLast.clear();
  }
  if (!node.empty() && !token.empty() && co_await presenceCall(ctl, token, "node/heartbeat", node)) {
    ctl->presenceLast = node;
  }
}

void spawnPresenceTick(const std::shared_ptr<Control>& ctl) {
  asio::co_spawn(ctl->rt.net(), presenceTick(ctl), asio::detached);
}

Task<void> presenceLeaveNow(std::shared_ptr<Control> ctl, std::string token) {
  auto held = co_await ctl->presenceMu.lock();
  if (ctl->presenceLast.empty()) co_return;
  (void)co_await sendPresence(ctl, token, "node/leave", ctl->presenceLast, ctl->leaveBound);
  ctl->presenceLast.clear();
}

Task<void> endSignIn(std::shared_ptr<Control> ctl, std::string token) {
  co_await presenceLeaveNow(ctl, token);
  bool changed = false;
  ctl->changeConfig([&](Config& c) {
    if (c.APIToken != token) return;
    c.APIToken.clear();
    c.APIEmail.clear();
    changed = true;
  });
  if (!changed) co_return;
  clearAcctNodes(*ctl);
  co_await ctl->saveConfig();
}

Task<void> kickOut(std::shared_ptr<Control> ctl, std::string token) {
  logf("session: token revoked (logged in elsewhere), disconnecting");
  co_await disconnectNow(ctl);
  co_await endSignIn(ctl, token);
  std::lock_guard lk(ctl->kickMu);
  ctl->kickMsg = kMsgKicked;
}

Task<void> checkSession(std::shared_ptr<Control> ctl) {
  std::string token = ctl->currentConfig().APIToken;
  if (token.empty()) co_return;
  AcctRequest rq;
  rq.method = "GET";
  rq.path = "user/info";
  rq.token = token;
  AcctResult r = co_await ctl->acctC->call(std::move(rq));
  if (r.err || r.code != 301) co_return;
  if (ctl->currentConfig().APIToken == token) co_await kickOut(ctl, token);
}

std::string kickedMsg(Control& ctl) {
  bool signedIn = !ctl.currentConfig().APIToken.empty();
  std::lock_guard lk(ctl.kickMu);
  if (signedIn) ctl.kickMsg.clear();
  return ctl.kickMsg;
}

void startSessionWatch(const std::shared_ptr<Control>& ctl) {
  asio::co_spawn(ctl->rt.net(), sessionLoop(ctl), asio::detached);
}

void startPresence(const std::shared_ptr<Control>& ctl) {
  asio::co_spawn(ctl->rt.net(), presenceLoop(ctl), asio::detached);
}

}  // namespace varkel::core
