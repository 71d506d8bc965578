#include "core/account/presence.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <charconv>

#include "core/account/acct_client.h"
#include "core/account/acct_nodes.h"
#include "core/account/account_context.h"
#include "lib/base/log.h"

namespace varkel::account {

namespace {

Task<bool> sendPresence(std::shared_ptr<AccountContext> cx, std::string token, std::string path, std::string node,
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
  AcctResult r = co_await boundedAcctCall(cx, std::move(rq), bound);
  if (r.err) {
    logf("presence {}: {}", path, r.err.text());
    co_return false;
  }
  co_return r.code == 200;
}

// The two loops are written out: GCC 12 miscompiles a coroutine that calls through a function
// pointer parameter from an endless loop.
Task<void> sessionLoop(std::shared_ptr<AccountContext> cx) {
  bool running = true;
  while (running) {
    running = co_await sleepFor(cx->sessionPeriod);
    if (running) co_await checkSession(cx);
  }
}

Task<void> presenceLoop(std::shared_ptr<AccountContext> cx) {
  bool running = true;
  while (running) {
    running = co_await sleepFor(cx->presencePeriod);
    if (running) co_await presenceTick(cx);
  }
}

}  // namespace

std::string connectedAcctNode(AccountContext& cx) {
  if (!cx.connRunning() || !cx.ex->isDirect() || !cx.ex->isConnected()) return "";
  std::string id = cx.config->currentConfig().DirectNode.id;
  return id.rfind("api-", 0) == 0 ? id : "";
}

Task<bool> presenceCall(std::shared_ptr<AccountContext> cx, std::string token, std::string path, std::string node) {
  co_return co_await sendPresence(cx, std::move(token), std::move(path), std::move(node), kAcctTimeout);
}

Task<void> presenceTick(std::shared_ptr<AccountContext> cx) {
  auto held = co_await cx->presenceMu.lock();
  std::string token = cx->config->currentConfig().APIToken;
  std::string node = connectedAcctNode(*cx);
  if (!cx->presenceLast.empty() && cx->presenceLast != node) {
    (void)co_await presenceCall(cx, token, "node/leave", cx->presenceLast);
    cx->presenceLast.clear();
  }
  if (!node.empty() && !token.empty() && co_await presenceCall(cx, token, "node/heartbeat", node)) {
    cx->presenceLast = node;
  }
}

void spawnPresenceTick(const std::shared_ptr<AccountContext>& cx) {
  cx->scope->spawn(cx->rt.net().get_executor(), presenceTick(cx));
}

Task<void> presenceLeaveNow(std::shared_ptr<AccountContext> cx, std::string token) {
  auto held = co_await cx->presenceMu.lock();
  if (cx->presenceLast.empty()) co_return;
  (void)co_await sendPresence(cx, token, "node/leave", cx->presenceLast, cx->leaveBound);
  cx->presenceLast.clear();
}

Task<void> endSignIn(std::shared_ptr<AccountContext> cx, std::string token) {
  co_await presenceLeaveNow(cx, token);
  bool changed = false;
  cx->config->changeConfig([&](config::Config& c) {
    if (c.APIToken != token) return;
    c.APIToken.clear();
    c.APIEmail.clear();
    changed = true;
  });
  if (!changed) co_return;
  clearAcctNodes(*cx);
  co_await cx->config->saveConfig();
}

Task<void> kickOut(std::shared_ptr<AccountContext> cx, std::string token) {
  logf("session: token revoked (logged in elsewhere), disconnecting");
  if (cx->disconnect) co_await cx->disconnect();
  co_await endSignIn(cx, token);
  std::lock_guard lk(cx->kickMu);
  cx->kickMsg = kMsgKicked;
}

Task<void> checkSession(std::shared_ptr<AccountContext> cx) {
  std::string token = cx->config->currentConfig().APIToken;
  if (token.empty()) co_return;
  AcctRequest rq;
  rq.method = "GET";
  rq.path = "user/info";
  rq.token = token;
  AcctResult r = co_await cx->acctC->call(std::move(rq));
  if (r.err || r.code != 301) co_return;
  if (cx->config->currentConfig().APIToken == token) co_await kickOut(cx, token);
}

std::string kickedMsg(AccountContext& cx) {
  bool signedIn = !cx.config->currentConfig().APIToken.empty();
  std::lock_guard lk(cx.kickMu);
  if (signedIn) cx.kickMsg.clear();
  return cx.kickMsg;
}

void startSessionWatch(const std::shared_ptr<AccountContext>& cx) {
  cx->scope->spawn(cx->rt.net().get_executor(), sessionLoop(cx));
}

void startPresence(const std::shared_ptr<AccountContext>& cx) {
  cx->scope->spawn(cx->rt.net().get_executor(), presenceLoop(cx));
}

}  // namespace varkel::account
