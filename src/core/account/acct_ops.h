// The account endpoints under /v1/acct/: sign-in, registration, captchas, profile, check-in,
// password, invitations, plans, payment methods, orders, records, withdrawals, articles and
// tickets. Each checks its input, asks the backend through the account client and turns the
// envelope into the page's answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/account/acct_client.h"
#include "core/http/control_server.h"
#include "lib/base/json.h"

namespace varkel::account {

struct AccountContext;

// The page's two answer shapes.
json acctSuccess(json data);
json acctFailure(std::string_view msg, std::string_view field);

inline constexpr const char* kMsgNotSignedIn = "未登录";
inline constexpr const char* kMsgExpired = "登录已过期，请重新登录";
inline constexpr const char* kMsgUnreachable = "无法连接账号服务: ";

// On code 301: ends the sign-in held with `token` (only when it is still the one held: a newer
// sign-in made meanwhile stays), writes the expired answer and returns true. Otherwise false.
Task<bool> expired(std::shared_ptr<AccountContext> cx, http::ControlResponse& resp, const AcctResult& r,
                   const std::string& token);

// The generic pass-through handler: sign-in needed, the plain client with the token, the
// backend's data answered unchanged on 200, expiry handled, fields split on failure.
Task<void> acctProxy(std::shared_ptr<AccountContext> cx, http::ControlResponse& resp, std::string method,
                     std::string path, std::optional<json> body);

// The first value of key in a raw query ("" when absent), decoded as a form value.
std::string queryFirst(std::string_view query, std::string_view key);
// A query value escaped: space as "+", every byte outside A-Z a-z 0-9 - _ . ~ as %XX.
std::string queryEscape(std::string_view s);
// A page or size value: a positive decimal integer, else def.
long long positiveOr(std::string_view s, long long def);
// "^T[1-9A-HJ-NP-Za-km-z]{33}$"
bool validTRC20(std::string_view address);

// Adds every /v1/acct/ endpoint of the account operations to the route table.
void addAccountRoutes(http::ControlMux& mux, std::shared_ptr<AccountContext> cx);

}  // namespace varkel::account
