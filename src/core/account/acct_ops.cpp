#include "core/account/acct_ops.h"

#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "core/account/acct_nodes.h"
#include "core/account/presence.h"
#include "core/account/account_context.h"
#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "lib/base/text.h"

namespace varkel::account {

namespace {

// A sign-in answered 200 without a usable token: the old sign-in state stays.
constexpr const char* kMsgNoToken = "登录失败：账号服务未返回有效的登录凭证";

void answerFailure(http::ControlResponse& resp, std::string_view msg, std::string_view field) {
  writeJSON(resp, acctFailure(msg, field));
}

void answerUnreachable(http::ControlResponse& resp, const Error& err) {
  answerFailure(resp, std::string(kMsgUnreachable) + err.text(), "");
}

// The backend's own message, never more than kAcctMaxEcho bytes of it.
void answerBackend(http::ControlResponse& resp, const AcctResult& r, bool split) {
  answerFailure(resp, cutUTF8(r.msg, kAcctMaxEcho), split ? splitField(r.data) : std::string());
}

// The page's body as string fields. A body that is unreadable, longer than limit (cut, then no
// longer JSON), not an object, or holds a listed key with a non-string value leaves every field
// empty, and the handler's own checks answer.
std::map<std::string, std::string> bodyFields(const Result<std::string>& body, std::size_t limit,
                                              std::initializer_list<const char*> keys) {
  std::map<std::string, std::string> out;
  for (const char* k : keys) out[k];
  if (!body.ok()) return out;
  std::string_view text = *body;
  if (text.size() > limit) text = text.substr(0, limit);
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return out;
  std::map<std::string, std::string> got = out;
  for (const char* k : keys) {
    const json* v = findKey(*j, k);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return out;
    got[k] = v->get<std::string>();
  }
  return got;
}

// A typed record read from backend data the way a lenient decoder fills a struct: every listed
// key present with its zero value, replaced where data carries a value of the right type.
enum class Kind { kString, kInt, kNumber };
json decodeRecord(const json& data, std::initializer_list<std::pair<const char*, Kind>> fields) {
  json out = json::object();
  for (const auto& [key, kind] : fields) {
    const json* v = data.is_object() ? findKey(data, key) : nullptr;
    switch (kind) {
      case Kind::kString: out[key] = v != nullptr && v->is_string() ? *v : json(""); break;
      case Kind::kInt: out[key] = v != nullptr && (v->is_number_integer()) ? *v : json(0); break;
      case Kind::kNumber: out[key] = v != nullptr && v->is_number() ? *v : json(0); break;
    }
  }
  return out;
}

// Passing a null value gives a complete record of zero values; loginHandler relies on this when
// the user's data cannot be read.
json backendUser(const json& data) {
  return decodeRecord(data, {{"id", Kind::kInt},
                             {"email", Kind::kString},
                             {"nickname", Kind::kString},
                             {"expire_time", Kind::kString},
                             {"is_vip", Kind::kInt},
                             {"balance", Kind::kString},
                             {"expire_time_vip", Kind::kString},
                             {"has_time", Kind::kInt},
                             {"checked_today", Kind::kInt},
                             {"invite_bound", Kind::kInt},
                             {"first_discount", Kind::kNumber},
                             {"first_discount_set", Kind::kNumber}});
}

// The amount is kept as text, so one sent as a JSON number comes out as "". An entry that is not
// an object becomes a record of zero values.
json backendOrder(const json& data) {
  return decodeRecord(data, {{"order_no", Kind::kString},
                             {"name", Kind::kString},
                             {"amount", Kind::kString},
                             {"pay_type", Kind::kInt},
                             {"pay_time", Kind::kString}});
}

// The token of a sign-in answer; empty when missing or unusable in a header.
std::string tokenOf(const json& data) {
  if (!data.is_object()) return "";
  const json* t = findKey(data, "token");
  if (t == nullptr || !t->is_string()) return "";
  std::string tok = t->get<std::string>();
  return tokenSendable(tok) ? tok : "";
}

std::string heldToken(const std::shared_ptr<AccountContext>& cx) { return cx->config->currentConfig().APIToken; }

Task<void> signIn(std::shared_ptr<AccountContext> cx, std::string token, std::string email) {
  cx->config->changeConfig([&](config::Config& c) {
    c.APIToken = token;
    c.APIEmail = email;
  });
  co_await cx->config->saveConfig();
}

// Clears the sign-in only when `token` is still the one held, under the configuration lock: an
// answer for an old token must not end a newer sign-in.
Task<void> clearSignIn(std::shared_ptr<AccountContext> cx, std::string token, bool keepEmail) {
  bool changed = false;
  cx->config->changeConfig([&](config::Config& c) {
    if (c.APIToken != token) return;
    c.APIToken.clear();
    if (!keepEmail) c.APIEmail.clear();
    changed = true;
  });
  if (changed) co_await cx->config->saveConfig();
}

// Signed-in endpoints leave the token empty here, since signedInCall fills it in. Without a body
// argument the request carries none.
AcctRequest request(bool jar, std::string method, std::string path, std::string token,
                    std::optional<json> body = std::nullopt) {
  AcctRequest r;
  r.jar = jar;
  r.method = std::move(method);
  r.path = std::move(path);
  r.token = std::move(token);
  r.body = std::move(body);
  return r;
}

// ---- handlers ---------------------------------------------------------------------------------

Task<void> loginHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req, http::ControlResponse& resp) {
  auto body_ = co_await req.readBody();
  auto f = bodyFields(body_, http::kControlBodyLimit, {"email", "password", "captcha"});
  if (f["email"].empty() || f["password"].empty()) co_return answerFailure(resp, "邮箱或密码不能为空", "");
  json body = {{"email", f["email"]}, {"password", f["password"]}, {"captcha", f["captcha"]}, {"platform", "windows"}};
  AcctResult r = co_await cx->acctC->call(request(true, "POST", "login", "", body));
  if (r.err) co_return answerUnreachable(resp, r.err);
  if (r.code != 200) co_return answerBackend(resp, r, true);
  std::string token = tokenOf(r.data);
  if (token.empty()) co_return answerFailure(resp, kMsgNoToken, "");
  AcctResult info = co_await cx->acctC->call(request(false, "GET", "user/info", token));
  json user = backendUser(!info.err && info.code == 200 ? info.data : json());
  co_await signIn(cx, token, f["email"]);
  writeJSON(resp, acctSuccess({{"user", user}}));
}

Task<void> registerHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req, http::ControlResponse& resp) {
  auto body_ = co_await req.readBody();
  auto f = bodyFields(body_, http::kControlBodyLimit, {"email", "password", "captcha"});
  json body = {{"email", f["email"]},
               {"password", f["password"]},
               {"captcha", f["captcha"]},
               {"dist_code", settings::distCode()}};
  AcctResult r = co_await cx->acctC->call(request(true, "POST", "register", "", body));
  if (r.err) co_return answerUnreachable(resp, r.err);
  if (r.code != 200) co_return answerBackend(resp, r, true);
  bool autoLogin = false;
  json login = {{"email", f["email"]}, {"password", f["password"]}, {"platform", "windows"}};
  AcctResult l = co_await cx->acctC->call(request(false, "POST", "login", "", login));
  if (!l.err && l.code == 200) {
    std::string token = tokenOf(l.data);
    if (!token.empty()) {
      co_await signIn(cx, token, f["email"]);
      autoLogin = true;
    }
  }
  writeJSON(resp, acctSuccess({{"auto_login", autoLogin}}));
}

// send_captcha, send_register_captcha, send_login_captcha.
Task<void> captchaHandler(std::shared_ptr<AccountContext> cx, std::string backendPath, http::ControlRequest& req,
                          http::ControlResponse& resp) {
  auto body_ = co_await req.readBody();
  auto f = bodyFields(body_, http::kControlBodyLimit, {"email"});
  // Braced JSON is built before any co_await: GCC 12 cannot keep an initializer list's array in
  // a coroutine frame.
  json body = {{"email", f["email"]}};
  AcctResult r = co_await cx->acctC->call(request(true, "POST", backendPath, "", body));
  if (r.err) co_return answerUnreachable(resp, r.err);
  if (r.code != 200) co_return answerBackend(resp, r, true);
  writeJSON(resp, acctSuccess({{"sent", true}}));
}

Task<void> authConfigHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest&, http::ControlResponse& resp) {
  AcctResult r = co_await cx->acctC->call(request(false, "GET", "auth_config", ""));
  bool emailVerify = false, loginVerify = false;
  if (!r.err && r.code == 200) {
    if (r.data.is_object()) {
      const json* a = findKey(r.data, "email_verify");
      const json* b = findKey(r.data, "login_email_verify");
      emailVerify = a != nullptr && a->is_boolean() && a->get<bool>();
      loginVerify = b != nullptr && b->is_boolean() && b->get<bool>();
    }
  } else {
    logf("auth config: falling back to all-off (err={} code={} msg={})", r.err.text(), r.code,
         cutUTF8(r.msg, kAcctMaxEcho));
  }
  writeJSON(resp, acctSuccess({{"email_verify", emailVerify}, {"login_email_verify", loginVerify}}));
}

Task<void> resetHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req, http::ControlResponse& resp) {
  auto body_ = co_await req.readBody();
  auto f = bodyFields(body_, http::kControlBodyLimit, {"email", "captcha", "password"});
  json body = {{"email", f["email"]}, {"captcha", f["captcha"]}, {"password", f["password"]}};
  AcctResult r = co_await cx->acctC->call(request(true, "POST", "reset", "", body));
  if (r.err) co_return answerUnreachable(resp, r.err);
  if (r.code != 200) co_return answerBackend(resp, r, true);
  cx->config->changeConfig([](config::Config& c) {
    c.APIToken.clear();
    c.APIEmail.clear();
  });
  co_await cx->config->saveConfig();
  writeJSON(resp, acctSuccess({{"auto_login", false}}));
}

Task<void> logoutHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest&, http::ControlResponse& resp) {
  std::string token = heldToken(cx);
  // The backend hears that the node is left while the token still counts.
  if (!token.empty()) co_await presenceLeaveNow(cx, token);
  if (!token.empty()) (void)co_await cx->acctC->call(request(false, "GET", "logout", token));
  // The user asked to sign out: the local sign-in ends whatever the backend said, and the
  // unsealed node credentials go with it.
  cx->config->changeConfig([](config::Config& c) {
    c.APIToken.clear();
    c.APIEmail.clear();
  });
  clearAcctNodes(*cx);
  co_await cx->config->saveConfig();
  writeJSON(resp, acctSuccess(nullptr));
}

// The common shape of the signed-in endpoints with a decoded answer: sign-in check, one call,
// expiry, then `shape` builds the success data.
Task<void> signedInCall(std::shared_ptr<AccountContext> cx, http::ControlResponse& resp, AcctRequest rq, bool split,
                        json (*shape)(const json&)) {
  std::string token = heldToken(cx);
  if (token.empty()) co_return answerFailure(resp, kMsgNotSignedIn, "");
  rq.token = token;
  AcctResult r = co_await cx->acctC->call(std::move(rq));
  if (r.err) co_return answerUnreachable(resp, r.err);
  if (co_await expired(cx, resp, r, token)) co_return;
  if (r.code != 200) co_return answerBackend(resp, r, split);
  writeJSON(resp, acctSuccess(shape(r.data)));
}

Task<void> passwordHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req, http::ControlResponse& resp) {
  std::string token = heldToken(cx);
  if (token.empty()) co_return answerFailure(resp, kMsgNotSignedIn, "");
  auto body_ = co_await req.readBody();
  auto f = bodyFields(body_, http::kControlBodyLimit, {"password", "new_password"});
  json body = {{"password", f["password"]}, {"new_password", f["new_password"]}};
  AcctResult r = co_await cx->acctC->call(request(false, "POST", "user/password", token, body));
  if (r.err) co_return answerUnreachable(resp, r.err);
  // The expired text, but the sign-in stays: the next call that handles expiry ends it.
  if (r.code == 301) co_return answerFailure(resp, kMsgExpired, "");
  if (r.code != 200) co_return answerBackend(resp, r, true);
  co_await clearSignIn(cx, token, /*keepEmail=*/true);
  writeJSON(resp, acctSuccess({{"auto_logout", true}}));
}

Task<void> bindInviteHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req,
                             http::ControlResponse& resp) {
  if (heldToken(cx).empty()) co_return answerFailure(resp, kMsgNotSignedIn, "");
  auto body_ = co_await req.readBody();
  auto f = bodyFields(body_, 4096, {"code"});
  std::string code = std::string(text::trimSpace(f["code"]));
  if (code.empty()) co_return answerFailure(resp, "请输入邀请码", "code");
  json body = {{"code", code}};
  co_await signedInCall(cx, resp, request(false, "POST", "user/bind_invite", "", body), true,
                        [](const json& d) { return d; });
}

// combos and pay_methods: no sign-in needed, the token sent when held, 301 an ordinary failure.
Task<void> combosHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest&, http::ControlResponse& resp) {
  AcctResult r = co_await cx->acctC->call(request(false, "GET", "combo", heldToken(cx)));
  if (r.err) co_return answerUnreachable(resp, r.err);
  if (r.code != 200) co_return answerBackend(resp, r, false);
  json list = nullptr;
  if (r.data.is_array()) {
    list = json::array();
    for (const json& e : r.data) list.push_back(e.is_object() ? e : json(nullptr));
  }
  writeJSON(resp, acctSuccess({{"combos", list}}));
}

Task<void> payMethodsHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest&, http::ControlResponse& resp) {
  json methods = {{"alipay", 0}, {"wechat", 0}, {"usdt", 1}, {"balance", 1}};
  AcctResult r = co_await cx->acctC->call(request(false, "GET", "pay_methods", heldToken(cx)));
  if (!r.err && r.code == 200 && r.data.is_object() && !r.data.empty()) {
    for (auto& [name, value] : methods.items()) {
      auto it = r.data.find(name);
      if (it != r.data.end() && it->is_number_integer()) value = *it;
    }
  }
  writeJSON(resp, acctSuccess(methods));
}

Task<void> recordsHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req, http::ControlResponse& resp) {
  static const std::array<std::string_view, 5> kinds = {"orders", "invitees", "rewards", "balance", "withdraw"};
  std::string kind = queryFirst(req.query, "kind");
  bool known = false;
  for (auto k : kinds) known = known || k == kind;
  if (!known) co_return answerFailure(resp, "未知的记录类型", "");
  long long page = positiveOr(queryFirst(req.query, "page"), 1);
  long long size = positiveOr(queryFirst(req.query, "size"), 10);
  co_await acctProxy(cx, resp, "GET",
                     "user/records/" + kind + "?page=" + std::to_string(page) + "&size=" + std::to_string(size),
                     std::nullopt);
}

Task<void> ticketsHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req, http::ControlResponse& resp) {
  long long page = positiveOr(queryFirst(req.query, "page"), 1);
  long long size = positiveOr(queryFirst(req.query, "size"), 10);
  co_await acctProxy(cx, resp, "GET", "user/tickets?page=" + std::to_string(page) + "&size=" + std::to_string(size),
                     std::nullopt);
}

Task<void> withdrawAddressHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req,
                                  http::ControlResponse& resp) {
  auto body_ = co_await req.readBody();
  auto f = bodyFields(body_, 4096, {"address", "password"});
  std::string address = std::string(text::trimSpace(f["address"]));
  if (!validTRC20(address)) co_return answerFailure(resp, "请填写正确的 TRC20 地址（T 开头，34 位）", "address");
  if (f["password"].empty()) co_return answerFailure(resp, "请输入登录密码", "password");
  json body = {{"address", address}, {"password", f["password"]}};
  co_await acctProxy(cx, resp, "POST", "user/withdraw/address", body);
}

Task<void> withdrawApplyHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req,
                                http::ControlResponse& resp) {
  auto body_ = co_await req.readBody();
  auto f = bodyFields(body_, 4096, {"amount"});
  std::string amount = std::string(text::trimSpace(f["amount"]));
  if (amount.empty()) co_return answerFailure(resp, "请输入提现金额", "amount");
  json body = {{"amount", amount}};
  co_await acctProxy(cx, resp, "POST", "user/withdraw/apply", body);
}

Task<void> articleHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req, http::ControlResponse& resp) {
  std::string id = std::string(text::trimSpace(queryFirst(req.query, "id")));
  if (id.empty()) co_return answerFailure(resp, "文章不存在", "");
  co_await acctProxy(cx, resp, "GET", "article/show?id=" + queryEscape(id), std::nullopt);
}

Task<void> ticketHandler(std::shared_ptr<AccountContext> cx, http::ControlRequest& req, http::ControlResponse& resp) {
  auto body_ = co_await req.readBody();
  auto f = bodyFields(body_, 65536, {"title", "content"});
  std::string title = std::string(text::trimSpace(f["title"]));
  std::string content = std::string(text::trimSpace(f["content"]));
  if (title.empty()) co_return answerFailure(resp, "请填写标题", "title");
  if (content.empty()) co_return answerFailure(resp, "请填写内容", "content");
  json body = {{"title", title}, {"content", content}, {"platform", "windows"}};
  co_await acctProxy(cx, resp, "POST", "user/ticket", body);
}

// A form value decoded; nullopt on a broken escape (queryFirst then skips the whole pair).
std::optional<std::string> unescapeForm(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = text::hexVal(s[i + 1]), l = text::hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h << 4 | l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// data may be null for an endpoint that has nothing to return; the key is present all the same.
json acctSuccess(json data) { return json{{"ok", true}, {"code", 200}, {"msg", "ok"}, {"data", std::move(data)}}; }

// The code is 0 whatever the backend answered, so the page tells failures apart by msg and field.
// field is always present, empty when no input is meant.
json acctFailure(std::string_view msg, std::string_view field) {
  return json{{"ok", false}, {"code", 0}, {"msg", std::string(msg)}, {"field", std::string(field)}};
}

Task<bool> expired(std::shared_ptr<AccountContext> cx, http::ControlResponse& resp, const AcctResult& r,
                   const std::string& token) {
  if (r.err || r.code != 301) co_return false;
  co_await endSignIn(cx, token);
  answerFailure(resp, kMsgExpired, "");
  co_return true;
}

Task<void> acctProxy(std::shared_ptr<AccountContext> cx, http::ControlResponse& resp, std::string method,
                     std::string path, std::optional<json> body) {
  co_await signedInCall(cx, resp, request(false, std::move(method), std::move(path), "", std::move(body)), true,
                        [](const json& d) { return d; });
}

// Returns the first match, decoded: "kind=orders&page=2" with "page" gives "2". A missing key and
// an empty value both give "".
std::string queryFirst(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before any of the continue statements below, so a skipped pair cannot be read
    // again.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = unescapeForm(pair.substr(0, eq));
    auto v = unescapeForm(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A broken pair is passed over and a later one can still match: "id=%zz&id=5" gives "5".
    if (!k || !v) continue;
    if (*k == key) return *v;
  }
  return "";
}

// Escapes byte by byte, so a multi-byte character becomes several escapes: "a b&" gives "a+b%26"
// and the bytes C3 A9 give "%C3%A9". A space becomes '+', which unescapeForm turns back.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // The unsigned value is needed for std::isalnum and for the shift below, where a negative char
    // would index outside the digit table.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// std::from_chars takes no leading '+', so one is removed first. "+5" gives 5; "", "0", "-3", "5x"
// and a number too large for long long give def.
long long positiveOr(std::string_view s, long long def) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end test refuses trailing characters, which from_chars alone would accept after the
  // digits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) return def;
  return v;
}

// Checks the form only: 34 characters, a leading T and the Base58 alphabet, which leaves out 0, I,
// O and l because they are easily confused.
bool validTRC20(std::string_view a) {
  if (a.size() != 34 || a[0] != 'T') return false;
  for (std::size_t i = 1; i < a.size(); i++) {
    char c = a[i];
    bool ok = (c >= '1' && c <= '9') || (c >= 'A' && c <= 'H') || (c >= 'J' && c <= 'N') || (c >= 'P' && c <= 'Z') ||
              (c >= 'a' && c <= 'k') || (c >= 'm' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

void addAccountRoutes(http::ControlMux& mux, std::shared_ptr<AccountContext> cx) {
  using H = Task<void> (*)(std::shared_ptr<AccountContext>, http::ControlRequest&, http::ControlResponse&);
  auto add = [&](const char* name, H h) {
    mux.handle(std::string("/v1/acct/") + name,
               [cx, h](http::ControlRequest& req, http::ControlResponse& resp) { return h(cx, req, resp); });
  };
  auto captcha = [&](const char* name, const char* backendPath) {
    mux.handle(std::string("/v1/acct/") + name,
               [cx, p = std::string(backendPath)](http::ControlRequest& req, http::ControlResponse& resp) {
                 return captchaHandler(cx, p, req, resp);
               });
  };
  // The plain pass-through reads: sign-in needed, nothing to check.
  auto pass = [&](const char* name, const char* backendPath) {
    mux.handle(std::string("/v1/acct/") + name,
               [cx, p = std::string(backendPath)](http::ControlRequest&, http::ControlResponse& resp) {
                 return acctProxy(cx, resp, "GET", p, std::nullopt);
               });
  };

  add("login", loginHandler);
  add("register", registerHandler);
  captcha("send_captcha", "send_reset_captcha");
  captcha("send_register_captcha", "send_register_captcha");
  captcha("send_login_captcha", "send_login_captcha");
  add("auth_config", authConfigHandler);
  add("reset", resetHandler);
  add("logout", logoutHandler);
  add("me", [](std::shared_ptr<AccountContext> c, http::ControlRequest&, http::ControlResponse& resp) -> Task<void> {
    co_await signedInCall(c, resp, request(false, "GET", "user/info", ""), false, [](const json& d) {
      return json{{"user", backendUser(d)}};
    });
  });
  add("checkin",
      [](std::shared_ptr<AccountContext> c, http::ControlRequest&, http::ControlResponse& resp) -> Task<void> {
        co_await signedInCall(c, resp, request(false, "POST", "user/checkin", ""), false, [](const json& d) -> json {
          std::string when = decodeRecord(d, {{"expire_time", Kind::kString}})["expire_time"];
          return when.empty() ? json(nullptr) : json{{"expire_time", when}};
        });
      });
  add("password", passwordHandler);
  add("invite",
      [](std::shared_ptr<AccountContext> c, http::ControlRequest&, http::ControlResponse& resp) -> Task<void> {
        co_await signedInCall(c, resp, request(false, "GET", "user/invite", ""), false,
                              [](const json& d) { return d; });
      });
  add("bind_invite", bindInviteHandler);
  add("combos", combosHandler);
  add("pay_methods", payMethodsHandler);
  add("orders",
      [](std::shared_ptr<AccountContext> c, http::ControlRequest&, http::ControlResponse& resp) -> Task<void> {
        co_await signedInCall(c, resp, request(false, "GET", "user/orders", ""), false, [](const json& d) {
          json list = json::array();
          if (d.is_array()) {
            for (const json& e : d) list.push_back(backendOrder(e));
          }
          return json{{"orders", list}};
        });
      });
  add("records", recordsHandler);
  pass("withdraw", "user/withdraw");
  add("withdraw_address", withdrawAddressHandler);
  add("withdraw_apply", withdrawApplyHandler);
  pass("balance_log", "user/balance_log");
  pass("articles", "article/list");
  add("article", articleHandler);
  add("ticket", ticketHandler);
  add("tickets", ticketsHandler);
}

}  // namespace varkel::account
