// Presence and session watch: two background loops that keep the account backend and this client
// in step. The presence loop reports which account node the tunnel uses (heartbeats, and a leave
// notice when it moves on); the session watch notices a sign-in revoked elsewhere and ends this
// one: disconnect, sign out, and a message for the page until the next sign-in.
#pragma once

#include <memory>
#include <string>

#include "lib/base/runtime.h"

namespace varkel::account {

struct AccountContext;

inline constexpr const char* kMsgKicked = "账号已在其他设备登录，本机已断开连接并退出登录";

// The "api-" identity of the account node the tunnel is connected to, or "".
std::string connectedAcctNode(AccountContext& cx);
// POSTs path with {"node_id": N} for the identity "api-N"; true on code 200. Nothing is sent
// (false) without a token or a positive id.
Task<bool> presenceCall(std::shared_ptr<AccountContext> cx, std::string token, std::string path, std::string node);
// One presence step: leave for a node no longer in use, heartbeat for the one in use.
Task<void> presenceTick(std::shared_ptr<AccountContext> cx);
// Runs presenceTick as a task of its own (after a connect or a disconnect).
void spawnPresenceTick(const std::shared_ptr<AccountContext>& cx);
// Sends the leave for the last reported node with token (bounded by cx->leaveBound) and forgets it.
Task<void> presenceLeaveNow(std::shared_ptr<AccountContext> cx, std::string token);

// One session check: a 301 for the token still held ends the sign-in (kickOut).
Task<void> checkSession(std::shared_ptr<AccountContext> cx);
Task<void> kickOut(std::shared_ptr<AccountContext> cx, std::string token);
// The message for /v1/status "kicked"; cleared once signed in again.
std::string kickedMsg(AccountContext& cx);

// Ends the sign-in held with token (a newer one stays): leave notice first, then the token,
// e-mail and node list (with their unsealed credentials) are dropped and the file saved.
Task<void> endSignIn(std::shared_ptr<AccountContext> cx, std::string token);

// The two loops, each on a task of its own, first tick one period after the start.
void startSessionWatch(const std::shared_ptr<AccountContext>& cx);
void startPresence(const std::shared_ptr<AccountContext>& cx);

}  // namespace varkel::account
