// varkel-client's account pages end to end: the real client pointed at the lab account backend on
// loopback. Registration with a mailed code read through the lab's admin surface (the code only
// counts when the client's cookie jar sends back the cookie of the captcha request), sign-in,
// profile, check-in, password change, ticket, sign-out, a restart that keeps the sign-in without
// writing the token or the address in the clear, a revoked token, and the backend's faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/apibase/api_cache.h"
#include "lib/base/json.h"
#include "tests/core/lab_fixture.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kExpired = "登录已过期，请重新登录";
constexpr const char* kUnreachable = "无法连接账号服务: ";

class Account : public LabTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    labPort = free_port();
    lab = Process::start({bin_path("varkel-lab"), "account", "--listen", local(labPort), "--db", labDir.file("lab.db"),
                          "--kdf-iterations", "1000"});
    ASSERT_TRUE(wait_for_port(labPort)) << lab.output();
    // No broker here: the account pages do not need one, and its address is a closed port.
    brokerPort = 9;
    ASSERT_NO_FATAL_FAILURE(configureClient());
    env["VARKEL_DEFAULT_API_URL"] = "http://" + local(labPort) + "/api";
    ASSERT_NO_FATAL_FAILURE(launchClient());
  }

  json labCall(const std::string& path, const std::string& body = "") {
    std::vector<std::string> args{"http://" + local(labPort) + path};
    if (!body.empty()) args = {"-X", "POST", "-H", "Content-Type: application/json", "-d", body, args[0]};
    auto j = parseJSON(curl(args));
    return j ? *j : json();
  }

  // Creates an account through the lab and signs the client in with it.
  void signIn(const std::string& email, const std::string& password) {
    json seeded = labCall("/lab/seed", json{{"accounts", {{{"email", email}, {"password", password}}}}}.dump());
    ASSERT_EQ(seeded.value("code", 0), 200) << seeded.dump();
    json in = post("/v1/acct/login", json{{"email", email}, {"password", password}}.dump());
    ASSERT_EQ(in.value("ok", false), true) << in.dump();
  }

  // The client's own way out, then a new start on the same folders.
  void restartClient() {
    post("/v1/quit");
    ASSERT_EQ(client.wait(), 0) << client.output();
    ASSERT_NO_FATAL_FAILURE(launchClient());
  }

  bool signedIn() { return get("/v1/acct/me").value("ok", false); }

  // Every regular file under dir whose bytes contain needle.
  static std::vector<std::string> filesHolding(const std::string& dir, const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (bytes.find(needle) != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  TempDir labDir;
  uint16_t labPort = 0;
  Process lab;
};

std::string msgOf(const json& j) { return j.is_object() ? j.value("msg", std::string()) : j.dump(); }

TEST_F(Account, RegisterSignInAndTheAccountPages) {
  const std::string email = "walker@example.org";
  // Registration and sign-in both need the mailed code, so the captcha cookie must come back.
  ASSERT_EQ(labCall("/lab/auth_config", R"({"email_verify":true,"login_email_verify":true})").value("code", 0), 200);

  json cfg = get("/v1/acct/auth_config");
  EXPECT_EQ(cfg["data"], (json{{"email_verify", true}, {"login_email_verify", true}})) << cfg.dump();

  json bad =
      post("/v1/acct/register", json{{"email", email}, {"password", "first-pass"}, {"captcha", "000000"}}.dump());
  EXPECT_EQ(bad.value("ok", true), false) << bad.dump();

  json sent = post("/v1/acct/send_register_captcha", json{{"email", email}}.dump());
  ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
  std::string code = labCall("/lab/captcha?email=walker%40example.org")["data"].value("code", "");
  ASSERT_FALSE(code.empty());
  json reg = post("/v1/acct/register", json{{"email", email}, {"password", "first-pass"}, {"captcha", code}}.dump());
  ASSERT_EQ(reg.value("ok", false), true) << reg.dump();
  // The automatic sign-in after registering goes without the code and is refused here.
  EXPECT_EQ(reg["data"]["auto_login"], false) << reg.dump();
  EXPECT_EQ(msgOf(get("/v1/acct/me")), "未登录");

  ASSERT_EQ(post("/v1/acct/send_login_captcha", json{{"email", email}}.dump()).value("ok", false), true);
  code = labCall("/lab/captcha?email=walker%40example.org")["data"].value("code", "");
  json wrong = post("/v1/acct/login", json{{"email", email}, {"password", "not-it"}, {"captcha", code}}.dump());
  EXPECT_EQ(wrong.value("ok", true), false);
  EXPECT_EQ(wrong.value("field", ""), "password") << wrong.dump();
  // A code serves one attempt.
  ASSERT_EQ(post("/v1/acct/send_login_captcha", json{{"email", email}}.dump()).value("ok", false), true);
  code = labCall("/lab/captcha?email=walker%40example.org")["data"].value("code", "");
  json in = post("/v1/acct/login", json{{"email", email}, {"password", "first-pass"}, {"captcha", code}}.dump());
  ASSERT_EQ(in.value("ok", false), true) << in.dump();
  EXPECT_EQ(in["data"]["user"].value("email", ""), email) << in.dump();

  json me = get("/v1/acct/me");
  ASSERT_EQ(me.value("ok", false), true) << me.dump();
  EXPECT_EQ(me["data"]["user"].value("email", ""), email);
  EXPECT_EQ(me["data"]["user"].value("checked_today", -1), 0);

  json first = post("/v1/acct/checkin");
  EXPECT_EQ(first.value("ok", false), true) << first.dump();
  EXPECT_FALSE(first["data"].value("expire_time", "").empty()) << first.dump();
  json again = post("/v1/acct/checkin");
  EXPECT_EQ(again.value("ok", true), false);
  EXPECT_EQ(msgOf(again), "今日已签到，明天再来");
  EXPECT_EQ(get("/v1/acct/me")["data"]["user"].value("checked_today", -1), 1);

  json ticket =
      post("/v1/acct/ticket", json{{"title", "Slow nights"}, {"content", "Pages load slowly at night."}}.dump());
  EXPECT_EQ(ticket.value("ok", false), true) << ticket.dump();
  json noTitle = post("/v1/acct/ticket", json{{"title", " "}, {"content", "x"}}.dump());
  EXPECT_EQ(noTitle.value("field", ""), "title") << noTitle.dump();

  // A password change ends the sign-in; the new password works, the old one no longer.
  json pw = post("/v1/acct/password", json{{"password", "first-pass"}, {"new_password", "second-pass"}}.dump());
  ASSERT_EQ(pw.value("ok", false), true) << pw.dump();
  EXPECT_EQ(pw["data"]["auto_logout"], true);
  EXPECT_EQ(msgOf(get("/v1/acct/me")), "未登录");
  ASSERT_EQ(labCall("/lab/auth_config", R"({"email_verify":false,"login_email_verify":false})").value("code", 0), 200);
  EXPECT_EQ(post("/v1/acct/login", json{{"email", email}, {"password", "first-pass"}}.dump()).value("ok", true), false);
  ASSERT_EQ(post("/v1/acct/login", json{{"email", email}, {"password", "second-pass"}}.dump()).value("ok", false),
            true);
  EXPECT_TRUE(signedIn());

  json out = post("/v1/acct/logout");
  EXPECT_EQ(out.value("ok", false), true) << out.dump();
  EXPECT_EQ(msgOf(get("/v1/acct/me")), "未登录");
  // The backend ended the session too.
  json sessions = labCall("/lab/sessions?email=walker%40example.org");
  ASSERT_TRUE(sessions["data"].is_array()) << sessions.dump();
  for (const auto& s : sessions["data"]) EXPECT_EQ(s["revoked"], true) << sessions.dump();
}

TEST_F(Account, SignInSurvivesARestartWithNothingInTheClear) {
  const std::string email = "keeper@example.org";
  ASSERT_NO_FATAL_FAILURE(signIn(email, "keep-me-in"));
  json sessions = labCall("/lab/sessions?email=keeper%40example.org");
  ASSERT_EQ(sessions["data"].size(), 1u) << sessions.dump();

  ASSERT_NO_FATAL_FAILURE(restartClient());
  json me = get("/v1/acct/me");
  ASSERT_EQ(me.value("ok", false), true) << me.dump() << client.output();
  EXPECT_EQ(me["data"]["user"].value("email", ""), email);

  // The test never sees the client's token (the lab keeps only its digest). The lab's tokens are
  // 64 hex digits, so every run of exactly that many in any file is tried against the backend: a
  // clear copy of the live token would be accepted.
  // The sign-in lives in the sealed cache file beside the settings.
  EXPECT_GT(std::filesystem::file_size(apibase::apiCachePath(home.path() + "/Varkel")), 0u);
  EXPECT_EQ(filesHolding(home.path(), email), std::vector<std::string>{}) << "the address is stored in the clear";
  for (const auto& path : std::filesystem::recursive_directory_iterator(home.path())) {
    if (!path.is_regular_file()) continue;
    std::ifstream f(path.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t run = 0;
    for (std::size_t i = 0; i <= bytes.size(); i++) {
      bool hex = i < bytes.size() && std::isxdigit(static_cast<unsigned char>(bytes[i]));
      if (hex) {
        run++;
        continue;
      }
      if (run == 64) {
        std::string candidate = bytes.substr(i - 64, 64);
        json probe =
            parseJSON(curl({"-H", "Authorization: Bearer " + candidate, "http://" + local(labPort) + "/api/user/info"}))
                .value_or(json());
        EXPECT_NE(probe.value("code", 0), 200) << "a live token is stored in the clear in " << path.path();
      }
      run = 0;
    }
  }
}

TEST_F(Account, ARevokedTokenEndsTheSignIn) {
  ASSERT_NO_FATAL_FAILURE(signIn("revoked@example.org", "short-lived"));
  ASSERT_TRUE(signedIn());
  json rv = labCall("/lab/revoke", R"({"email":"revoked@example.org"})");
  ASSERT_EQ(rv["data"].value("revoked", 0), 1) << rv.dump();

  json me = get("/v1/acct/me");
  EXPECT_EQ(me.value("ok", true), false);
  EXPECT_EQ(msgOf(me), kExpired);
  // The sign-in is gone: the next call does not reach the backend with the dead token.
  EXPECT_EQ(msgOf(get("/v1/acct/me")), "未登录");
  EXPECT_EQ(msgOf(post("/v1/acct/checkin")), "未登录");

  // And it stays gone after a restart.
  ASSERT_NO_FATAL_FAILURE(restartClient());
  EXPECT_EQ(msgOf(get("/v1/acct/me")), "未登录");
}

TEST_F(Account, BackendFaultsGiveClearErrorsAndTheClientKeepsServing) {
  ASSERT_NO_FATAL_FAILURE(signIn("faults@example.org", "hold-on-tight"));
  struct Case {
    const char* kind;
    int count;
    int delayMs;
    bool ok;             // an HTTP 500 carrying a 200 envelope still counts as success
    const char* prefix;  // the start of the failure text
    const char* holds;   // and a part of it
    const char* path = "/v1/acct/me";
  };
  const Case cases[] = {
      {"delay", 1, 1500, true, "", ""},
      {"delay", 1, 22000, false, kUnreachable, ""},
      {"html", 1, 0, false, kUnreachable, "bad backend response: \"<html><head><title>502 Bad Gateway"},
      {"huge", 1, 0, false, kUnreachable, "bad backend response: \"{\\\"code\\\":200"},
      {"deep", 1, 0, false, kUnreachable, "(nesting deeper than 128 levels)"},
      // An endpoint that hands the backend's data to the page as it came.
      {"deep", 1, 0, false, kUnreachable, "(nesting deeper than 128 levels)", "/v1/acct/order_status?order_no=x"},
      {"status500", 1, 0, true, "", ""},
      // Two drops: an HTTP client may send a request again on a fresh connection when a reused one
      // is closed before any answer.
      {"drop", 2, 0, false, kUnreachable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.delayMs) + " " + c.path);
    json f = labCall("/lab/fault", json{{"kind", c.kind}, {"count", c.count}, {"delay_ms", c.delayMs}}.dump());
    ASSERT_EQ(f.value("code", 0), 200) << f.dump();
    // Longer than the client's own 20-second limit on a backend request.
    json me = parseJSON(curl({"-m", "40", control(c.path)})).value_or(json());
    ASSERT_TRUE(me.is_object()) << me.dump();
    EXPECT_EQ(me.value("ok", !c.ok), c.ok) << me.dump();
    if (!c.ok) {
      std::string msg = msgOf(me);
      EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
      EXPECT_NE(msg.find(c.holds), std::string::npos) << msg;
      EXPECT_LE(msg.size(), std::string(kUnreachable).size() + 400) << "too much of the answer echoed";
    }
    // A fault is no sign-out, and once the faults are used up requests are served as usual.
    json after;
    for (int i = 0; i < c.count; i++) {
      after = get("/v1/acct/me");
      if (after.value("ok", false)) break;
    }
    EXPECT_EQ(after.value("ok", false), true) << after.dump();
    EXPECT_EQ(after["data"]["user"].value("email", ""), "faults@example.org");
  }
}

}  // namespace
