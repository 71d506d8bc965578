// The account client: the envelope, splitField, the request it sends, the answer cap, the token
// check and the one retry after a base change.
#include <gtest/gtest.h>

#include "core/account/acct_client.h"
#include "lib/base/runtime.h"
#include "tests/core/acct_fake_backend.h"
#include "tests/support/keepalive_server.h"
#include "tests/support/support.h"

namespace varkel::account {
namespace {

using testing::FakeAnswer;
using testing::FakeBackend;
using testing::FakeRequest;

// An envelope whose data holds `levels` arrays inside one another (the envelope is one more).
std::string deepData(std::size_t levels) {
  return R"({"code":200,"msg":"ok","data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(Envelope, Forms) {
  struct {
    const char* name;
    std::string body;
    bool ok;
    int64_t code;
    std::string msg;
    json data;
  } const cases[] = {
      {"success", R"({"code":200,"msg":"ok","data":{"a":1}})", true, 200, "ok", json{{"a", 1}}},
      {"expired", R"({"code":301,"msg":"登录失效"})", true, 301, "登录失效", nullptr},
      {"keys in other case", R"({"Code":400,"MSG":"bad"})", true, 400, "bad", nullptr},
      {"null members", R"({"code":null,"msg":null,"data":null})", true, 0, "", nullptr},
      {"data any value", R"({"code":200,"data":[1,"x"]})", true, 200, "", json::array({1, "x"})},
      {"not JSON", "<html>oops</html>", false, 0, "", nullptr},
      {"not an object", "[1]", false, 0, "", nullptr},
      {"code as text", R"({"code":"200"})", false, 0, "", nullptr},
      {"code with fraction", R"({"code":200.5})", false, 0, "", nullptr},
      {"msg not text", R"({"code":200,"msg":5})", false, 0, "", nullptr},
      {"empty", "", false, 0, "", nullptr},
      {"data at the depth bound", deepData(127), true, 200, "ok", json::parse(deepData(127))["data"]},
      {"data one level deeper", deepData(128), false, 0, "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = account::decodeEnvelope(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(r.error().is(account::kAcctBadResponse)) << c.name;
      EXPECT_EQ(r.error().text().rfind("bad backend response: \"", 0), 0u) << c.name << ": " << r.error().text();
      continue;
    }
    EXPECT_EQ(r->code, c.code) << c.name;
    EXPECT_EQ(r->msg, c.msg) << c.name;
    EXPECT_EQ(r->data, c.data) << c.name;
  }
}

TEST(Envelope, ErrorQuotesAtMost120BytesOfTheTrimmedBody) {
  std::string page = "  \n<html>" + std::string(5000, 'x') + "</html>";
  auto r = account::decodeEnvelope(page);
  ASSERT_FALSE(r.ok());
  std::string want = "bad backend response: \"<html>" + std::string(114, 'x') + "\" (";
  EXPECT_EQ(r.error().text().substr(0, want.size()), want);
  EXPECT_LE(r.error().text().size(), std::string("bad backend response: \"\" ()").size() + 200);
  // A multi-byte character at the cut is not split.
  std::string cn;
  for (int i = 0; i < 100; i++) cn += "错";
  auto r2 = account::decodeEnvelope(cn);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().text().find("\\x"), std::string::npos) << r2.error().text();
}

TEST(SplitField, Table) {
  struct {
    json data;
    const char* want;
  } const cases[] = {
      {json{{"field", "email"}}, "email"},
      {json{{"Field", "captcha"}, {"x", 1}}, "captcha"},
      {json{{"field", 5}}, ""},
      {json{{"other", "x"}}, ""},
      {json::array({"field"}), ""},
      {json("field"), ""},
      {json(nullptr), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(account::splitField(c.data), c.want) << c.data.dump();
}

TEST(TokenCheck, OnlyPrintableASCIIGoesIntoTheHeader) {
  EXPECT_TRUE(account::tokenSendable("abc.DEF-123_~+/="));
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\tb"), std::string("tök"), std::string("a\x7f"),
                          std::string("a\0b", 3)}) {
    EXPECT_FALSE(account::tokenSendable(bad)) << bad;
  }
}

class ClientTest : public ::testing::Test {
 protected:
  asio::io_context io;
  FakeBackend backend;
  account::AcctResult run(account::AcctClient& c, account::AcctRequest r) {
    return testing::run_task_on(io, c.call(std::move(r)));
  }
};

account::AcctRequest req(std::string method, std::string path, std::string token = "",
                         std::optional<json> body = std::nullopt) {
  account::AcctRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.token = std::move(token);
  r.body = std::move(body);
  return r;
}

TEST_F(ClientTest, SendsTheHeadersAndIgnoresTheHTTPStatus) {
  backend.setHandler([](const FakeRequest&) { return FakeAnswer{500, R"({"code":200,"msg":"ok","data":{"v":1}})"}; });
  account::AcctClient c(io.get_executor(), backend.base().substr(0, backend.base().size() - 1));  // "/" appended
  account::AcctResult r = run(c, req("POST", "user/x?y=1", "tok", json{{"k", "v"}}));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.data, (json{{"v", 1}}));
  r = run(c, req("GET", "user/info"));
  ASSERT_TRUE(r.err.ok());
  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/user/x?y=1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(*parseJSON(seen[0].body), (json{{"k", "v"}}));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_FALSE(seen[1].has("authorization"));
  EXPECT_TRUE(seen[1].body.empty());
}

TEST_F(ClientTest, SetBase) {
  account::AcctClient c(io.get_executor(), "https://a.example/api/");
  c.setBase("https://b.example/api");
  EXPECT_EQ(c.currentBase(), "https://b.example/api/");
  c.setBase("");
  EXPECT_EQ(c.currentBase(), "https://b.example/api/");
}

TEST_F(ClientTest, RefusesAnUnsafeTokenWithoutSending) {
  account::AcctClient c(io.get_executor(), backend.base());
  account::AcctResult r = run(c, req("GET", "user/info", "t\r\nX-Injected: 1"));
  EXPECT_TRUE(r.err.is(account::kAcctBadToken));
  EXPECT_TRUE(backend.requests().empty());
}

// Answers a hostile or broken backend may give: each is "bad backend response" and none makes the
// base suspect. An answer is read up to 1 MiB and decoded as far as it got.
TEST_F(ClientTest, HostileAnswersAreBadBackendResponsesWithoutSuspectingTheBase) {
  const std::string envelope = R"({"code":200,"msg":"ok"})";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string cause;  // in the error text
  } const cases[] = {
      {"over 1 MiB, cut inside a string",
       R"({"code":200,"msg":")" + std::string(account::kAcctMaxAnswer, 'x') + R"("})", false, "parse error"},
      {"60000 nested arrays", deepData(60000), false, kJsonTooDeep},
      {"HTML error page", "<html>bad gateway</html>", false, "parse error"},
      {"an envelope, then padding past 1 MiB", envelope + std::string(2 * account::kAcctMaxAnswer, ' '), true, ""},
  };
  account::AcctClient c(io.get_executor(), backend.base());
  int refreshes = 0;
  c.refresh = [&](std::string) -> Task<bool> {
    refreshes++;
    co_return true;
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    backend.setHandler([&](const FakeRequest&) { return FakeAnswer{502, cs.body}; });
    account::AcctResult r = run(c, req("GET", "article/list"));
    if (cs.ok) {
      ASSERT_TRUE(r.err.ok()) << r.err.text();
      EXPECT_EQ(r.code, 200);
      continue;
    }
    EXPECT_TRUE(r.err.is(account::kAcctBadResponse)) << r.err.text();
    EXPECT_TRUE(r.err.text().starts_with("bad backend response: \"")) << r.err.text();
    EXPECT_NE(r.err.text().find(cs.cause), std::string::npos) << r.err.text();
    EXPECT_FALSE(account::acctTransportError(r.err));
    EXPECT_EQ(r.code, 0);
  }
  EXPECT_EQ(refreshes, 0);
}

// The backend answers one request and keeps the connection open, then takes the next POST and
// closes without answering. The POST reached the backend once and is sent neither again by the
// transport nor by call on the new base.
TEST_F(ClientTest, APostTakenOnAKeptConnectionArrivesOnce) {
  testing::KeepAliveServer srv(1, R"({"code":200,"msg":"ok","data":{}})");
  std::string base = srv.url("/api/");
  account::AcctClient client(io.get_executor(), base);
  account::AcctClient* cp = &client;
  int refreshes = 0;
  client.refresh = [cp, base, &refreshes](std::string) -> Task<bool> {
    refreshes++;
    cp->setBase(base);
    co_return true;
  };
  account::AcctResult first = run(client, req("GET", "user/info", "tok"));
  ASSERT_TRUE(first.err.ok()) << first.err.text();
  account::AcctResult r = run(client, req("POST", "user/withdraw_apply", "tok", json{{"amount", 5}}));
  EXPECT_TRUE(account::acctTransportError(r.err)) << r.err.text();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(srv.requests(),
            (std::vector<std::string>{"GET /api/user/info ", R"(POST /api/user/withdraw_apply {"amount":5})"}));
}

TEST_F(ClientTest, TransportFailureRetriesOnceOnlyWhenTheBaseChanged) {
  uint16_t dead = testing::free_port();
  std::string deadBase = "http://127.0.0.1:" + std::to_string(dead) + "/api/";
  backend.setHandler([](const FakeRequest&) { return FakeAnswer{200, R"({"code":200,"msg":"ok"})"}; });

  // The race finds the same base: the first failure is returned, no second attempt.
  account::AcctClient same(io.get_executor(), deadBase);
  std::vector<std::string> asked;
  same.refresh = [&](std::string failed) -> Task<bool> {
    asked.push_back(failed);
    co_return false;
  };
  account::AcctResult r = run(same, req("GET", "user/info"));
  EXPECT_TRUE(account::acctTransportError(r.err)) << r.err.text();
  EXPECT_EQ(asked, std::vector<std::string>{deadBase});

  // The race finds a new base: one more attempt against it.
  account::AcctClient moved(io.get_executor(), deadBase);
  account::AcctClient* mp = &moved;
  std::string good = backend.base();
  moved.refresh = [mp, good](std::string) -> Task<bool> {
    mp->setBase(good);
    co_return true;
  };
  r = run(moved, req("GET", "user/info"));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.code, 200);
  ASSERT_EQ(backend.requests().size(), 1u);

  // The second attempt fails as well: its failure comes back, no third attempt.
  account::AcctClient twice(io.get_executor(), deadBase);
  int calls = 0;
  twice.refresh = [&](std::string) -> Task<bool> {
    calls++;
    co_return true;
  };
  r = run(twice, req("GET", "user/info"));
  EXPECT_TRUE(account::acctTransportError(r.err));
  EXPECT_EQ(calls, 1);
}

// A POST that may have reached the old base (the connection was made, the answer never came) is
// not sent again after the base moved; one that never connected is.
TEST_F(ClientTest, APostThatMayHaveArrivedIsNotRepeatedOnTheNewBase) {
  backend.setHandler([](const FakeRequest&) { return FakeAnswer{200, R"({"code":200,"msg":"ok"})"}; });
  std::string good = backend.base();
  // Takes the request and closes without an answer.
  testing::FakeBackend silent([](const FakeRequest&) {
    FakeAnswer a;
    a.drop = true;
    return a;
  });
  struct Case {
    const char* name;
    std::string oldBase;
    bool repeated;
  };
  const Case cases[] = {
      {"taken, no answer", silent.base(), false},
      {"never connected", "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/api/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.clear();
    account::AcctClient client(io.get_executor(), c.oldBase);
    account::AcctClient* cp = &client;
    client.refresh = [cp, good](std::string) -> Task<bool> {
      cp->setBase(good);
      co_return true;
    };
    account::AcctResult r = run(client, req("POST", "user/create_order"));
    EXPECT_EQ(backend.requests().size(), c.repeated ? 1u : 0u);
    EXPECT_EQ(r.err.ok(), c.repeated) << r.err.text();
  }
}

TEST_F(ClientTest, ADroppedConnectionIsATransportError) {
  backend.setHandler([](const FakeRequest&) {
    FakeAnswer a;
    a.drop = true;
    return a;
  });
  account::AcctClient c(io.get_executor(), backend.base());
  account::AcctResult r = run(c, req("GET", "user/info"));
  EXPECT_TRUE(account::acctTransportError(r.err)) << r.err.text();
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.msg.empty());
}

}  // namespace
}  // namespace varkel::account
