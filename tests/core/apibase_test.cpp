// The API base race: address helpers, document unwrapping, the environment options, the signed
// cloud-function request, and the race itself over scripted HTTP answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/apibase/lambda.h"
#include "core/apibase/race.h"
#include "core/apibase/urls.h"
#include "lib/base/bytes.h"
#include "lib/base/log.h"

namespace varkel::apibase {
namespace {

using namespace std::chrono_literals;

TEST(ApiURLs, Table) {
  EXPECT_TRUE(validURL(" https://a.example/x "));
  EXPECT_TRUE(validURL("http://127.0.0.1:8080"));
  EXPECT_FALSE(validURL("https://a.example/\nx"));
  EXPECT_FALSE(validURL("ftp://a.example/"));
  EXPECT_FALSE(validURL("https://"));
  EXPECT_FALSE(validURL("not a url"));

  EXPECT_EQ(urlSchemeHost(" https://a.example:8443/api/config "), "https://a.example:8443");
  EXPECT_EQ(urlSchemeHost("ftp://a.example/"), "");

  EXPECT_EQ(apiConfigURL("https://a.example/api//"), "https://a.example/api/config");
  EXPECT_EQ(apiConfigURL("https://a.example"), "https://a.example/api/config");
  EXPECT_EQ(apiURLToBase(" https://a.example/api/ "), "https://a.example");
  EXPECT_EQ(apiURLToBase("https://a.example/v2"), "https://a.example/v2");
  EXPECT_EQ(apiBaseToURL("https://a.example/"), "https://a.example/api");
  EXPECT_EQ(apiBaseToURL("https://a.example/api"), "https://a.example/api");
  EXPECT_EQ(apiBaseToURL(" "), "");

  EXPECT_TRUE(isLocalURL("http://127.0.0.1:9/api"));
  EXPECT_TRUE(isLocalURL("http://[::1]:9/"));
  EXPECT_TRUE(isLocalURL("http://localhost/"));
  EXPECT_FALSE(isLocalURL("http://127.0.0.2/"));

  EXPECT_TRUE(equalURL("HTTPS://A.example/API/", "https://a.example/api?x=1#f"));
  EXPECT_FALSE(equalURL("", ""));
  EXPECT_FALSE(equalURL("https://a.example/api", "https://a.example/"));
  EXPECT_TRUE(equalURL("junk text", " JUNK TEXT"));

  EXPECT_EQ(shortHost("https://a.example:1/x"), "(a.example:1)");
  EXPECT_EQ(shortHost("nothing"), "");

  EXPECT_EQ(parseFirstAPI(R"({"api":" https://b.example/api/ "})").value_or("-"), "https://b.example/api");
  EXPECT_FALSE(parseFirstAPI(R"({"api":"ftp://b.example"})"));
  EXPECT_FALSE(parseFirstAPI(R"({"api":5})"));
  EXPECT_FALSE(parseFirstAPI(R"([1])"));

  EXPECT_TRUE(safeHTTPURL("http://x.example"));
  EXPECT_FALSE(safeHTTPURL(" http://x.example"));  // not trimmed
  EXPECT_FALSE(safeHTTPURL("javascript:alert(1)"));
  EXPECT_FALSE(safeHTTPURL("file:///etc/passwd"));
  EXPECT_FALSE(safeHTTPURL("https:///nohost"));
}

TEST(ApiUnwrap, EnvelopeProxyAnswerAndPlain) {
  struct Case {
    const char* body;
    const char* doc;  // nullptr: error expected
    const char* err;
  } cases[] = {
      {R"({"code":200,"msg":"ok","data":{"api":"https://x"}})", R"({"api":"https://x"})", nullptr},
      {R"({"code":500,"msg":"down","data":null})", nullptr, "code 500: down"},
      {R"({"code":0,"msg":"","data":1,"api":"https://y"})", R"({"code":0,"msg":"","data":1,"api":"https://y"})",
       nullptr},
      {R"({"statusCode":200,"body":"{\"api\":\"https://z\"}"})", R"({"api":"https://z"})", nullptr},
      {R"({"statusCode":500,"body":"x"})", nullptr, "Lambda response error: status 500: x"},
      {R"({"statusCode":500,"body":""})", R"({"statusCode":500,"body":""})", nullptr},
      {"plain text", "plain text", nullptr},
  };
  for (const auto& c : cases) {
    auto r = unwrapAny(c.body);
    if (c.doc != nullptr) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text();
      EXPECT_EQ(*r, c.doc);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

struct EnvGuard {
  using Vars = std::initializer_list<std::pair<const char*, const char*>>;
  explicit EnvGuard(Vars vars) {
    clear();
    for (auto& [k, v] : vars) setenv(k, v, 1);
  }
  ~EnvGuard() { clear(); }
  static void clear() {
    for (const char* n : {"VARKEL_API_URL", "VARKEL_API_RACER", "VARKEL_API_TIMEOUT", "VARKEL_API_NO_CACHE",
                          "VARKEL_API_SKIP_TLS", "VARKEL_API_PROXY"}) {
      unsetenv(n);
    }
  }
};

TEST(ApiRaceOptions, EnvironmentValues) {
  struct Case {
    const char* timeout;
    std::chrono::milliseconds want;
  } timeouts[] = {{"0", 8s}, {"-3", 8s}, {"abc", 8s}, {" 5", 8s}, {"5s", 8s}, {"99999999999999999999", 8s}, {"3", 3s}};
  for (const auto& c : timeouts) {
    EnvGuard g(EnvGuard::Vars{{"VARKEL_API_TIMEOUT", c.timeout}});
    EXPECT_EQ(apiRaceOptionsFromEnv("p").timeout, c.want) << "timeout " << c.timeout;
  }
  {
    EnvGuard g(EnvGuard::Vars{{"VARKEL_API_RACER", "  CACHE "},
                              {"VARKEL_API_NO_CACHE", "0"},
                              {"VARKEL_API_SKIP_TLS", "x"},
                              {"VARKEL_API_PROXY", " http://127.0.0.1:3128 "},
                              {"VARKEL_API_URL", " https://f.example/api/ "}});
    auto o = apiRaceOptionsFromEnv("/state/cache.bin");
    EXPECT_EQ(o.racer, "CACHE");
    EXPECT_TRUE(o.noCache);
    EXPECT_FALSE(o.verifyTLS);
    EXPECT_EQ(o.proxy, "http://127.0.0.1:3128");
    EXPECT_EQ(o.fixedURL, "https://f.example/api/");
    EXPECT_EQ(o.cachePath, "/state/cache.bin");
  }
  {
    EnvGuard g(EnvGuard::Vars{});
    auto o = apiRaceOptionsFromEnv("");
    EXPECT_EQ(o.racer, "auto");
    EXPECT_FALSE(o.noCache);
    EXPECT_TRUE(o.verifyTLS);
  }
  // A proxy that is no URL is ignored; a good one is used; the environment's never.
  EXPECT_EQ(newRaceClient("::not a url", false, 1s).proxy, HttpClientOptions::Proxy::kNone);
  auto c = newRaceClient("http://127.0.0.1:3128", true, 2s);
  EXPECT_EQ(c.proxy, HttpClientOptions::Proxy::kFixed);
  EXPECT_FALSE(c.verifyTLS);
  EXPECT_FALSE(c.followRedirects);
  EXPECT_EQ(c.maxBody, kRaceMaxBody);
}

// Published Signature Version 4 examples: the signing-key derivation (secret
// wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY, 20120215, us-east-1, iam) and the IAM ListUsers request
// of 20150830T123600Z.
TEST(LambdaSign, PublishedExamples) {
  AwsKey key{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  LambdaSignature a;
  a.amzDate = "20120215T000000Z";
  a.canonicalRequest = "x";
  sigv4Sign(key, "us-east-1", "iam", a);
  EXPECT_EQ(hexEncode(varkel::asBytes(a.signingKey)),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");

  LambdaSignature b;
  b.amzDate = "20150830T123600Z";
  b.canonicalRequest =
      "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
      "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
      "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  sigv4Sign(key, "us-east-1", "iam", b);
  EXPECT_EQ(sha256Hex(b.canonicalRequest), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(b.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(b.signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

constexpr char kEvent[] =
    R"({"version":"2.0","routeKey":"GET /config","rawPath":"/config","rawQueryString":"","headers":{"accept":"application/json","content-type":"application/json"},"requestContext":{"http":{"method":"GET","path":"/config","protocol":"","sourceIp":"","userAgent":""}},"body":"","isBase64Encoded":false})";

TEST(LambdaSign, InvocationAtEndOfMonthSignsThatDay) {
  ASSERT_EQ(buildLambdaEvent("GET", "/config", "", "").value(), kEvent);
  // 2025-03-31 23:59:59 UTC: the scope's date stays in March.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1743465599));
  auto s = lambdaSignWith(AwsKey{"AKIALAB", "lab-secret"}, "http://127.0.0.1:4567/2015-03-31/functions/fn/invocations",
                          kEvent, at);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->amzDate, "20250331T235959Z");
  EXPECT_EQ(s->canonicalRequest,
            "POST\n/2015-03-31/functions/fn/invocations\n\ncontent-type:application/json\nhost:127.0.0.1:4567\n"
            "x-amz-date:20250331T235959Z\nx-amz-invocation-type:RequestResponse\n\n"
            "content-type;host;x-amz-date;x-amz-invocation-type\n" +
                sha256Hex(kEvent));
  EXPECT_EQ(s->scope, "20250331/ap-east-1/lambda/aws4_request");
  // Computed independently (Python's hmac and hashlib) from the same inputs.
  EXPECT_EQ(s->signature, "d7975eea0ced0f30dc64d1abdc295b515f37b0926da0e7dd098117b8f6302493");
  EXPECT_EQ(s->authorization,
            "AWS4-HMAC-SHA256 Credential=AKIALAB/20250331/ap-east-1/lambda/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-invocation-type, "
            "Signature=d7975eea0ced0f30dc64d1abdc295b515f37b0926da0e7dd098117b8f6302493");
  EXPECT_EQ(lambdaInvokeURL(" http://127.0.0.1:4567/ ", "fn"),
            "http://127.0.0.1:4567/2015-03-31/functions/fn/invocations");
}

TEST(LambdaKey, TextDecoding) {
  struct Case {
    const char* text;
    const char* err;  // nullptr: decodes to id "AB" and secret "foobar"
  } cases[] = {
      {" ifba :  MZXW6YTBOI ", nullptr},
      {"IFBA", "invalid obfs_key format"},
      {":MZXW6YTBOI", "invalid access key id: empty value"},
      {"IFBA: ", "invalid secret access key: empty value"},
      {"IF1A:MZXW6YTBOI", "invalid access key id: illegal base32 data at input byte 2"},
      {"BINA:MZXW6YTBOI", "invalid access key id: not printable text"},  // decodes to 0x0a 0x1a
      {"IFBA:MZXW6YTBOI==", "invalid secret access key: illegal base32 data at input byte 10"},
  };
  for (const auto& c : cases) {
    auto k = awsKeyFromText(c.text);
    if (c.err == nullptr) {
      ASSERT_TRUE(k) << c.text << ": " << k.error().text();
      EXPECT_EQ(k->id, "AB");
      EXPECT_EQ(k->secret, "foobar");
    } else {
      ASSERT_FALSE(k) << c.text;
      EXPECT_EQ(k.error().text(), c.err);
    }
  }
  // The build's own key decodes.
  unsetenv("VARKEL_LAMBDA_KEY");
  auto built = awsKey();
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->id.size(), 20u);
  EXPECT_EQ(built->secret.size(), 40u);
}

// ---- the race over scripted answers ----

struct Answer {
  long status = 200;
  std::string body{};
  std::string location{};
  bool fail = false;  // transport failure
  bool hang = false;  // waits until cancelled
  std::chrono::milliseconds delay{0};
};

struct Script {
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::string> asked;
  std::vector<HttpRequest> requests;
  int cancelled = 0;

  RaceSend sender() {
    return [this](HttpClientOptions, HttpRequest req, CancelFlag cancel) -> Task<Result<HttpResponse>> {
      return run(std::move(req), std::move(cancel));
    };
  }
  Task<Result<HttpResponse>> run(HttpRequest req, CancelFlag cancel) {
    Answer a;
    {
      std::lock_guard lk(mu);
      asked.push_back(req.url);
      requests.push_back(req);
      auto it = answers.find(req.url);
      if (it == answers.end()) co_return makeError("Get \"" + req.url + "\": connection refused");
      a = it->second;
    }
    auto ex = co_await asio::this_coro::executor;
    auto until = std::chrono::steady_clock::now() + a.delay;
    while (a.hang || std::chrono::steady_clock::now() < until) {
      if (cancel && cancel->load()) {
        std::lock_guard lk(mu);
        cancelled++;
        co_return makeError("Get \"" + req.url + "\": context canceled", ErrKind::kCanceled);
      }
      asio::steady_timer t(ex, 2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (a.fail) co_return makeError("Get \"" + req.url + "\": connection reset");
    HttpResponse r;
    r.status = a.status;
    r.body = a.body;
    if (!a.location.empty()) r.headers.emplace("location", a.location);
    co_return r;
  }
};

struct MemCache : apibase::RaceCache {
  std::string base;
  std::string learned_from;
  int saves = 0;
  bool broken = false;
  Result<std::string> load() override {
    if (broken) return makeError("cache.bin: bad tag");
    return base;
  }
  Error save(const std::string& b, const std::string& from) override {
    saves++;
    base = b;
    learned_from = from;
    return Error();
  }
};

template <class T>
T runOn(asio::io_context& io, Task<T> t) {
  auto fut = asio::co_spawn(io, std::move(t), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

struct Logs {
  Logs() {
    setLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~Logs() { setLogSink(nullptr); }
  bool has(std::string_view part) {
    std::lock_guard lk(mu);
    for (auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

constexpr char kDirect[] = "https://home.example/api/config";
constexpr char kLambda[] = "http://127.0.0.1:1/2015-03-31/functions/fn/invocations";

struct RaceFixture : ::testing::Test {
  void SetUp() override {
    EnvGuard::clear();
    setenv("VARKEL_LAMBDA_KEY", "IFBA:MZXW6YTBOI", 1);
    deps.send = script.sender();
    deps.cache = &cache;
    deps.defaultConfigURL = kDirect;
    deps.lambdaEndpoint = "http://127.0.0.1:1";
    deps.lambdaFunction = "fn";
  }
  void TearDown() override { unsetenv("VARKEL_LAMBDA_KEY"); }
  ResolveResult resolve(ApiRaceOptions o = {}) { return runOn(io, resolveAPIBase(o, deps)); }

  asio::io_context io;
  Script script;
  MemCache cache;
  RaceDeps deps;
  Logs logs;
};

TEST_F(RaceFixture, FirstSuccessWinsAndCancelsTheRest) {
  cache.base = "https://cached.example";
  script.answers["https://cached.example/api/config"] = Answer{.hang = true};
  script.answers[kDirect] = Answer{.body = R"({"code":200,"msg":"ok","data":{"x":1}})", .delay = 20ms};
  script.answers[kLambda] = Answer{.hang = true};
  auto r = resolve();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.base, "https://home.example");
  EXPECT_EQ(r.line, "direct");
  EXPECT_EQ(script.cancelled, 2);
  // The direct line's own base went into the cache, learned from direct.
  EXPECT_EQ(cache.base, "https://home.example");
  EXPECT_EQ(cache.learned_from, "direct");
}

TEST_F(RaceFixture, AllLinesFailListsEachFailure) {
  cache.base = "https://cached.example";
  script.answers["https://cached.example/api/config"] = Answer{.status = 503, .body = std::string(5000, 'x')};
  script.answers[kDirect] = Answer{.fail = true};
  script.answers[kLambda] = Answer{.status = 403, .body = "bad signature"};
  auto r = resolve();
  ASSERT_TRUE(r.err);
  const std::string& t = r.err.text();
  EXPECT_EQ(t.rfind("所有线路都失败了:\n  - ", 0), 0u) << t;
  EXPECT_NE(t.find("cache(cached.example)(耗时 "), std::string::npos) << t;
  EXPECT_NE(t.find("): HTTP 503: xxx"), std::string::npos) << t;
  EXPECT_NE(t.find("direct(耗时 "), std::string::npos) << t;
  EXPECT_NE(t.find("lambda(耗时 "), std::string::npos) << t;
  EXPECT_NE(t.find("Lambda Invoke HTTP error 403: bad signature"), std::string::npos) << t;
  // A huge body is not echoed whole into the error.
  EXPECT_LT(t.size(), 1000u);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 3);
}

TEST_F(RaceFixture, LambdaRequestCarriesTheSignedHeadersAndEvent) {
  script.answers[kLambda] = Answer{.body = R"({"statusCode":200,"body":"{\"api\":\"https://api.example\"}"})"};
  script.answers["https://api.example/api/config"] = Answer{.body = "{}"};
  ApiRaceOptions o;
  o.racer = "Lambda";
  auto r = resolve(o);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.base, "https://api.example");
  EXPECT_EQ(r.line, "api(api.example) ← 学自 lambda");
  ASSERT_GE(script.requests.size(), 1u);
  const HttpRequest& req = script.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, kEvent);
  std::map<std::string, std::string> h(req.headers.begin(), req.headers.end());
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_EQ(h["x-amz-invocation-type"], "RequestResponse");
  EXPECT_EQ(h["x-amz-date"].size(), 16u);
  EXPECT_EQ(h["authorization"].rfind("AWS4-HMAC-SHA256 Credential=AB/", 0), 0u) << h["authorization"];
}

TEST_F(RaceFixture, SingleLineChoicesAndTheirErrors) {
  script.answers[kLambda] = Answer{.body = R"({"other":1})"};
  ApiRaceOptions o;
  o.racer = "lambda";
  auto r = resolve(o);
  EXPECT_EQ(r.err.text(), "线路 lambda 的数据里没有可用的 api 字段");
  EXPECT_EQ(r.line, "lambda");

  o.racer = "CACHE";
  r = resolve(o);
  EXPECT_EQ(r.err.text(), "线路 cache 不可用（没有缓存时无 cache 线路）");

  cache.base = "https://cached.example";
  script.answers["https://cached.example/api/config"] = Answer{.body = R"({"api":"HTTPS://CACHED.Example/api/"})"};
  r = resolve(o);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.base, "https://cached.example");
  EXPECT_EQ(r.line, "cache(cached.example)");
  // The document named the line's own base: no check request was made.
  EXPECT_EQ(script.asked.back(), "https://cached.example/api/config");
  EXPECT_EQ(cache.saves, 0);

  // "dir" is no line name: every line races.
  script.asked.clear();
  o.racer = "dir";
  script.answers[kDirect] = Answer{.fail = true};
  (void)resolve(o);
  EXPECT_EQ(script.asked.size(), 3u);
}

TEST_F(RaceFixture, FixedURL) {
  ApiRaceOptions o;
  o.fixedURL = "https://f.example/api/";
  auto r = resolve(o);
  EXPECT_EQ(r.base, "https://f.example");
  EXPECT_EQ(r.line, "fixed");
  EXPECT_EQ(apiBaseToURL(r.base), "https://f.example/api");
  EXPECT_TRUE(script.asked.empty());
  o.fixedURL = "https://f.example/\napi";
  r = resolve(o);
  EXPECT_EQ(r.err.text(), "VARKEL_API_URL 不是合法的 http/https URL: \"https://f.example/\\napi\"");
}

TEST_F(RaceFixture, RedirectsFollowedThreeTimesAtMost) {
  ApiRaceOptions o;
  o.racer = "direct";
  script.answers[kDirect] = Answer{.status = 302, .location = "/r1"};
  script.answers["https://home.example/r1"] = Answer{.status = 301, .location = "https://home.example/r2"};
  script.answers["https://home.example/r2"] = Answer{.status = 307, .location = "r3"};
  script.answers["https://home.example/r3"] = Answer{.body = R"({"v":1})"};
  auto r = resolve(o);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.base, "https://home.example");

  script.answers["https://home.example/r3"] = Answer{.status = 308, .body = "again", .location = "/r4"};
  r = resolve(o);
  EXPECT_EQ(r.err.text(), "HTTP 308: again");
}

TEST_F(RaceFixture, LearnedBaseIsCheckedBeforeUse) {
  ApiRaceOptions o;
  o.racer = "direct";
  // Answers: a loopback base.
  script.answers[kDirect] = Answer{.body = R"({"api":"http://127.0.0.1:7001/api"})"};
  script.answers["http://127.0.0.1:7001/api/config"] = Answer{.body = "{}"};
  auto r = resolve(o);
  EXPECT_EQ(r.base, "http://127.0.0.1:7001/api");
  EXPECT_EQ(r.line, "local-api(127.0.0.1:7001) ← 学自 direct");
  EXPECT_EQ(cache.base, "http://127.0.0.1:7001/api");
  EXPECT_EQ(cache.learned_from, "direct");

  // Does not answer within 1.5 s: the line's own base, logged, cache untouched.
  cache = MemCache{};
  script.answers["http://127.0.0.1:7001/api/config"] = Answer{.hang = true};
  auto start = std::chrono::steady_clock::now();
  r = resolve(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.base, "https://home.example");
  EXPECT_EQ(r.line, "direct");
  EXPECT_TRUE(logs.has("api learn: http://127.0.0.1:7001/api/config 暂不可达("));
  EXPECT_TRUE(logs.has("，沿用 direct 的基址 https://home.example"));

  // Plain http away from this machine is never adopted.
  script.answers[kDirect] = Answer{.body = R"({"api":"http://evil.example/api"})"};
  script.answers["http://evil.example/api/config"] = Answer{.body = "{}"};
  script.asked.clear();
  r = resolve(o);
  EXPECT_EQ(r.base, "https://home.example");
  EXPECT_EQ(std::count(script.asked.begin(), script.asked.end(), "http://evil.example/api/config"), 0);
  EXPECT_TRUE(logs.has("api learn: http://evil.example/api"));
}

TEST_F(RaceFixture, NoCacheAndUnreadableCache) {
  cache.base = "https://cached.example";
  script.answers[kDirect] = Answer{.body = "{}"};
  ApiRaceOptions o;
  o.noCache = true;
  auto r = resolve(o);
  EXPECT_EQ(r.line, "direct");
  EXPECT_EQ(cache.saves, 0);
  for (auto& u : script.asked) EXPECT_EQ(u.find("cached.example"), std::string::npos) << u;

  cache.broken = true;
  r = resolve();
  EXPECT_EQ(r.line, "direct");
  EXPECT_TRUE(logs.has("api cache: cache.bin: bad tag，忽略缓存"));
}

TEST_F(RaceFixture, RefreshIsSingleFlightWithAQuietPeriod) {
  std::string base = "https://old.example/api";
  std::vector<std::string> saved;
  std::vector<std::string> routes;
  ApiBaseTarget target{[&] { return base; }, [&](const std::string& b) { base = b; },
                       [&](const std::string& b) { saved.push_back(b); },
                       [&](const std::string& r) { routes.push_back(r); }};
  ApiBaseRefresher ref(io.get_executor(), deps, target, "");
  script.answers[kDirect] = Answer{.body = "{}", .delay = 30ms};
  script.answers[kLambda] = Answer{.fail = true};

  // Two failures at once share one race and both see the changed base.
  auto a = asio::co_spawn(io, ref.refreshAPIBase("https://old.example/api"), asio::use_future);
  auto b = asio::co_spawn(io, ref.refreshAPIBase("https://old.example/api"), asio::use_future);
  io.run();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(std::count(script.asked.begin(), script.asked.end(), kDirect), 1);
  EXPECT_EQ(base, "https://home.example/api");
  EXPECT_EQ(saved, std::vector<std::string>{"https://home.example/api"});
  EXPECT_EQ(ref.apiRoute(), "direct");
  EXPECT_EQ(routes, std::vector<std::string>{"direct"});
  EXPECT_TRUE(logs.has(
      "api route: source=direct learned=https://home.example effective=https://home.example/api changed=true"));

  // Within the quiet period: no race; the answer is whether the base differs from the failed one.
  script.asked.clear();
  EXPECT_FALSE(runOn(io, ref.refreshAPIBase("https://home.example/api")));
  EXPECT_TRUE(runOn(io, ref.refreshAPIBase("https://old.example/api")));
  EXPECT_TRUE(script.asked.empty());

  // After it, a failed race keeps the base and the route.
  ref.setQuietPeriod(0s);
  script.answers[kDirect] = Answer{.fail = true};
  EXPECT_FALSE(runOn(io, ref.refreshAPIBase("https://home.example/api")));
  EXPECT_EQ(base, "https://home.example/api");
  EXPECT_EQ(ref.apiRoute(), "direct");
  EXPECT_TRUE(ref.apiLast().base.empty());
  EXPECT_TRUE(logs.has("api 竞速失败，沿用当前地址 https://home.example/api: 所有线路都失败了:"));
}

TEST_F(RaceFixture, WaitersReleasedWhenTheRaceThrows) {
  int calls = 0;
  ApiBaseTarget target{[&]() -> std::string {
                         // The first read is the race's own; it throws out of the race.
                         if (calls++ == 0) throw std::runtime_error("boom");
                         return "https://x.example/api";
                       },
                       nullptr, nullptr, nullptr};
  ApiBaseRefresher ref(io.get_executor(), deps, target, "");
  script.answers[kDirect] = Answer{.body = "{}", .delay = 20ms};
  auto a = asio::co_spawn(io, ref.refreshAPIBase(""), asio::use_future);
  auto b = asio::co_spawn(io, ref.refreshAPIBase(""), asio::use_future);
  io.run();  // returns only when both are done: the waiter was released
  EXPECT_THROW(a.get(), std::runtime_error);
  EXPECT_TRUE(b.get());
  // And the next refresh after the quiet period races again instead of waiting forever.
  ref.setQuietPeriod(0s);
  EXPECT_TRUE(runOn(io, ref.refreshAPIBase("")));
}

}  // namespace
}  // namespace varkel::apibase
