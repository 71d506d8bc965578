// The lab account backend through real HTTP: a varkel-lab account process on loopback per test,
// driven with libcurl like the client drives it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/http_client.h"
#include "lib/base/json.h"
#include "tests/support/support.h"
#include "tools/lab/account.h"
#include "tools/lab/account_lambda.h"

namespace varkel {
namespace {

using testing::BlockingHttpClient;
using testing::free_port;
using testing::Process;
using testing::TempDir;
using testing::wait_for_port;

// The 80 hexadecimal digits make 40 bytes. The backend gets this text as --node-secret and
// open_sealed() derives its key from the same constant, so both sides agree.
const std::string kSecretHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
// Passed to the backend at start and used again in the path that invoke() signs and calls.
const std::string kFunction = "lab-line";
// Base32 of "AKIALABEXAMPLE" and of "labSecret/K7MDENG+bPxRfiCYEXAMPLEKEY".
const std::string kKeyText = "IFFUSQKMIFBEKWCBJVIEYRI:NRQWEU3FMNZGK5BPJM3U2RCFJZDSWYSQPBJGM2KDLFCVQQKNKBGEKS2FLE";
// The id and secret are the decoded halves of kKeyText. The backend is given the encoded text
// while invoke() signs with these, so the three constants have to change together.
const std::string kKeyId = "AKIALABEXAMPLE";
const std::string kKeySecret = "labSecret/K7MDENG+bPxRfiCYEXAMPLEKEY";
// The plain value seeded into the nodes, and what open_sealed() has to give back.
const std::string kNodeUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Returns the 32 raw bytes, usable directly as an AES-256 key. Signing code passes them through
// hex() where text is required.
std::string raw_sha256(const std::string& s) {
  unsigned char out[32];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex(const std::string& raw) {
  return hexEncode(ByteSpan(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

// The raw result can serve as the key of a further call, which is how invoke() chains its four
// derivation steps.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Opens a sealed node credential the way the client does: Base64 of nonce | ciphertext | tag,
// AES-256-GCM under SHA-256(secret | token). nullopt when it does not open.
std::optional<std::string> open_sealed(const std::string& b64, const std::string& token) {
  // Four Base64 characters give at most three bytes, so a buffer as long as the input is more than
  // enough.
  std::string raw(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for, so they are taken off here. A
  // 36-character UUID seals to 12 + 36 + 16 = 64 bytes, or 88 characters ending in "==". The
  // decoder reports 66, and 66 - 2 gives 64 again.
  std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  raw.resize(static_cast<std::size_t>(n) - pad);
  // The nonce takes 12 bytes and the tag 16. Anything shorter would make the unsigned subtraction
  // for the output size wrap around.
  if (raw.size() < 28) return std::nullopt;
  auto secret = hexDecode(kSecretHex);
  // The token is part of the key material, so a credential sealed for one token fails the tag
  // check under another.
  std::string key = raw_sha256(std::string(secret->begin(), secret->end()) + token);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(raw.size() - 28, '\0');
  int len = 0;
  int fin = 0;
  // The cipher is chosen first, then key and nonce are set, the nonce being the first 12 bytes of
  // raw. The tag has to be in place before the final step, because that step compares it. The
  // chain stops at the first call that fails.
  bool good =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(raw.data())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(raw.data()) + 12, static_cast<int>(out.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, raw.data() + raw.size() - 16) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  // Freed before the outcome is looked at, so both ways out release the context.
  EVP_CIPHER_CTX_free(ctx);
  // The output buffer is already filled when the tag is checked, so its content must not be
  // returned unless that check passed.
  if (!good) return std::nullopt;
  return out;
}

// One answer in two layers: status belongs to HTTP, while code, msg and data come from the JSON
// body. They can disagree, as with the status500 fault, where status is 500 and code is 200.
// Without an answer the numbers stay 0, and a body that is not a JSON object leaves code at 0.
struct Envelope {
  long status = 0;
  int code = 0;
  std::string msg;
  json data;
  // The unparsed text, kept for failure messages and for bodies that are not JSON.
  std::string body;
};

// Holds one backend process together with its ports and directory. Since proc is declared last it
// is destroyed first, while the directory object still exists.
struct Lab {
  TempDir dir;
  uint16_t port = 0;
  uint16_t also_port = 0;
  uint16_t lambda_port = 0;
  Process proc;

  // Each start picks new ports, so addresses have to be built from the members after a restart and
  // not kept from before it. Extra arguments go after the standard ones. A failed ASSERT in here
  // returns from start() and does not by itself leave a test body that called it.
  void start(std::vector<std::string> extra = {}) {
    port = free_port();
    also_port = free_port();
    lambda_port = free_port();
    std::vector<std::string> argv = {testing::bin_path("varkel-lab"),
                                     "account",
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--also-listen",
                                     "127.0.0.1:" + std::to_string(also_port),
                                     "--lambda-listen",
                                     "127.0.0.1:" + std::to_string(lambda_port),
                                     "--lambda-function",
                                     kFunction,
                                     "--lambda-key",
                                     kKeyText,
                                     "--node-secret",
                                     kSecretHex,
                                     "--kdf-iterations",
                                     "1000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = Process::start(argv);
    // The process needs a moment before it listens, and tests send requests as soon as start()
    // returns. The output is printed on failure because it may hold the reason.
    ASSERT_TRUE(wait_for_port(port)) << proc.output();
    ASSERT_TRUE(wait_for_port(lambda_port)) << proc.output();
  }

  // Ends in a slash, so the paths given to api() start without one. The /lab/ paths lie outside
  // /api/ and are built in admin().
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/"; }
};

// With the proxy set to kNone, requests go straight to loopback whatever proxy the environment
// names. Cookies are kept only on request, which the captcha test relies on.
HttpClientOptions client_options(std::chrono::milliseconds timeout, bool jar = false) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.cookieJar = jar;
  o.proxy = HttpClientOptions::Proxy::kNone;
  return o;
}

// One client shared by the tests of this program, created on first use. It has no cookie jar, so
// nothing carries over from one test to the next, and it can play the caller without a cookie.
BlockingHttpClient& plain_client() {
  static BlockingHttpClient c(client_options(std::chrono::seconds(20)));
  return c;
}

// An empty token sends no Authorization header, and a null body sends no body at all rather than
// the text "null".
Envelope call(BlockingHttpClient& client, const std::string& url, const std::string& method,
              const std::string& token = "", const json& body = nullptr) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.is_null()) req.body = body.dump();
  auto res = client.request(req);
  Envelope e;
  // A transport error marks the test as failed but still returns an envelope with zeros, so the
  // caller's own checks go on. Tests that expect such an error use the HTTP client directly.
  if (!res.ok()) {
    ADD_FAILURE() << method << " " << url << ": " << res.error().text();
    return e;
  }
  e.status = res->status;
  e.body = res->body;
  auto j = parseJSON(res->body);
  if (j && j->is_object()) {
    e.code = j->value("code", 0);
    e.msg = j->value("msg", "");
    // A missing data field becomes JSON null, the same value as an explicit null.
    e.data = j->contains("data") ? (*j)["data"] : json();
  }
  return e;
}

class LabAccount : public ::testing::Test {
 protected:
  // Each test gets a process of its own, so accounts, orders and faults seeded in one test are
  // unknown to the others.
  void SetUp() override { lab.start(); }

  Envelope api(const std::string& method, const std::string& path, const std::string& token = "",
               const json& body = nullptr, BlockingHttpClient& client = plain_client()) {
    return call(client, lab.base() + path, method, token, body);
  }
  // For setup and inspection through the /lab/ paths, which are called without a token. It expects
  // code 200, so a test that wants a refusal from these paths uses call() instead.
  json admin(const std::string& path, const json& body = nullptr, const std::string& method = "POST") {
    Envelope e = call(plain_client(), "http://127.0.0.1:" + std::to_string(lab.port) + path, method, "", body);
    EXPECT_EQ(e.code, 200) << path << ": " << e.body;
    return e.data;
  }
  // Sends no captcha, so it works while login verification is off. A login also ends the account's
  // earlier token, which matters when a test holds on to one.
  std::string login(const std::string& email, const std::string& password) {
    Envelope e = api("POST", "login", "", json{{"email", email}, {"password", password}, {"platform", "windows"}});
    EXPECT_EQ(e.code, 200) << e.body;
    return e.data.value("token", "");
  }
  // The extra fields, such as balance or time_days, are merged with the address and a fixed
  // password, which is the "secret-pw" the tests later sign in with.
  void seed_account(const std::string& email, json extra = json::object()) {
    extra["email"] = email;
    extra["password"] = "secret-pw";
    admin("/lab/seed", json{{"accounts", json::array({extra})}});
  }

  Lab lab;
};

// Needs no running backend, so it is a plain TEST that launches the program itself. The three
// listening options are tried with wildcard addresses, followed by a missing port and unusable
// values for secret, iterations and key.
TEST(LabAccountStart, RefusesNonLoopbackAddresses) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--listen", "0.0.0.0:0"}, "not a loopback address"},
      {{"--listen", "[::]:0"}, "not a loopback address"},
      {{"--listen", "127.0.0.1:0", "--also-listen", "0.0.0.0:0"}, "not a loopback address"},
      {{"--listen", "127.0.0.1:0", "--lambda-listen", "[::]:0"}, "not a loopback address"},
      {{"--listen", "127.0.0.1"}, "HOST:PORT"},
      {{"--listen", "127.0.0.1:0", "--node-secret", "abcd"}, "80 hexadecimal digits"},
      {{"--listen", "127.0.0.1:0", "--kdf-iterations", "10"}, "--kdf-iterations"},
      {{"--listen", "127.0.0.1:0", "--lambda-listen", "127.0.0.1:0", "--lambda-key", "nocolon"},
       "invalid obfs_key format"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testing::bin_path("varkel-lab"), "account"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p = Process::start(argv);
    // The program has to end by itself with status 2. Waiting first also means the output is
    // complete when it is searched. The second argument names the failing row.
    EXPECT_EQ(p.wait(), 2) << c.args[1];
    EXPECT_NE(p.output().find(c.want), std::string::npos) << p.output();
  }
}

TEST_F(LabAccount, RegisterAndLoginNeedTheCaptchaWithItsCookie) {
  admin("/lab/auth_config", json{{"email_verify", true}, {"login_email_verify", true}});
  EXPECT_EQ(api("GET", "auth_config").data, (json{{"email_verify", true}, {"login_email_verify", true}}));

  // This client keeps cookies, so the one set when a code is sent goes back with the registration.
  // plain_client() sends the same code without it and is refused.
  BlockingHttpClient jar(client_options(std::chrono::seconds(20), true));
  const std::string email = "new@example.test";
  Envelope sent = api("POST", "send_register_captcha", "", json{{"email", email}}, jar);
  ASSERT_EQ(sent.code, 200) << sent.body;
  EXPECT_EQ(sent.data, (json{{"sent", true}}));
  // The code is fetched through the lab's own interface, in place of reading a mail.
  std::string code = admin("/lab/captcha?email=" + email, nullptr, "GET").value("code", "");
  ASSERT_EQ(code.size(), 6u);
  // The wrong code must differ from the real one whatever that is: for a real code of 000000 it
  // becomes 000001, otherwise it is 000000.
  std::string wrong = code == "000000" ? "000001" : "000000";

  json reg = {{"email", email}, {"password", "secret-pw"}, {"dist_code", "official"}};
  // The rows build on each other and must keep this order. The first three are refused without
  // using up the code, the fourth registers the account with it, and the fifth then fails because
  // the address is taken.
  struct Case {
    const char* what;
    BlockingHttpClient* client;
    std::string captcha;
    int code;
    std::string msg;
  } cases[] = {
      {"right code, no cookie", &plain_client(), code, 400, "验证码已失效，请重新获取"},
      {"no code", &jar, "", 400, "请输入验证码"},
      {"wrong code", &jar, wrong, 400, "验证码错误"},
      {"right code with cookie", &jar, code, 200, "ok"},
      {"code used once", &jar, code, 400, "该邮箱已注册"},
  };
  for (const auto& c : cases) {
    json body = reg;
    body["captcha"] = c.captcha;
    Envelope e = api("POST", "register", "", body, *c.client);
    EXPECT_EQ(e.code, c.code) << c.what << ": " << e.body;
    EXPECT_EQ(e.msg, c.msg) << c.what;
    // Refusals over the captcha name the field at fault. The last row fails for another reason and
    // is left out.
    if (c.code != 200 && c.msg != "该邮箱已注册") { EXPECT_EQ(e.data, (json{{"field", "captcha"}})) << c.what; }
  }

  // Sign-in with verification on: the login code and its cookie.
  json login_body = {{"email", email}, {"password", "secret-pw"}, {"platform", "windows"}};
  // The registration code does not carry over: signing in asks for a code of its own, with its own
  // send request.
  Envelope no_code = api("POST", "login", "", login_body, jar);
  EXPECT_EQ(no_code.msg, "请输入验证码");
  ASSERT_EQ(api("POST", "send_login_captcha", "", json{{"email", email}}, jar).code, 200);
  login_body["captcha"] = admin("/lab/captcha?email=" + email, nullptr, "GET").value("code", "");
  Envelope in = api("POST", "login", "", login_body, jar);
  ASSERT_EQ(in.code, 200) << in.body;
  std::string token = in.data.value("token", "");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(api("GET", "user/info", token).data.value("email", ""), email);

  // Unknown addresses get no codes; a reset needs the code even with verification off.
  EXPECT_EQ(api("POST", "send_login_captcha", "", json{{"email", "nobody@example.test"}}, jar).data,
            (json{{"field", "email"}}));
  // Turning verification off also allows the login() helper at the end of this test, which sends
  // no code.
  admin("/lab/auth_config", json{{"email_verify", false}, {"login_email_verify", false}});
  Envelope reset = api("POST", "reset", "", json{{"email", email}, {"password", "another-pw"}}, jar);
  EXPECT_EQ(reset.msg, "请输入验证码");
  ASSERT_EQ(api("POST", "send_reset_captcha", "", json{{"email", email}}, jar).code, 200);
  std::string reset_code = admin("/lab/captcha?email=" + email, nullptr, "GET").value("code", "");
  reset = api("POST", "reset", "", json{{"email", email}, {"captcha", reset_code}, {"password", "another-pw"}}, jar);
  ASSERT_EQ(reset.code, 200) << reset.body;
  // 301 is the code in the JSON envelope for a sign-in that no longer holds, not an HTTP redirect.
  EXPECT_EQ(api("GET", "user/info", token).code, 301) << "a reset ends every sign-in";
  EXPECT_FALSE(login(email, "another-pw").empty());
}

// An account has one valid token at a time. The test follows four sign-ins and ends tokens in
// three ways: by a newer sign-in, by revoking and by logging out.
TEST_F(LabAccount, NewSignInRevokesTheOlderToken) {
  seed_account("a@example.test");
  std::string first = login("a@example.test", "secret-pw");
  ASSERT_EQ(api("GET", "user/info", first).code, 200);
  std::string second = login("a@example.test", "secret-pw");
  ASSERT_NE(first, second);
  Envelope old = api("GET", "user/info", first);
  EXPECT_EQ(old.code, 301);
  EXPECT_EQ(old.msg, "登录已过期，请重新登录");
  EXPECT_EQ(api("GET", "user/info", second).code, 200);

  // A wrong password and an unknown address get the same message and field, so the answer does not
  // tell whether an account exists. An empty password is refused with another message and no data.
  struct Case {
    const char* what;
    json body;
    std::string msg;
    json data;
  } bad[] = {
      {"wrong password",
       {{"email", "a@example.test"}, {"password", "nope"}},
       "邮箱或密码错误",
       {{"field", "password"}}},
      {"unknown account",
       {{"email", "x@example.test"}, {"password", "secret-pw"}},
       "邮箱或密码错误",
       {{"field", "password"}}},
      {"empty password", {{"email", "a@example.test"}, {"password", ""}}, "邮箱或密码不能为空", nullptr},
  };
  for (const auto& c : bad) {
    Envelope e = api("POST", "login", "", c.body);
    EXPECT_NE(e.code, 200) << c.what;
    EXPECT_EQ(e.msg, c.msg) << c.what;
    EXPECT_EQ(e.data, c.data) << c.what;
  }
  EXPECT_EQ(api("GET", "user/info", second).code, 200) << "failed sign-ins revoke nothing";

  // Revoked through /lab/, and signed out.
  std::string third = login("a@example.test", "secret-pw");
  // The answer counts the tokens that were revoked.
  EXPECT_EQ(admin("/lab/revoke", json{{"token", third}}).value("revoked", 0), 1);
  EXPECT_EQ(api("GET", "user/info", third).code, 301);
  std::string fourth = login("a@example.test", "secret-pw");
  EXPECT_EQ(api("GET", "logout", fourth).code, 200);
  EXPECT_EQ(api("GET", "user/info", fourth).code, 301);
  // An empty token means the header is left out altogether, and that gives the same code as a dead
  // token.
  EXPECT_EQ(api("GET", "user/info", "").code, 301);
}

TEST_F(LabAccount, PasswordsAreStoredAsSaltedHashesAndSurviveARestart) {
  // The fixture has already started a backend without --db, so it is stopped and replaced by one
  // that keeps its data in a file this test can read.
  lab.proc.stop();
  std::string db = lab.dir.file("account.db");
  lab.start({"--db", db});
  ASSERT_EQ(api("POST", "register", "", json{{"email", "p@example.test"}, {"password", "Plain-Text-Password-1"}}).code,
            200);
  std::string token = login("p@example.test", "Plain-Text-Password-1");
  // The failed attempt must leave the token valid, since the next request changes the password
  // with it.
  Envelope pw = api("POST", "user/password", token, json{{"password", "wrong"}, {"new_password", "Second-Password-2"}});
  EXPECT_EQ(pw.msg, "原密码错误");
  EXPECT_EQ(pw.data, (json{{"field", "password"}}));
  pw = api("POST", "user/password", token,
           json{{"password", "Plain-Text-Password-1"}, {"new_password", "Second-Password-2"}});
  ASSERT_EQ(pw.code, 200) << pw.body;
  EXPECT_EQ(api("GET", "user/info", token).code, 301) << "a password change ends the sign-in";
  // The file is read after the process has ended with status 0, so the search below does not race
  // with a backend that is still writing.
  ASSERT_EQ(lab.proc.stop(), 0);

  // The raw bytes are searched instead of querying the database, which catches a password or token
  // in any table or leftover page of the file.
  std::string bytes = testing::read_file_text(db);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("Plain-Text-Password-1"), std::string::npos);
  EXPECT_EQ(bytes.find("Second-Password-2"), std::string::npos);
  EXPECT_EQ(bytes.find(token), std::string::npos) << "sessions are kept as digests";
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The mask keeps the permission bits, and 0600 means that the owner alone can read and write the
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new process on the same file has to know the changed password and refuse the old one, which
  // shows that the change was stored and not just held in memory.
  lab.start({"--db", db});
  EXPECT_FALSE(login("p@example.test", "Second-Password-2").empty());
  EXPECT_EQ(api("POST", "login", "", json{{"email", "p@example.test"}, {"password", "Plain-Text-Password-1"}}).code,
            400);
}

TEST_F(LabAccount, CheckInOncePerDay) {
  seed_account("c@example.test");
  std::string token = login("c@example.test", "secret-pw");
  // The fallback -1 is neither 0 nor 1, so a missing field fails the check instead of passing as
  // "no time".
  EXPECT_EQ(api("GET", "user/info", token).data.value("has_time", -1), 0);
  Envelope first = api("POST", "user/checkin", token);
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(first.data.value("expire_time", "").size(), 19u) << first.body;
  // Sent with the same token right after the first, so it falls under the once-a-day rule.
  Envelope second = api("POST", "user/checkin", token);
  EXPECT_EQ(second.code, 400);
  EXPECT_EQ(second.msg, "今日已签到，明天再来");
  json me = api("GET", "user/info", token).data;
  EXPECT_EQ(me.value("checked_today", -1), 1);
  EXPECT_EQ(me.value("has_time", -1), 1);
  EXPECT_EQ(me.value("expire_time", ""), first.data.value("expire_time", "")) << "the refused check-in adds nothing";
  // Checking in changes state and is offered for POST; a GET on the same path is turned away with
  // 405.
  EXPECT_EQ(api("GET", "user/checkin", token).code, 405);
}

// The account holds 20.00 and the plan costs 20.00. Orders paid by usdt leave that balance alone,
// so it is still there for the purchase at the end.
TEST_F(LabAccount, OrdersArePaidOrExpireAndBalanceBuysExactly) {
  seed_account("o@example.test", json{{"balance", "20.00"}});
  admin("/lab/seed",
        json{{"combos", json::array({json{{"id", 7}, {"name", "月付"}, {"price", "20.00"}, {"day", 30}}})}});
  std::string token = login("o@example.test", "secret-pw");
  EXPECT_EQ(api("GET", "combo").data[0].value("price", ""), "20.00");
  // The methods marked 0 are not offered, which is why the alipay order further down is refused.
  EXPECT_EQ(api("GET", "pay_methods").data, (json{{"alipay", 0}, {"wechat", 0}, {"usdt", 1}, {"balance", 1}}));

  // Each call opens a new order for the same plan, so paying or expiring one leaves the others as
  // they are.
  auto create = [&] {
    Envelope e = api("POST", "user/create_order", token, json{{"combo_id", 7}, {"method", "usdt"}});
    EXPECT_EQ(e.code, 200) << e.body;
    return e.data;
  };
  auto status = [&](const std::string& no) {
    return api("GET", "user/order_status?order_no=" + no, token).data.value("status", "");
  };
  json paid = create();
  std::string paid_no = paid.value("order_no", "");
  // The payment page lives on the backend's main listener, outside /api/, with the order number as
  // the last part of its path.
  EXPECT_EQ(paid.value("payment_url", ""), "http://127.0.0.1:" + std::to_string(lab.port) + "/pay/" + paid_no);
  EXPECT_EQ(status(paid_no), "pending");
  admin("/lab/order", json{{"order_no", paid_no}, {"status", "paid"}});
  EXPECT_EQ(status(paid_no), "paid");
  EXPECT_EQ(api("GET", "user/info", token).data.value("is_vip", 0), 1);
  // Goes through call() because a refusal is expected here, and admin() would count that as a
  // failure.
  Envelope again = call(plain_client(), "http://127.0.0.1:" + std::to_string(lab.port) + "/lab/order", "POST", "",
                        json{{"order_no", paid_no}, {"status", "expired"}});
  EXPECT_NE(again.code, 200) << "a settled order stays settled";

  std::string expired_no = create().value("order_no", "");
  admin("/lab/order", json{{"order_no", expired_no}, {"status", "expired"}});
  EXPECT_EQ(status(expired_no), "expired");

  // The payment page marks its order paid.
  json page_order = create();
  // The page is used as a browser would use it: a POST without token or JSON, answered with a page
  // in which the test looks for "paid".
  HttpRequest confirm;
  confirm.method = "POST";
  confirm.url = page_order.value("payment_url", "") + "/confirm";
  auto res = plain_client().request(confirm);
  ASSERT_TRUE(res.ok());
  EXPECT_NE(res->body.find("paid"), std::string::npos) << res->body;
  EXPECT_EQ(status(page_order.value("order_no", "")), "paid");

  // The type of combo_id matters: the text "7" is refused although the number 7 names an existing
  // plan.
  struct Case {
    const char* what;
    json body;
    std::string msg;
  } bad[] = {
      {"combo as text", {{"combo_id", "7"}}, "请选择套餐"},
      {"unknown combo", {{"combo_id", 99}}, "套餐不存在"},
      {"method not offered", {{"combo_id", 7}, {"method", "alipay"}}, "不支持的支付方式"},
  };
  for (const auto& c : bad) EXPECT_EQ(api("POST", "user/create_order", token, c.body).msg, c.msg) << c.what;
  EXPECT_EQ(api("GET", "user/order_status?order_no=nope", token).msg, "订单不存在");

  // Exactly enough balance buys the plan; then nothing is left.
  Envelope buy = api("POST", "user/buy_balance", token, json{{"combo_id", 7}});
  ASSERT_EQ(buy.code, 200) << buy.body;
  // 20.00 - 20.00 leaves 0.00, so a price equal to the balance is affordable and the same purchase
  // a second time is not.
  EXPECT_EQ(buy.data.value("balance", ""), "0.00");
  EXPECT_EQ(api("POST", "user/buy_balance", token, json{{"combo_id", 7}}).msg, "余额不足");
  json orders = api("GET", "user/orders", token).data;
  // Three orders came from create() and one from the balance purchase. The refused attempts left
  // none behind.
  ASSERT_EQ(orders.size(), 4u);
  EXPECT_EQ(orders[0].value("pay_type", 0), 4);
  EXPECT_NE(orders[0].value("pay_time", ""), "");
  json log = api("GET", "user/balance_log", token).data;
  // One entry for the purchase that went through; neither the seeded amount nor the refused second
  // purchase is logged.
  ASSERT_EQ(log.value("total", 0), 1);
  EXPECT_EQ(log["list"][0].value("change", ""), "-20.00");
}

TEST_F(LabAccount, EachInjectedFaultHitsTheNextAnswersOnly) {
  seed_account("f@example.test");
  std::string token = login("f@example.test", "secret-pw");
  // The limit of 400 ms lies well below the 2000 ms delay set for the faults, so a delayed answer
  // shows up as a time-out.
  BlockingHttpClient quick(client_options(std::chrono::milliseconds(400)));
  // count is sent to the backend and is also the number of requests made, so the fault should be
  // used up exactly when the loop over it ends.
  struct Case {
    std::string kind;
    int count;
    // An ASSERT in one of these functions leaves just that function, so the loop still goes on to
    // its remaining requests and checks.
    std::function<void(const Result<HttpResponse>&)> check;
  } cases[] = {
      {"delay", 1,
       [](const Result<HttpResponse>& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_TRUE(r.error().timeout()) << r.error().text();
       }},
      {"html", 2,
       [](const Result<HttpResponse>& r) {
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(r->status, 502);
         EXPECT_TRUE(r->body.starts_with("<html>")) << r->body;
       }},
      {"huge", 1,
       [](const Result<HttpResponse>& r) {
         ASSERT_TRUE(r.ok());
         // The body passes 1 MiB, that is 1048576 bytes. It parses as a whole but not when cut at
         // that point, so a reader that truncates there ends up with broken JSON.
         EXPECT_GT(r->body.size(), std::size_t{1} << 20);
         auto j = parseJSON(r->body);
         ASSERT_TRUE(j.has_value()) << "the whole body is an envelope";
         EXPECT_FALSE(parseJSON(std::string_view(r->body).substr(0, 1 << 20)).has_value()) << "its first MiB is not";
       }},
      {"status500", 1,
       [](const Result<HttpResponse>& r) {
         ASSERT_TRUE(r.ok());
         // The HTTP status says 500 while the body is the regular answer with code 200. A client
         // that looks at just one of the two will come to a different conclusion.
         EXPECT_EQ(r->status, 500);
         auto j = parseJSON(r->body);
         ASSERT_TRUE(j.has_value()) << r->body;
         EXPECT_EQ((*j)["code"], 200);
         EXPECT_EQ((*j)["data"]["email"], "f@example.test");
       }},
      {"drop", 1,
       [](const Result<HttpResponse>& r) {
         ASSERT_FALSE(r.ok());
         // A dropped connection has to be reported as a failure of its own kind and not as a
         // time-out, unlike the delay case.
         EXPECT_FALSE(r.error().timeout()) << r.error().text();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    admin("/lab/fault", json{{"kind", c.kind}, {"count", c.count}, {"delay_ms", 2000}});
    HttpRequest req;
    req.url = lab.base() + "user/info";
    // A fresh connection per request: on a reused one, curl answers a dropped connection by
    // quietly retrying, which would consume the fault.
    req.headers = {{"Authorization", "Bearer " + token}, {"Connection", "close"}};
    for (int i = 0; i < c.count; i++) c.check(quick.request(req));
    // The admin surface is never hit, and the answer after the last faulty one is normal again.
    EXPECT_EQ(admin("/lab/presence", nullptr, "GET").value("live", json()).size(), 0u);
    // The same path and token as the faulty requests, so a normal answer here shows that nothing
    // of the fault is left before the next row starts.
    Envelope after = call(plain_client(), lab.base() + "user/info", "GET", token);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.code, 200) << after.body;
  }
  // Sent through call(), since an unknown kind has to be refused.
  Envelope unknown = call(plain_client(), "http://127.0.0.1:" + std::to_string(lab.port) + "/lab/fault", "POST", "",
                          json{{"kind", "explode"}});
  EXPECT_NE(unknown.code, 200);
}

TEST_F(LabAccount, NodesCarryCredentialsSealedForTheToken) {
  // Restarted with a presence lifetime of 3 seconds so that the expiry at the end can be waited
  // for.
  lab.proc.stop();
  lab.start({"--presence-ttl", "3"});
  // This account has 30 days of time and the other one none, which separates the "time" lock from
  // the "vip" lock.
  seed_account("n@example.test", json{{"time_days", 30}});
  seed_account("expired@example.test");
  // Three nodes for three outcomes: a plain one, one reserved for VIP accounts, and a dynamic one
  // that becomes ready at its second status poll.
  json nodes = json::array({
      json{{"id", 11}, {"name", "香港 1"}, {"server", "127.0.0.1"}, {"server_port", 10086}, {"uuid", kNodeUUID}},
      json{{"id", 12},
           {"name", "香港 VIP"},
           {"server", "127.0.0.1"},
           {"server_port", 10087},
           {"uuid", kNodeUUID},
           {"is_vip", 1}},
      json{{"id", 13},
           {"name", "动态"},
           {"server", "127.0.0.1"},
           {"server_port", 10088},
           {"uuid", kNodeUUID},
           {"dynamic", 1},
           {"ready_after", 2}},
  });
  admin("/lab/seed", json{{"countries", json::array({json{{"id", 1},
                                                          {"name", "香港"},
                                                          {"name_en", "Hong Kong"},
                                                          {"code", "HK"},
                                                          {"weight", 5},
                                                          {"nodes", nodes}}})}});
  std::string token = login("n@example.test", "secret-pw");
  Envelope list = api("GET", "node?platform=windows", token);
  ASSERT_EQ(list.code, 200) << list.body;
  // The nodes arrive grouped by country, and one country was seeded.
  ASSERT_EQ(list.data.size(), 1u);
  EXPECT_EQ(list.data[0].value("code", ""), "HK");
  json got = list.data[0]["nodes"];
  ASSERT_EQ(got.size(), 3u);

  std::string sealed = got[0].value("uuid", "");
  // The listed uuid is the sealed form. It opens with the token that asked for the list and with
  // no other token tried here.
  EXPECT_EQ(open_sealed(sealed, token), kNodeUUID);
  EXPECT_EQ(open_sealed(sealed, "another-token"), std::nullopt);
  EXPECT_NE(api("GET", "node?platform=windows", token).data[0]["nodes"][0].value("uuid", ""), sealed)
      << "a fresh nonce per answer";

  // Being available and carrying a credential are separate things: the dynamic node is available,
  // yet has no uuid until a connect request has finished.
  struct Row {
    std::size_t index;
    int available;
    std::string lock;
    bool has_uuid;
  } rows[] = {{0, 1, "", true}, {1, 0, "vip", false}, {2, 1, "", false}};
  for (const auto& r : rows) {
    EXPECT_EQ(got[r.index].value("available", -1), r.available) << r.index;
    // The fallback "?" cannot be mistaken for the empty string that means no lock, so a missing
    // field fails the check.
    EXPECT_EQ(got[r.index].value("lock", "?"), r.lock) << r.index;
    EXPECT_EQ(got[r.index].value("uuid", "").empty(), !r.has_uuid) << r.index;
    EXPECT_EQ(got[r.index].value("server", ""), "127.0.0.1");
  }
  // The same plain node as seen by an account without time: it is locked, and the credential is
  // withheld instead of being sent along with the lock.
  json locked = api("GET", "node?platform=windows", login("expired@example.test", "secret-pw")).data[0]["nodes"][0];
  EXPECT_EQ(locked.value("lock", ""), "time");
  EXPECT_EQ(locked.value("uuid", "x"), "");

  // A dynamic node is ready after its number of polls.
  Envelope start = api("POST", "nodes/connect", token,
                       json{{"product_id", 13}, {"device_id", "d1"}, {"device_name", "pc"}, {"platform", "windows"}});
  ASSERT_EQ(start.code, 200) << start.body;
  EXPECT_EQ(start.data.value("status", ""), "pending");
  std::string rid = start.data.value("request_id", "");
  ASSERT_FALSE(rid.empty());
  // The status request needs both the product and the id handed out by the connect call.
  std::string poll = "nodes/connect/status?product_id=13&request_id=" + rid;
  // With ready_after 2 the connect call and the first poll report pending, and the second poll
  // brings the node.
  EXPECT_EQ(api("GET", poll, token).data.value("status", ""), "pending");
  Envelope ready = api("GET", poll, token);
  ASSERT_EQ(ready.data.value("status", ""), "success") << ready.body;
  // The node delivered by polling is sealed for the token in the same way as the listed ones.
  EXPECT_EQ(open_sealed(ready.data["node"].value("uuid", ""), token), kNodeUUID);
  EXPECT_EQ(api("GET", "nodes/connect/status?product_id=13&request_id=unknown", token).code, 404);
  // Node 11 is not dynamic, so its connect call succeeds at once without a poll.
  Envelope at_once = api("POST", "nodes/connect", token, json{{"product_id", 11}});
  EXPECT_EQ(at_once.data.value("status", ""), "success");

  // Presence: heartbeat, leave, and expiry of a silent record.
  ASSERT_EQ(api("POST", "node/heartbeat", token, json{{"node_id", 11}}).code, 200);
  // Node 12 is locked for this account, yet its heartbeat is accepted; the lock affects the
  // credential and not the presence record.
  ASSERT_EQ(api("POST", "node/heartbeat", token, json{{"node_id", 12}}).code, 200);
  ASSERT_EQ(api("POST", "node/leave", token, json{{"node_id", 12}}).code, 200);
  json p = admin("/lab/presence", nullptr, "GET");
  ASSERT_EQ(p["live"].size(), 1u) << p.dump();
  EXPECT_EQ(p["live"][0].value("node_id", 0), 11);
  // Two heartbeats and one leave make three events, in the order they happened. The live list
  // holds just node 11, as node 12 has left.
  ASSERT_EQ(p["events"].size(), 3u);
  EXPECT_EQ(p["events"][2].value("kind", ""), "leave");
  EXPECT_EQ(api("POST", "node/heartbeat", token, json{{"node_id", 99}}).code, 404);
  // No more heartbeats are sent, so node 11 should vanish after 3 seconds. The 8 seconds are an
  // upper bound, and the wait ends as soon as the list is empty.
  EXPECT_TRUE(testing::wait_until([&] { return admin("/lab/presence", nullptr, "GET")["live"].empty(); },
                                  std::chrono::seconds(8)))
      << "the record expires after the presence time-to-live";
}

TEST_F(LabAccount, AccountPagesRoundTrip) {
  seed_account("r@example.test", json{{"balance", "50.00"}});
  seed_account("inviter@example.test");
  admin("/lab/seed", json{{"articles", json::array({json{{"title", "使用说明"}, {"content", "正文"}}})}});
  std::string token = login("r@example.test", "secret-pw");

  std::string inviter_code =
      api("GET", "user/invite", login("inviter@example.test", "secret-pw")).data.value("code", "");
  ASSERT_FALSE(inviter_code.empty());
  std::string own_code = api("GET", "user/invite", token).data.value("code", "");
  // The steps share one account and depend on their order: binding twice needs the binding before
  // it, and applying without an address has to come before the address is set.
  struct Step {
    const char* what;
    std::string method, path;
    json body;
    int code;
    std::string msg;
  } steps[] = {
      {"own invite code", "POST", "user/bind_invite", {{"code", own_code}}, 400, "不能绑定自己的邀请码"},
      {"unknown invite code", "POST", "user/bind_invite", {{"code", "zzzz"}}, 400, "邀请码不存在"},
      {"bind invite", "POST", "user/bind_invite", {{"code", inviter_code}}, 200, "ok"},
      {"bind twice", "POST", "user/bind_invite", {{"code", inviter_code}}, 400, "已经绑定过邀请码"},
      {"ticket", "POST", "user/ticket", {{"title", "连不上"}, {"content", "详情"}, {"platform", "windows"}}, 200, "ok"},
      {"ticket without title", "POST", "user/ticket", {{"title", " "}, {"content", "x"}}, 400, "请填写标题"},
      {"apply before address", "POST", "user/withdraw/apply", {{"amount", "10"}}, 400, "请先设置提现地址"},
      {"address with wrong password",
       "POST",
       "user/withdraw/address",
       {{"address", "TQ9G8LFokba5n3kENBpN1qyEBmKHdvQfOm"}, {"password", "nope"}},
       400,
       "登录密码错误"},
      {"address",
       "POST",
       "user/withdraw/address",
       {{"address", "TQ9G8LFokba5n3kENBpN1qyEBmKHdvQfOm"}, {"password", "secret-pw"}},
       200,
       "ok"},
      {"apply too much", "POST", "user/withdraw/apply", {{"amount", "50.01"}}, 400, "余额不足"},
      {"apply bad amount", "POST", "user/withdraw/apply", {{"amount", "1e3"}}, 400, "提现金额格式错误"},
      {"apply", "POST", "user/withdraw/apply", {{"amount", "12.5"}}, 200, "ok"},
      {"unknown record kind", "GET", "user/records/Orders", nullptr, 400, "未知的记录类型"},
      {"article missing", "GET", "article/show?id=99", nullptr, 404, "文章不存在"},
  };
  // Each row is checked for code and message. A null body, as in the GET rows, sends none.
  for (const auto& s : steps) {
    Envelope e = api(s.method, s.path, token, s.body);
    EXPECT_EQ(e.code, s.code) << s.what << ": " << e.body;
    EXPECT_EQ(e.msg, s.msg) << s.what;
  }
  EXPECT_EQ(api("GET", "user/info", token).data.value("invite_bound", 0), 1);
  // The account began with 50.00. The request for 50.01 and the malformed 1e3 took nothing, and
  // 12.5 left 37.50.
  EXPECT_EQ(api("GET", "user/withdraw", token).data.value("balance", ""), "37.50");
  json withdrawals = api("GET", "user/records/withdraw?page=1&size=10", token).data;
  ASSERT_EQ(withdrawals.value("total", 0), 1);
  // The amount was sent as 12.5 and is shown with two decimals.
  EXPECT_EQ(withdrawals["list"][0].value("amount", ""), "12.50");
  json tickets = api("GET", "user/tickets?page=1&size=10", token).data;
  // The ticket with a blank title was refused and must not appear in the list.
  ASSERT_EQ(tickets.value("total", 0), 1);
  EXPECT_EQ(tickets["list"][0].value("title", ""), "连不上");
  // A page beyond the end is an empty list and not an error.
  EXPECT_EQ(api("GET", "user/tickets?page=2&size=10", token).data["list"].size(), 0u);
  json articles = api("GET", "article/list", token).data;
  ASSERT_EQ(articles.size(), 1u);
  // The backend hands out the article's id, so it is read from the list instead of being assumed.
  EXPECT_EQ(
      api("GET", "article/show?id=" + std::to_string(articles[0].value("id", 0)), token).data.value("content", ""),
      "正文");
  json invitees = api("GET", "user/records/invitees", login("inviter@example.test", "secret-pw")).data;
  // Several attempts to bind were made, but one succeeded, so the inviter sees a single invitee.
  EXPECT_EQ(invitees.value("total", 0), 1);
}

TEST_F(LabAccount, ConfigurationDocumentNamesTheSecondListener) {
  seed_account("d@example.test");
  // Has no slash at the end, unlike Lab::base(), so the paths added below begin with one.
  std::string also = "http://127.0.0.1:" + std::to_string(lab.also_port) + "/api";
  json doc = api("GET", "config").data;
  // The document was asked for on the first listener but names the second, so a client that
  // follows it changes address.
  EXPECT_EQ(doc.value("api", ""), also);
  EXPECT_FALSE(doc.value("version", "").empty());
  // The second listener is the same backend: a token from one works on the other.
  std::string token = login("d@example.test", "secret-pw");
  EXPECT_EQ(call(plain_client(), also + "/user/info", "GET", token).data.value("email", ""), "d@example.test");

  // The given document replaces the standard one as a whole and comes back unchanged. It is set
  // through the first listener and read through the second, which shows again that both share one
  // state.
  json custom = {{"api", "http://127.0.0.1:1/api"}, {"version", "9.9.9"}, {"site_url", "http://127.0.0.1:1/"}};
  admin("/lab/config", json{{"document", custom}});
  EXPECT_EQ(call(plain_client(), also + "/config", "GET").data, custom);
}

// ---- the cloud-function line ----

struct Signed {
  std::string date;        // x-amz-date
  std::string scope_date;  // the credential scope's date
  // The defaults make up a valid request once the two dates are filled in. Tests change single
  // fields to spoil one aspect at a time.
  std::string key_id = kKeyId;
  std::string secret = kKeySecret;
  // Has to name the headers in the order in which invoke() writes them into the canonical request.
  std::string signed_headers = "content-type;host;x-amz-date;x-amz-invocation-type";
  // The signature covers the hash of this body, while body_sent is what travels. Setting them
  // apart imitates a body altered after signing.
  std::string body_signed = expected_event();
  std::string body_sent = expected_event();
  // Added to the URL but left out of the signature, which is computed for an empty query.
  std::string path_suffix;
  static std::string expected_event() { return lab::expected_lambda_event(); }
};

// Formats in UTC, as the trailing Z says: 1440938160 becomes 20150830T123600Z. The first eight
// characters are the day that the credential scope needs.
std::string amz_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Signs as the client does, written here from the published algorithm (not the lab's code).
Result<HttpResponse> invoke(uint16_t port, const Signed& s) {
  // The port belongs to the signed host value, because the Host header for a non-default port
  // carries it as well.
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string path = "/2015-03-31/functions/" + kFunction + "/invocations";
  // The parts are method, path, query, header lines, a blank line, header names and body hash,
  // separated by newlines. The two newlines after the path enclose the empty query. An added or
  // missing newline changes the hash and with it the signature.
  std::string canonical = "POST\n" + path + "\n\ncontent-type:application/json\nhost:" + host +
                          "\nx-amz-date:" + s.date + "\nx-amz-invocation-type:RequestResponse\n\n" + s.signed_headers +
                          "\n" + hex(raw_sha256(s.body_signed));
  std::string scope = s.scope_date + "/ap-east-1/lambda/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + s.date + "\n" + scope + "\n" + hex(raw_sha256(canonical));
  // The key is derived from the inside out: day, region, service, then the closing word. The
  // values have to be the same as those in the scope, or the backend arrives at another key.
  std::string k = hmac(hmac(hmac(hmac("AWS4" + s.secret, s.scope_date), "ap-east-1"), "lambda"), "aws4_request");
  HttpRequest req;
  req.method = "POST";
  req.url = "http://" + host + path + s.path_suffix;
  req.body = s.body_sent;
  // The values repeat what the canonical request contains. Host is not listed because the HTTP
  // client derives it from the URL.
  req.headers = {{"content-type", "application/json"},
                 {"x-amz-invocation-type", "RequestResponse"},
                 {"x-amz-date", s.date},
                 {"authorization", "AWS4-HMAC-SHA256 Credential=" + s.key_id + "/" + scope +
                                       ", SignedHeaders=" + s.signed_headers + ", Signature=" + hex(hmac(k, to_sign))}};
  return plain_client().request(req);
}

// Checks the lab's own signing functions against fixed values. The tests that use invoke() compare
// two implementations with each other, so this one ties the lab's side to an outside reference.
TEST(LabSignature, PublishedExampleKeyAndSignature) {
  // The worked example of Signature Version 4 in the AWS documentation (IAM ListUsers).
  std::string k = lab::sigv4_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam");
  EXPECT_EQ(hex(k), "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  std::string to_sign =
      "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
      "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59";
  EXPECT_EQ(hex(lab::hmac_sha256(k, to_sign)), "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST_F(LabAccount, CloudFunctionChecksTheSignature) {
  // The time is read once and the rows count from it, so their offsets do not drift while the test
  // runs.
  std::time_t now = std::time(nullptr);
  auto base = [&] {
    Signed s;
    s.date = amz_date(now);
    s.scope_date = s.date.substr(0, 8);
    return s;
  };
  // Most rows spoil something other than the signature and sign the result consistently. The body
  // {} is both signed and sent, for example, so the refusal has to come from the body check and
  // not from a signature mismatch.
  struct Case {
    const char* what;
    std::function<void(Signed&)> change;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"as the client signs", [](Signed&) {}, ""},
      {"four minutes behind",
       [&](Signed& s) {
         // 240 seconds lie within the 5 minutes allowed. The scope date is taken again from the
         // shifted time, because the shift may cross midnight and the two dates would then
         // disagree.
         s.date = amz_date(now - 240);
         s.scope_date = s.date.substr(0, 8);
       },
       ""},
      {"wrong secret", [](Signed& s) { s.secret = "not-the-secret"; }, "signature does not match"},
      {"other key id", [](Signed& s) { s.key_id = "AKIAOTHERKEY"; }, "unknown access key id"},
      {"body changed after signing", [](Signed& s) { s.body_sent.back() = ' '; }, "signature does not match"},
      {"another body, signed", [](Signed& s) { s.body_signed = s.body_sent = "{}"; }, "body is not the expected event"},
      {"date ten minutes ahead",
       [&](Signed& s) {
         // 600 seconds are beyond the limit. The scope follows the date here too, so the age of
         // the request is the one thing wrong with it.
         s.date = amz_date(now + 600);
         s.scope_date = s.date.substr(0, 8);
       },
       "more than 5 minutes"},
      {"date ten minutes behind",
       [&](Signed& s) {
         s.date = amz_date(now - 600);
         s.scope_date = s.date.substr(0, 8);
       },
       "more than 5 minutes"},
      {"scope of another day", [](Signed& s) { s.scope_date = "20200101"; }, "credential scope"},
      {"fewer signed headers", [](Signed& s) { s.signed_headers = "content-type;host;x-amz-date"; }, "signed headers"},
      {"a query", [](Signed& s) { s.path_suffix = "?x=1"; }, "query must be empty"},
  };
  for (const auto& c : cases) {
    Signed s = base();
    c.change(s);
    auto r = invoke(lab.lambda_port, s);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    if (c.reason.empty()) {
      ASSERT_EQ(r->status, 200) << c.what << ": " << r->body;
      auto j = parseJSON(r->body);
      ASSERT_TRUE(j.has_value());
      EXPECT_EQ((*j)["statusCode"], 200);
      // In this form the document is a JSON text inside the JSON answer, so it has to be parsed a
      // second time.
      auto doc = parseJSON((*j)["body"].get<std::string>());
      ASSERT_TRUE(doc.has_value());
      EXPECT_EQ((*doc)["api"], "http://127.0.0.1:" + std::to_string(lab.also_port) + "/api");
    } else {
      // Comparing the reason as well as the status shows that the request failed at the intended
      // check and not at some other one.
      EXPECT_EQ(r->status, 403) << c.what;
      EXPECT_NE(r->body.find(c.reason), std::string::npos) << c.what << ": " << r->body;
    }
  }
}

TEST_F(LabAccount, CloudFunctionAnswersInEachForm) {
  // One signed request serves the whole test. The backend accepts it repeatedly while its date is
  // recent enough.
  Signed s;
  s.date = amz_date(std::time(nullptr));
  s.scope_date = s.date.substr(0, 8);
  const std::string api_url = "http://127.0.0.1:" + std::to_string(lab.also_port) + "/api";
  struct Case {
    std::string form;
    // Brings the forms to a common shape: the proxy form already holds the document as text, and
    // the other two are written back to text so that one parse below serves them all.
    std::function<std::string(const json&)> document;  // the document found in the answer
  } cases[] = {
      {"proxy", [](const json& j) { return j.value("body", ""); }},
      {"envelope", [](const json& j) { return j.value("data", json()).dump(); }},
      {"plain", [](const json& j) { return j.dump(); }},
  };
  for (const auto& c : cases) {
    admin("/lab/lambda", json{{"form", c.form}});
    auto r = invoke(lab.lambda_port, s);
    ASSERT_TRUE(r.ok()) << c.form;
    ASSERT_EQ(r->status, 200) << c.form;
    // An absent header reads as empty, which is how a call without a function error looks.
    EXPECT_EQ(r->header("x-amz-function-error"), "") << c.form;
    auto j = parseJSON(r->body);
    ASSERT_TRUE(j.has_value()) << r->body;
    auto doc = parseJSON(c.document(*j));
    ASSERT_TRUE(doc.has_value()) << c.form << ": " << r->body;
    EXPECT_EQ(doc->value("api", ""), api_url) << c.form;
  }
  // A failing function still answers with HTTP status 200. The failure shows in the
  // x-amz-function-error header, so a caller that checks the status alone would miss it.
  admin("/lab/lambda", json{{"form", "error"}});
  auto r = invoke(lab.lambda_port, s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("x-amz-function-error"), "Unhandled");
  EXPECT_EQ(r->body.find("\"api\""), std::string::npos) << r->body;
}

TEST(LabLambdaKey, DecodesTheKeyText) {
  // The second row is the first with spaces and some lower-case letters, and has to decode to the
  // same key. In the last row the digit 1 is outside the Base32 alphabet. The other errors say
  // which half is empty or that the colon is missing.
  struct Case {
    std::string text;
    std::string id;  // empty: an error starting with err
    std::string err;
  } cases[] = {
      {kKeyText, kKeyId, ""},
      {" ifFUSQKMIFBEKWCBJVIEYRI : NRQWEU3FMNZGK5BPJM3U2RCFJZDSWYSQPBJGM2KDLFCVQQKNKBGEKS2FLE ", kKeyId, ""},
      {"no-colon", "", "invalid obfs_key format"},
      {":NRQWEU3F", "", "invalid access key id: empty value"},
      {"IFFUSQKM:", "", "invalid secret access key: empty value"},
      {"IFFU1QKM:NRQWEU3F", "", "invalid access key id: illegal base32 data"},
  };
  for (const auto& c : cases) {
    auto k = lab::decode_lambda_key(c.text);
    // Errors are compared by their beginning, so details after the given text may vary.
    if (c.id.empty()) {
      ASSERT_FALSE(k.ok()) << c.text;
      EXPECT_TRUE(k.error().text().starts_with(c.err)) << k.error().text();
    } else {
      ASSERT_TRUE(k.ok()) << c.text << ": " << k.error().text();
      EXPECT_EQ(k->id, c.id);
      // Both accepted rows spell the same key, so one constant serves for the secret.
      EXPECT_EQ(k->secret, kKeySecret);
    }
  }
}

}  // namespace
}  // namespace varkel
