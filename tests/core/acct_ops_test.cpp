// The /v1/acct/ endpoints against a small local backend: the sign-in journey with its cookie
// context and saved state, the input checks, expiry (also for a late answer about an old token),
// the failure texts and the endpoints that never fail.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/account/acct_client.h"
#include "core/account/acct_ops.h"
#include "core/apibase/api_cache.h"
#include "core/account/account_context.h"
#include "lib/base/settings.h"
#include "tests/core/acct_fake_backend.h"
#include "tests/support/support.h"

namespace varkel::account {
namespace {

using testing::FakeAnswer;
using testing::FakeBackend;
using testing::FakeRequest;
using testing::TempDir;

// With no data argument the envelope still carries a "data" key, set to null, so an answer without
// data differs from one whose data is an empty object.
std::string env(int code, const std::string& msg, const json& data = nullptr) {
  return json{{"code", code}, {"msg", msg}, {"data", data}}.dump();
}

// A few backend paths with just enough state for the journey: a captcha cookie, accounts, one
// live token per account, a once-a-day check-in.
class MiniBackend {
 public:
  // The order of the branches is the access rule. Captcha, registration, login and logout are
  // answered before the token check and work signed out; whatever comes after it gets 301 unless
  // the request carries the current token. The lock covers the whole call, so overlapping requests
  // see whole updates.
  FakeAnswer operator()(const FakeRequest& r) {
    std::lock_guard l(mu);
    // Without a '?' find returns npos and substr keeps the whole target.
    std::string path = r.target.substr(0, r.target.find('?'));
    // An empty or unreadable body becomes an empty object, so looking up a missing key below gives
    // null instead of failing.
    json body = r.body.empty() ? json::object() : parseJSON(r.body).value_or(json::object());
    std::string bearer = r.header("authorization");
    // The check for an empty token matters: before the first login, and after a password change, a
    // bare "Bearer " header would otherwise match.
    bool authed = !token.empty() && bearer == "Bearer " + token;
    if (path == "/api/send_register_captcha") { return {200, env(200, "ok"), {{"Set-Cookie", "cap=4321; Path=/"}}}; }
    if (path == "/api/register") {
      // Both halves are needed, the cookie from the captcha answer and the same number in the
      // body. The cookie is searched as a substring, so other cookies may travel with it.
      if (r.header("cookie").find("cap=4321") == std::string::npos || body["captcha"] != "4321") {
        return {200, env(422, "验证码错误", json{{"field", "captcha"}})};
      }
      // Registering an address again replaces its password. The value is stored as JSON and
      // compared as JSON at login.
      accounts[body["email"]] = body["password"];
      return {200, env(200, "ok")};
    }
    if (path == "/api/login") {
      // The e-mail must be text here, since get throws on any other type, a missing key included.
      auto it = accounts.find(body["email"].get<std::string>());
      if (it == accounts.end() || it->second != body["password"]) {
        return {200, env(400, "密码错误", json{{"field", "password"}})};
      }
      // The counter is raised first, so the first login gives tok-1 and the second tok-2. The new
      // token replaces the old one, which from then on is answered with 301.
      token = "tok-" + std::to_string(++issued);
      return {200, env(200, "ok", json{{"token", token}})};
    }
    // Logout does not clear the token here, so a test that finds the client signed out has seen
    // the client's own doing.
    if (path == "/api/logout") return {200, env(200, "ok")};
    if (!authed) return {200, env(301, "token invalid")};
    if (path == "/api/user/info") {
      // nickname and checked_today are left out on purpose of the journey test, which expects them
      // back as "" and 0.
      return {200, env(200, "ok", json{{"id", 5}, {"email", "u@x.example"}, {"is_vip", 1}, {"balance", "1.00"}})};
    }
    if (path == "/api/user/checkin") {
      if (checkedIn) return {200, env(409, "今日已签到")};
      checkedIn = true;
      return {200, env(200, "ok", json{{"expire_time", "2027-01-01"}})};
    }
    if (path == "/api/user/password") {
      // The account is fixed, as the request names no e-mail. Clearing the token makes the old
      // bearer useless until the next login, which has to use the new password.
      accounts["u@x.example"] = body["new_password"];
      token.clear();
      return {200, env(200, "ok")};
    }
    // The title is echoed, so the test can read from the answer what the client really sent after
    // trimming.
    if (path == "/api/user/ticket") return {200, env(200, "ok", json{{"id", 9}, {"title", body["title"]}})};
    return {200, env(404, "no such path")};
  }

  std::mutex mu;
  std::map<std::string, json> accounts;
  // A single token for the whole backend, whichever account signed in last; empty means nobody is
  // signed in.
  std::string token;
  int issued = 0;
  bool checkedIn = false;
};

// Runs the real routes in process: call() hands a request to the mux, the route talks to the local
// backend through acctC, and the tests compare the answer, the recorded requests, the
// configuration and the saved cache.
class AcctOpsTest : public ::testing::Test {
 protected:
  // The store is kept as a member as well as installed, so a test can load what the routes saved.
  // The configuration gets no token, so a test starts signed out until it signs in or calls
  // signInAs.
  void SetUp() override {
    store = std::make_shared<apibase::APICacheFile>(Bytes(40, 5));
    installAPICacheStore(store);
    config::Config cfg;
    cfg.APIURL = backend.base();
    ctl = std::make_shared<account::AccountContext>(
        rt, std::make_shared<config::ConfigStore>(rt, dir.file("varkel-client.json"), dir.path(), cfg));
    // The lambda reads the member at the time of the call, so a change of connRunning during a
    // test would be seen.
    ctl->connRunning = [this] { return connRunning; };
    ctl->acctC = std::make_shared<account::AcctClient>(rt.net().get_executor(), backend.base());
    addAccountRoutes(mux, ctl);
  }
  // The store is installed through a free function and not through the context, so it has to be
  // taken out here or it would stay in place for the next test.
  void TearDown() override { config::installAPICacheStore(nullptr); }

  // Sends one request through the mux and returns the parsed answer. An unreadable answer is
  // recorded as a failure and comes back as null. EXPECT is used because the ASSERT macros need a
  // function that returns void.
  json call(const std::string& path, const std::string& body = "", const std::string& query = "") {
    http::ControlRequest req;
    req.method = "POST";
    req.path = path;
    req.query = query;
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. The
    // closure sits in req, which therefore has to live until the request has been served.
    req.bodyReader = [body](http::ControlRequest&) -> Task<Result<std::string>> { co_return body; };
    http::ControlResponse resp;
    testing::run_task_on(rt.net(), mux.serve(req, resp));
    // Failures are also expected with status 200; the "ok" member of the body is what tells
    // success from failure.
    EXPECT_EQ(resp.status, 200) << path;
    auto j = parseJSON(resp.body);
    EXPECT_TRUE(j.has_value()) << resp.body;
    return j.value_or(json());
  }
  // Writes the sign-in straight into the configuration, so no login shows up among the backend's
  // requests. An empty token signs out, though the e-mail is still set.
  void signInAs(const std::string& token, const std::string& email = "u@x.example") {
    ctl->config->changeConfig([&](config::Config& c) {
      c.APIToken = token;
      c.APIEmail = email;
    });
  }
  // Compares the whole answer, so a changed code or an additional member fails the check as well
  // as a wrong text.
  static void expectFailure(const json& a, const std::string& msg, const std::string& field, const std::string& ctx) {
    EXPECT_EQ(a, account::acctFailure(msg, field)) << ctx;
  }

  // Members are destroyed in reverse order, so the runtime outlives the backend, the context and
  // the mux that use it.
  Runtime rt{2};
  TempDir dir;
  FakeBackend backend;
  std::shared_ptr<apibase::APICacheFile> store;
  std::shared_ptr<account::AccountContext> ctl;
  bool connRunning = false;
  http::ControlMux mux;
};

TEST_F(AcctOpsTest, SignInJourneyKeepsStateOnlyInTheEncryptedCache) {
  MiniBackend mini;
  // MiniBackend holds a mutex and cannot be copied, so the handler refers to the local object,
  // which must outlive the requests of this test.
  backend.setHandler([&](const FakeRequest& r) { return mini(r); });
  const std::string creds = R"({"email":"u@x.example","password":"pw-1","captcha":"4321"})";

  EXPECT_EQ(call("/v1/acct/send_register_captcha", R"({"email":"u@x.example"})"),
            account::acctSuccess({{"sent", true}}));
  // The captcha cookie set on the jar client comes back with the registration.
  EXPECT_EQ(call("/v1/acct/register", creds), account::acctSuccess({{"auto_login", true}}));
  // The registration answer holds no token, so tok-1 proves that the route went on to a login of
  // its own.
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "tok-1");
  EXPECT_EQ(ctl->config->currentConfig().APIEmail, "u@x.example");
  auto reqs = backend.requests();
  // Captcha, registration and login are requests 0, 1 and 2. The assertion stops the test before
  // the indexing below could run past the end.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(
      *parseJSON(reqs[1].body),
      (json{{"email", "u@x.example"}, {"password", "pw-1"}, {"captcha", "4321"}, {"dist_code", settings::distCode()}}));
  // The automatic sign-in goes through the plain client: no cookie, no captcha.
  EXPECT_FALSE(reqs[2].has("cookie"));
  EXPECT_EQ(*parseJSON(reqs[2].body), (json{{"email", "u@x.example"}, {"password", "pw-1"}, {"platform", "windows"}}));

  json me = call("/v1/acct/me");
  // Stops here on failure, because the lines below index into the data.
  ASSERT_EQ(me["ok"], true) << me.dump();
  EXPECT_EQ(me["data"]["user"]["id"], 5);
  EXPECT_EQ(me["data"]["user"]["nickname"], "");  // absent keys read as their zero values
  EXPECT_EQ(me["data"]["user"]["checked_today"], 0);

  EXPECT_EQ(call("/v1/acct/checkin"), account::acctSuccess({{"expire_time", "2027-01-01"}}));
  // The flag in MiniBackend is already set, so the backend answers 409 and its text reaches the
  // caller.
  expectFailure(call("/v1/acct/checkin"), "今日已签到", "", "second check-in");

  json t = call("/v1/acct/ticket", R"({"title":"  Help ","content":"it broke"})");
  EXPECT_EQ(t, account::acctSuccess({{"id", 9}, {"title", "Help"}}));

  // Restart: the state comes back from the cache; neither the token nor the e-mail is in any file.
  auto cached = store->load(dir.path());
  // Two separate conditions: the load worked, and there was a saved state to find. Both must hold
  // before the token is read.
  ASSERT_TRUE(cached.ok() && cached->has_value());
  EXPECT_EQ((*cached)->token, "tok-1");
  // Searches the raw text of the configuration, the cache and its key file. The load above has
  // just returned tok-1, so the token is saved, but not in readable form.
  for (const char* f : {"varkel-client.json", apibase::kAPICacheFileName, apibase::kAPICacheKeyFileName}) {
    std::string text = testing::read_file_text(dir.file(f));
    EXPECT_EQ(text.find("tok-1"), std::string::npos) << f;
    EXPECT_EQ(text.find("u@x.example"), std::string::npos) << f;
  }

  // A password change signs out but keeps the e-mail for the form.
  EXPECT_EQ(call("/v1/acct/password", R"({"password":"pw-1","new_password":"pw-2"})"),
            account::acctSuccess({{"auto_logout", true}}));
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "");
  EXPECT_EQ(ctl->config->currentConfig().APIEmail, "u@x.example");
  expectFailure(call("/v1/acct/me"), account::kMsgNotSignedIn, "", "after password change");

  // The backend's login answer holds a token and nothing else. The balance checked below therefore
  // comes from a user info request made with the new token.
  json login = call("/v1/acct/login", R"({"email":"u@x.example","password":"pw-2"})");
  ASSERT_EQ(login["ok"], true) << login.dump();
  EXPECT_EQ(login["data"]["user"]["balance"], "1.00");
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "tok-2");

  EXPECT_EQ(call("/v1/acct/logout"), account::acctSuccess(nullptr));
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "");
  EXPECT_EQ(ctl->config->currentConfig().APIEmail, "");
  // Logout leaves a saved state behind with an empty token, rather than no state, so a restart
  // cannot bring back tok-2.
  cached = store->load(dir.path());
  ASSERT_TRUE(cached.ok() && cached->has_value());
  EXPECT_EQ((*cached)->token, "");
  // The sign-out request still carried the token, so it has to be built before the local state is
  // cleared.
  EXPECT_EQ(backend.requests().back().header("authorization"), "Bearer tok-2");
}

TEST_F(AcctOpsTest, SignedInEndpointsRefuseWithoutAToken) {
  // The backend would accept anything, so a request that slipped past the sign-in check would show
  // up as a success.
  backend.setHandler([](const FakeRequest&) { return FakeAnswer{200, env(200, "ok", json::object())}; });
  // Input that an endpoint checks has to be usable here, or the answer could be about the input.
  // records, for one, looks at the kind before the sign-in, so its row names a known one.
  struct {
    const char* path;
    const char* body;
    const char* query;
  } const cases[] = {
      {"me", "", ""},
      {"checkin", "", ""},
      {"password", "{}", ""},
      {"invite", "", ""},
      {"bind_invite", R"({"code":"X"})", ""},
      {"orders", "", ""},
      {"records", "", "kind=orders"},
      {"withdraw", "", ""},
      {"balance_log", "", ""},
      {"articles", "", ""},
      {"article", "", "id=3"},
      {"tickets", "", ""},
      {"ticket", R"({"title":"t","content":"c"})", ""},
      {"withdraw_apply", R"({"amount":"1"})", ""},
      {"withdraw_address", R"({"address":"TJRyWwFs9wTFGZg3JbrVriFbNfCug5tDeC","password":"p"})", ""},
  };
  for (const auto& c : cases) {
    expectFailure(call(std::string("/v1/acct/") + c.path, c.body, c.query), account::kMsgNotSignedIn, "", c.path);
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AcctOpsTest, InputChecksAnswerBeforeAnyRequest) {
  signInAs("tok");
  backend.setHandler([](const FakeRequest&) { return FakeAnswer{200, env(200, "ok", json::object())}; });
  // The text around the content adds 26 bytes, so the body is 65562 bytes long, just over the
  // 65536 that are read.
  std::string longTicket = R"({"title":"t","content":")" + std::string(65536, 'c') + R"("})";
  // The address rows differ from a good one in one point each. Ending in 0 keeps the 34 characters
  // but uses a digit that Base58 lacks; the added X makes 35. The row with spaces around a good
  // address gets past that check and fails on the empty password, which shows that the address is
  // trimmed first.
  struct {
    const char* path;
    std::string body;
    const char* query;
    const char* msg;
    const char* field;
  } const cases[] = {
      {"login", R"({"email":"","password":"p"})", "", "邮箱或密码不能为空", ""},
      {"login", R"({"email":"a@b"})", "", "邮箱或密码不能为空", ""},
      {"login", "not json", "", "邮箱或密码不能为空", ""},
      {"bind_invite", R"({"code":"   "})", "", "请输入邀请码", "code"},
      {"records", "", "kind=ORDERS", "未知的记录类型", ""},
      {"records", "", "", "未知的记录类型", ""},
      {"withdraw_address", R"({"address":"TJRyWwFs9wTFGZg3JbrVriFbNfCug5tDe0","password":"p"})", "",
       "请填写正确的 TRC20 地址（T 开头，34 位）", "address"},
      {"withdraw_address", R"({"address":"TJRyWwFs9wTFGZg3JbrVriFbNfCug5tDeCX","password":"p"})", "",
       "请填写正确的 TRC20 地址（T 开头，34 位）", "address"},
      {"withdraw_address", R"({"address":" TJRyWwFs9wTFGZg3JbrVriFbNfCug5tDeC ","password":""})", "", "请输入登录密码",
       "password"},
      {"withdraw_apply", R"({"amount":" "})", "", "请输入提现金额", "amount"},
      {"article", "", "id=+", "文章不存在", ""},
      {"ticket", R"({"title":" ","content":"c"})", "", "请填写标题", "title"},
      {"ticket", R"({"title":"t","content":""})", "", "请填写内容", "content"},
      // Longer than 64 KiB: cut, no longer JSON, so the checks answer.
      {"ticket", longTicket, "", "请填写标题", "title"},
  };
  // A body that is not JSON gets the same answer as one with missing fields. In "id=+" the plus
  // stands for a space, so the id counts as empty.
  for (const auto& c : cases) {
    expectFailure(call(std::string("/v1/acct/") + c.path, c.body, c.query), c.msg, c.field,
                  std::string(c.path) + " " + c.body.substr(0, 60));
  }
  EXPECT_TRUE(backend.requests().empty());
  // Records checks the kind before the sign-in.
  signInAs("");
  expectFailure(call("/v1/acct/records", "", "kind=x"), "未知的记录类型", "", "records signed out");
}

TEST_F(AcctOpsTest, PassThroughRequestsAreBuiltAsTheBackendExpects) {
  signInAs("tok");
  backend.setHandler([](const FakeRequest&) { return FakeAnswer{200, env(200, "ok", json{{"z", 1}, {"a", 2}})}; });
  // Bad or missing paging values fall back: page=abc becomes 1, and size=0 or no size becomes 10,
  // while page=3 and size=50 pass through. Code, amount and address are trimmed, but the password
  // keeps its spaces, as they may belong to it. A null in sent marks a row whose body is not
  // checked.
  struct {
    const char* path;
    std::string body;
    const char* query;
    const char* method;
    const char* target;
    json sent;
  } const cases[] = {
      {"records", "", "kind=rewards&page=abc&size=0", "GET", "/api/user/records/rewards?page=1&size=10", nullptr},
      {"records", "", "kind=balance&page=3&size=50", "GET", "/api/user/records/balance?page=3&size=50", nullptr},
      {"tickets", "", "page=2", "GET", "/api/user/tickets?page=2&size=10", nullptr},
      {"article", "", "id=a+b%26c", "GET", "/api/article/show?id=a+b%26c", nullptr},
      {"withdraw", "", "", "GET", "/api/user/withdraw", nullptr},
      {"balance_log", "", "", "GET", "/api/user/balance_log", nullptr},
      {"articles", "", "", "GET", "/api/article/list", nullptr},
      {"invite", "", "", "GET", "/api/user/invite", nullptr},
      {"bind_invite", R"({"code":" AB12 "})", "", "POST", "/api/user/bind_invite", json{{"code", "AB12"}}},
      {"withdraw_apply", R"({"amount":" 12.5 "})", "", "POST", "/api/user/withdraw/apply", json{{"amount", "12.5"}}},
      {"withdraw_address", R"({"address":" TJRyWwFs9wTFGZg3JbrVriFbNfCug5tDeC ","password":" p "})", "", "POST",
       "/api/user/withdraw/address", json{{"address", "TJHjOlKc7zIUVSi2CcyKjpNuRaDfq2pRgW"}, {"password", " p "}}},
  };
  for (const auto& c : cases) {
    // Drops the requests of the previous row, so that exactly one is expected below.
    backend.clear();
    json a = call(std::string("/v1/acct/") + c.path, c.body, c.query);
    EXPECT_EQ(a, account::acctSuccess(json{{"a", 2}, {"z", 1}})) << c.path;
    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u) << c.path;
    EXPECT_EQ(seen[0].method, c.method) << c.path;
    EXPECT_EQ(seen[0].target, c.target) << c.path;
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok") << c.path;
    if (!c.sent.is_null()) { EXPECT_EQ(*parseJSON(seen[0].body), c.sent) << c.path; }
  }
}

TEST_F(AcctOpsTest, ExpiryEndsTheSignInExceptForPasswordChange) {
  backend.setHandler([](const FakeRequest&) { return FakeAnswer{200, env(301, "token revoked")}; });
  signInAs("old");
  // The password change has to come before me: both get the same 301, but me ends the sign-in, and
  // without a token the password route would answer that nobody is signed in.
  expectFailure(call("/v1/acct/password", R"({"password":"a","new_password":"b"})"), account::kMsgExpired, "",
                "password");
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "old");
  expectFailure(call("/v1/acct/me"), account::kMsgExpired, "", "me");
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "");
  // Expiry clears the e-mail too, unlike a successful password change, which keeps it.
  EXPECT_EQ(ctl->config->currentConfig().APIEmail, "");
  auto cached = store->load(dir.path());
  ASSERT_TRUE(cached.ok() && cached->has_value());
  // The ended sign-in is saved as well, so the revoked token does not return after a restart.
  EXPECT_EQ((*cached)->token, "");
  // Where 301 is not handled as expiry it is an ordinary failure.
  expectFailure(call("/v1/acct/login", R"({"email":"a@b","password":"p"})"), "token revoked", "", "login 301");
}

TEST_F(AcctOpsTest, ALate301ForAnOldTokenKeepsANewerSignIn) {
  signInAs("old", "old@x");
  // A copy of the pointer lets the handler hold the context by value.
  std::shared_ptr<account::AccountContext> c = ctl;
  backend.setHandler([c](const FakeRequest&) {
    // A new sign-in lands while the request with the old token is on its way.
    c->config->changeConfig([](config::Config& cfg) {
      cfg.APIToken = "new";
      cfg.APIEmail = "new@x";
    });
    return FakeAnswer{200, env(301, "expired")};
  });
  // The caller still hears that its request expired. What must not happen is clearing the
  // configuration without comparing its token with the one the request carried: here "old" was
  // sent and "new" is current.
  expectFailure(call("/v1/acct/me"), account::kMsgExpired, "", "late 301");
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "new");
  EXPECT_EQ(ctl->config->currentConfig().APIEmail, "new@x");
}

TEST_F(AcctOpsTest, SignInWithoutAUsableTokenIsAFailureAndKeepsTheOldState) {
  signInAs("kept", "kept@x");
  // Four unusable tokens: missing, empty, a number, and text with a line break, which would split
  // the Authorization header it is later sent in.
  for (json data : {json::object(), json{{"token", ""}}, json{{"token", 5}}, json{{"token", "a\r\nb"}}}) {
    backend.setHandler([data](const FakeRequest&) { return FakeAnswer{200, env(200, "ok", data)}; });
    json a = call("/v1/acct/login", R"({"email":"a@b","password":"p"})");
    EXPECT_EQ(a["ok"], false) << data.dump();
    // The wording is left open here; the caller just has to get some text.
    EXPECT_FALSE(a["msg"].get<std::string>().empty());
    EXPECT_EQ(ctl->config->currentConfig().APIToken, "kept");
    EXPECT_EQ(ctl->config->currentConfig().APIEmail, "kept@x");
  }
  // A registration whose automatic sign-in gives no token succeeds, signed out.
  signInAs("");
  // The same answer serves both requests: it is enough for the registration, but the login that
  // follows finds no token in it.
  backend.setHandler([](const FakeRequest&) { return FakeAnswer{200, env(200, "ok", json::object())}; });
  EXPECT_EQ(call("/v1/acct/register", R"({"email":"a@b","password":"p"})"),
            account::acctSuccess({{"auto_login", false}}));
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "");
}

TEST_F(AcctOpsTest, FailureTexts) {
  signInAs("tok");
  std::string longMsg;
  // Each character takes three bytes in UTF-8. The expected 198 bytes are 66 whole characters, so
  // the cut must not fall inside one.
  for (int i = 0; i < 150; i++) longMsg += "错";  // 450 bytes
  // The text is compared as a prefix, as the last row shows, which stops at the opening bracket.
  // An answer over the size limit is reported like an unreadable one, and its blanks leave the
  // quoted excerpt empty.
  struct {
    const char* name;
    FakeAnswer answer;
    const char* path;
    std::string msg;
    const char* field;
  } const cases[] = {
      {"backend message with field",
       {200, env(422, "邮箱已注册", json{{"field", "email"}})},
       "register",
       "邮箱已注册",
       "email"},
      {"field not reported by me", {200, env(500, "忙", json{{"field", "x"}})}, "me", "忙", ""},
      {"long backend message is cut", {200, env(400, longMsg)}, "bind_invite", longMsg.substr(0, 198), ""},
      {"html page",
       {502, "<html>bad gateway</html>"},
       "me",
       std::string(account::kMsgUnreachable) + "bad backend response: \"<html>bad gateway</html>\"",
       ""},
      {"oversized answer",
       {200, std::string(account::kAcctMaxAnswer + 10, ' ')},
       "me",
       std::string(account::kMsgUnreachable) + "bad backend response: \"\" (",
       ""},
  };
  for (const auto& c : cases) {
    FakeAnswer a = c.answer;
    backend.setHandler([a](const FakeRequest&) { return a; });
    // One body serves all rows. bind_invite needs the code to get past its own check; the other
    // paths ignore it or pass on to the backend without complaint.
    json got = call(std::string("/v1/acct/") + c.path, R"({"code":"X"})");
    EXPECT_EQ(got["ok"], false) << c.name;
    // The backend's own codes, such as 422 or 500, are not handed on.
    EXPECT_EQ(got["code"], 0) << c.name;
    EXPECT_EQ(got["msg"].get<std::string>().substr(0, c.msg.size()), c.msg) << c.name << ": " << got.dump();
    EXPECT_EQ(got["field"], c.field) << c.name;
    // Whatever the backend sends, the text may exceed the fixed one by at most 300 bytes.
    EXPECT_LE(got["msg"].get<std::string>().size(), std::string(account::kMsgUnreachable).size() + 300) << c.name;
  }
  // None of these failures is an expiry, so the sign-in is still there.
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "tok");

  // Unreachable backend: the transport error follows the fixed text.
  ctl->acctC->setBase("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/api/");
  json got = call("/v1/acct/me");
  // rfind with position 0 tests for a prefix, without searching the rest of the text.
  EXPECT_EQ(got["msg"].get<std::string>().rfind(account::kMsgUnreachable, 0), 0u) << got.dump();
  EXPECT_GT(got["msg"].get<std::string>().size(), std::string(account::kMsgUnreachable).size());
}

TEST_F(AcctOpsTest, EndpointsThatNeverFail) {
  // usdt is switched off and an unknown card is added. The answer follows the first, drops the
  // second, fills the missing methods with 0 and reports balance as 1 although the backend did not
  // mention it.
  backend.setHandler([](const FakeRequest& r) {
    if (r.target == "/api/pay_methods") return FakeAnswer{200, env(200, "ok", json{{"usdt", 0}, {"card", 1}})};
    if (r.target == "/api/auth_config") return FakeAnswer{200, env(200, "ok", json{{"email_verify", true}})};
    return FakeAnswer{200, env(200, "ok")};
  });
  EXPECT_EQ(call("/v1/acct/pay_methods"),
            account::acctSuccess({{"alipay", 0}, {"wechat", 0}, {"usdt", 0}, {"balance", 1}}));
  EXPECT_EQ(call("/v1/acct/auth_config"),
            account::acctSuccess({{"email_verify", true}, {"login_email_verify", false}}));
  EXPECT_FALSE(backend.requests()[0].has("authorization"));

  // Backend down: the defaults, and a sign-out that still happens locally.
  signInAs("tok");
  ctl->acctC->setBase("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/api/");
  // usdt turns to 1 here, while the live answer above had 0: the defaults differ from what a
  // backend without the key would give.
  EXPECT_EQ(call("/v1/acct/pay_methods"),
            account::acctSuccess({{"alipay", 0}, {"wechat", 0}, {"usdt", 1}, {"balance", 1}}));
  EXPECT_EQ(call("/v1/acct/auth_config"),
            account::acctSuccess({{"email_verify", false}, {"login_email_verify", false}}));
  EXPECT_EQ(call("/v1/acct/logout"), account::acctSuccess(nullptr));
  EXPECT_EQ(ctl->config->currentConfig().APIToken, "");

  // Without a token logout sends nothing.
  ctl->acctC->setBase(backend.base());
  // Forgets the requests made earlier in this test, which would otherwise hide whether logout sent
  // one.
  backend.clear();
  EXPECT_EQ(call("/v1/acct/logout"), account::acctSuccess(nullptr));
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AcctOpsTest, DecodedAnswers) {
  signInAs("tok");
  backend.setHandler([](const FakeRequest& r) {
    if (r.target == "/api/user/orders") {
      // One row shows three rules of decoding: a value of the wrong type (pay_type "x") reads as
      // 0, an unknown key is dropped, and missing texts become "".
      return FakeAnswer{200, env(200, "ok", json::array({json{{"order_no", "A1"}, {"pay_type", "x"}, {"extra", 1}}}))};
    }
    if (r.target == "/api/combo") return FakeAnswer{200, env(200, "ok", json::array({json{{"id", 1}}}))};
    if (r.target == "/api/user/checkin") return FakeAnswer{200, env(200, "ok", json{{"expire_time", ""}})};
    return FakeAnswer{200, env(200, "ok")};
  });
  EXPECT_EQ(
      call("/v1/acct/orders"),
      account::acctSuccess(
          {{"orders", json::array({json{
                          {"order_no", "A1"}, {"name", ""}, {"amount", ""}, {"pay_type", 0}, {"pay_time", ""}}})}}));
  // Combos are handed on as the backend sent them, with no keys added or removed, inside an
  // object.
  EXPECT_EQ(call("/v1/acct/combos"), account::acctSuccess({{"combos", json::array({json{{"id", 1}}})}}));
  // Request 0 was orders and request 1 is combos, which carries the token when there is one.
  EXPECT_EQ(backend.requests()[1].header("authorization"), "Bearer tok");
  // An empty expire_time counts as no data, so the answer holds null instead of an object with an
  // empty text.
  EXPECT_EQ(call("/v1/acct/checkin"), account::acctSuccess(nullptr));
}

}  // namespace
}  // namespace varkel::account
