// The control API's guard, route table, answer helpers, page handler and HTTP server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/http/control_server.h"
#include "core/service/service.h"
#include "lib/base/log.h"
#include "lib/base/runtime.h"
#include "tests/core/control_http.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::http;
using namespace varkel::service;
using namespace std::chrono_literals;
using varkel::testing::RawConn;
using varkel::testing::rawRequest;
using varkel::testing::roundTrip;

namespace {

json okAnswer() { return json{{"ok", true}}; }

Task<void> okHandler(http::ControlRequest& req, http::ControlResponse& resp) {
  writeJSON(resp, okAnswer());
  co_return;
}

// Answers with the body's length, or the read error as a plain 400.
Task<void> echoLengthHandler(http::ControlRequest& req, http::ControlResponse& resp) {
  auto body = co_await req.readBody();
  if (!body.ok()) {
    writeError(resp, 400, body.error().text());
    co_return;
  }
  resp.status = 200;
  resp.body = std::to_string(body->size());
}

// The route table the guard tests run against: a few answering paths and the page handler.
http::ControlHandler testRoutes() {
  auto mux = std::make_shared<http::ControlMux>();
  mux->handle("/v1/status", okHandler);
  mux->handle("/v1/quit", okHandler);
  mux->handle("/v1/connect", okHandler);
  mux->handle("/v1/echo", echoLengthHandler);
  mux->fallback(service::guiHandler);
  return [mux](http::ControlRequest& req, http::ControlResponse& resp) { return mux->serve(req, resp); };
}

struct Served {
  http::ControlResponse resp;
  std::optional<std::size_t> bodyLimit;
};

Task<Served> serveOnce(http::ControlHandler h, http::ControlRequest req) {
  Served out;
  co_await h(req, out.resp);
  out.bodyLimit = req.bodyLimit;
  co_return out;
}

Served call(const http::ControlHandler& h, std::string method, std::string path, std::string host,
            std::vector<std::pair<std::string, std::string>> headers = {},
            Result<uint32_t> peerUid = static_cast<uint32_t>(::geteuid())) {
  http::ControlRequest req;
  req.peerUid = std::move(peerUid);
  req.method = std::move(method);
  req.path = path;
  req.target = std::move(path);
  req.host = std::move(host);
  req.headers = std::move(headers);
  return varkel::testing::run_task(serveOnce(h, std::move(req)));
}

// A ControlServer on a loopback port, its loop on a thread of its own.
class LiveServer {
 public:
  explicit LiveServer(http::ControlServerOptions opts = http::ControlServerOptions()) {
    auto ln = http::listenTCP(rt_.net().get_executor(), "127.0.0.1:0");
    if (!ln.ok()) throw std::runtime_error(ln.error().text());
    port_ = ln->local_endpoint().port();
    addr_ = "127.0.0.1:" + std::to_string(port_);
    srv_ = std::make_shared<http::ControlServer>(rt_.net().get_executor(), guardControl(testRoutes(), addr_), opts);
    asio::co_spawn(rt_.net(), srv_->serve(std::move(*ln)),
                   [this](std::exception_ptr, Error e) { result_.set_value(e); });
    thread_ = std::thread([this] { rt_.run(); });
  }
  ~LiveServer() {
    srv_->close();
    rt_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  const std::string& addr() const { return addr_; }
  http::ControlServer& server() { return *srv_; }
  std::future<Error> result() { return result_.get_future(); }

 private:
  Runtime rt_{1};
  std::shared_ptr<http::ControlServer> srv_;
  uint16_t port_ = 0;
  std::string addr_;
  std::promise<Error> result_;
  std::thread thread_;
};

}  // namespace

TEST(ControlGuard, RefusesAndAdmitsAsATable) {
  const http::ControlHandler h = guardControl(testRoutes(), "127.0.0.1:9976");
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* host;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;   // exact body, or nullptr for "any"
    bool guardHeaders;  // X-Frame-Options DENY present
  } cases[] = {
      {"control address", "GET", "/v1/status", "127.0.0.1:9976", {}, 200, "{\"ok\":true}\n", true},
      {"host is lower-cased", "GET", "/v1/status", "LOCALHOST:9976", {}, 200, nullptr, true},
      {"IPv6 loopback", "POST", "/v1/status", "[::1]:9976", {}, 200, nullptr, true},
      {"other port", "GET", "/v1/status", "127.0.0.1:80", {}, 403, "forbidden host\n", false},
      {"other name, same port", "GET", "/v1/status", "evil.example:9976", {}, 403, "forbidden host\n", false},
      {"no host", "GET", "/", "", {}, 403, "forbidden host\n", false},
      {"foreign host on the page", "GET", "/", "evil.example", {}, 403, "forbidden host\n", false},
      {"origin names another allowed host",
       "GET",
       "/v1/status",
       "127.0.0.1:9976",
       {{"Origin", "http://localhost:9976"}},
       403,
       "forbidden origin\n",
       false},
      {"origin of the page itself",
       "POST",
       "/v1/status",
       "127.0.0.1:9976",
       {{"Origin", "http://127.0.0.1:9976"}},
       200,
       nullptr,
       true},
      {"origin compared as sent",
       "GET",
       "/v1/status",
       "LOCALHOST:9976",
       {{"Origin", "http://localhost:9976"}},
       403,
       "forbidden origin\n",
       false},
      {"empty origin passes", "GET", "/v1/status", "127.0.0.1:9976", {{"Origin", ""}}, 200, nullptr, true},
      {"foreign origin on the page is not checked",
       "GET",
       "/",
       "127.0.0.1:9976",
       {{"Origin", "http://evil.example"}},
       200,
       nullptr,
       true},
      {"cross-site fetch",
       "GET",
       "/v1/status",
       "127.0.0.1:9976",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "forbidden\n",
       false},
      {"same-site fetch",
       "GET",
       "/v1/status",
       "127.0.0.1:9976",
       {{"Sec-Fetch-Site", "same-site"}},
       403,
       "forbidden\n",
       false},
      {"same-origin fetch",
       "GET",
       "/v1/status",
       "127.0.0.1:9976",
       {{"Sec-Fetch-Site", "same-origin"}},
       200,
       nullptr,
       true},
      {"user-started fetch", "GET", "/v1/status", "127.0.0.1:9976", {{"Sec-Fetch-Site", "none"}}, 200, nullptr, true},
      {"GET on a POST-only path", "GET", "/v1/connect", "127.0.0.1:9976", {}, 405, "method not allowed\n", false},
      {"POST on a POST-only path", "POST", "/v1/connect", "127.0.0.1:9976", {}, 200, nullptr, true},
      {"quit is not POST-only", "GET", "/v1/quit", "127.0.0.1:9976", {}, 200, nullptr, true},
      // Quit from a page elsewhere (an image or a link) in a browser that sends neither Origin nor
      // Sec-Fetch-Site: its Referer names the other origin.
      {"quit with a foreign referer",
       "GET",
       "/v1/quit",
       "127.0.0.1:9976",
       {{"Referer", "https://evil.example/page.html"}},
       403,
       "forbidden origin\n",
       false},
      {"quit with a referer on another loopback port",
       "GET",
       "/v1/quit",
       "127.0.0.1:9976",
       {{"Referer", "http://127.0.0.1:8080/"}},
       403,
       "forbidden origin\n",
       false},
      {"quit with a referer on another allowed name",
       "POST",
       "/v1/quit",
       "127.0.0.1:9976",
       {{"Referer", "http://localhost:9976/"}},
       403,
       "forbidden origin\n",
       false},
      {"quit with a referer whose path names the control address",
       "GET",
       "/v1/quit",
       "127.0.0.1:9976",
       {{"Referer", "http://evil.example/http://127.0.0.1:9976/"}},
       403,
       "forbidden origin\n",
       false},
      {"quit with a referer that is no URL",
       "GET",
       "/v1/quit",
       "127.0.0.1:9976",
       {{"Referer", "127.0.0.1:9976"}},
       403,
       "forbidden origin\n",
       false},
      {"quit from the page itself",
       "GET",
       "/v1/quit",
       "127.0.0.1:9976",
       {{"Referer", "http://127.0.0.1:9976/index.html?x#y"}},
       200,
       nullptr,
       true},
      {"quit from the page, host case differs",
       "POST",
       "/v1/quit",
       "LOCALHOST:9976",
       {{"Referer", "HTTP://localhost:9976"}},
       200,
       nullptr,
       true},
      {"quit with an empty referer", "GET", "/v1/quit", "127.0.0.1:9976", {{"Referer", ""}}, 200, nullptr, true},
      {"a foreign referer elsewhere is not checked",
       "GET",
       "/v1/status",
       "127.0.0.1:9976",
       {{"Referer", "https://evil.example/"}},
       200,
       nullptr,
       true},
      {"POST-only path without a handler", "GET", "/v1/acct/login", "127.0.0.1:9976", {}, 405, nullptr, false},
      {"unknown /v1/ path reaches the page handler",
       "GET",
       "/v1/nothing",
       "127.0.0.1:9976",
       {},
       404,
       "404 page not found\n",
       true},
      {"page", "GET", "/", "127.0.0.1:9976", {}, 200, nullptr, true},
      {"page by name", "GET", "/index.html", "localhost:9976", {}, 200, nullptr, true},
      {"other file", "GET", "/app.js", "127.0.0.1:9976", {}, 404, "404 page not found\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = call(h, c.method, c.path, c.host, c.headers);
    EXPECT_EQ(s.resp.status, c.status);
    if (c.body) { EXPECT_EQ(s.resp.body, c.body); }
    EXPECT_EQ(s.resp.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(s.resp.header("X-Frame-Options"), c.guardHeaders ? "DENY" : "");
    if (c.status == 405) { EXPECT_EQ(s.resp.header("Allow"), "POST"); }
    if (c.status >= 400) { EXPECT_EQ(s.resp.header("Content-Type"), "text/plain; charset=utf-8"); }
  }
}

namespace {

// Log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    setLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { setLogSink(nullptr); }
  int count(std::string_view part) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace

TEST(ControlGuard, ServesOnlyTheOwnersAccounts) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto mux = std::make_shared<http::ControlMux>();
  http::ControlHandler counted = [ran](http::ControlRequest&, http::ControlResponse& resp) -> Task<void> {
    ++*ran;
    writeJSON(resp, okAnswer());
    co_return;
  };
  for (const char* p : {"/v1/status", "/v1/acct/me", "/v1/acct/nodes", "/v1/quit"}) mux->handle(p, counted);
  mux->fallback(counted);
  const http::ControlHandler h = http::guardControl(
      [mux](http::ControlRequest& req, http::ControlResponse& resp) { return mux->serve(req, resp); }, "127.0.0.1:9976",
      {1000, 0});
  LogLines log;
  const Result<uint32_t> unknown = Error("peer owner of 127.0.0.1:5000: no such socket on this host");
  struct Case {
    const char* name;
    Result<uint32_t> peer;
    const char* method;
    const char* path;
    const char* host;
    int status;
    const char* body;  // exact body, or nullptr for "any"
  } cases[] = {
      {"owner", 1000u, "GET", "/v1/status", "127.0.0.1:9976", 200, "{\"ok\":true}\n"},
      {"root", 0u, "GET", "/v1/acct/me", "127.0.0.1:9976", 200, nullptr},
      {"owner still meets the other checks", 1000u, "GET", "/v1/status", "evil.example:9976", 403, "forbidden host\n"},
      {"other account, page", 65534u, "GET", "/", "127.0.0.1:9976", 403, "forbidden user\n"},
      {"other account, status", 65534u, "POST", "/v1/status", "127.0.0.1:9976", 403, "forbidden user\n"},
      {"other account, profile", 65534u, "GET", "/v1/acct/me", "127.0.0.1:9976", 403, "forbidden user\n"},
      {"other account, node credentials", 65534u, "GET", "/v1/acct/nodes", "127.0.0.1:9976", 403, "forbidden user\n"},
      {"other account, quit", 65534u, "POST", "/v1/quit", "127.0.0.1:9976", 403, "forbidden user\n"},
      {"other account refused before the host check", 65534u, "GET", "/v1/status", "evil.example", 403,
       "forbidden user\n"},
      {"a second other account", 1001u, "GET", "/v1/status", "127.0.0.1:9976", 403, "forbidden user\n"},
      {"sender unknown", unknown, "GET", "/v1/status", "127.0.0.1:9976", 403, "forbidden user\n"},
      {"sender unknown again", unknown, "GET", "/", "127.0.0.1:9976", 403, "forbidden user\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = ran->load();
    Served s = call(h, c.method, c.path, c.host, {}, c.peer);
    EXPECT_EQ(s.resp.status, c.status);
    if (c.body) { EXPECT_EQ(s.resp.body, c.body); }
    if (std::string(c.body ? c.body : "") == "forbidden user\n") {
      EXPECT_EQ(ran->load(), before) << "a handler ran for a refused account";
      EXPECT_EQ(s.resp.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(s.resp.header("X-Frame-Options"), "");
    }
  }
  // One line per refused account, however often it asks.
  EXPECT_EQ(log.count("refused requests from uid 65534"), 1);
  EXPECT_EQ(log.count("refused requests from uid 1001"), 1);
  EXPECT_EQ(log.count("refused a request whose sender could not be determined: peer owner of 127.0.0.1:5000"), 1);
  EXPECT_EQ(log.count("uid 1000"), 0);
}

TEST(ControlGuard, LimitsBodiesOnlyUnderV1) {
  const http::ControlHandler h = guardControl(testRoutes(), "127.0.0.1:9976");
  EXPECT_EQ(call(h, "POST", "/v1/status", "127.0.0.1:9976").bodyLimit, http::kControlBodyLimit);
  EXPECT_EQ(call(h, "POST", "/", "127.0.0.1:9976").bodyLimit, std::nullopt);
}

TEST(ControlGuard, AllowedHostsAndPostOnlyPaths) {
  using Set = std::set<std::string>;
  EXPECT_EQ(http::allowedHosts("127.0.0.1:9976"), (Set{"127.0.0.1:9976", "localhost:9976", "[::1]:9976"}));
  EXPECT_EQ(http::allowedHosts(":9976"), (Set{":9976", "127.0.0.1:9976", "localhost:9976", "[::1]:9976"}));
  EXPECT_EQ(http::allowedHosts("[::1]:80"), (Set{"[::1]:80", "127.0.0.1:80", "localhost:80"}));
  EXPECT_EQ(http::allowedHosts("localhost"), (Set{"localhost"}));    // no port: only itself
  EXPECT_EQ(http::allowedHosts("127.0.0.1:"), (Set{"127.0.0.1:"}));  // empty port: only itself

  const auto& post = http::postOnlyPaths();
  EXPECT_EQ(post.size(), 24u);
  for (const char* p : {"/v1/connect", "/v1/rules/update", "/v1/acct/ticket", "/v1/open_site", "/v1/socks5"}) {
    EXPECT_EQ(post.count(p), 1u) << p;
  }
  for (const char* p : {"/v1/status", "/v1/quit", "/v1/nodes", "/v1/acct/withdraw_apply", "/v1/update/check"}) {
    EXPECT_EQ(post.count(p), 0u) << p;
  }
}

TEST(ControlAnswers, JSONIsCompactSortedAndEndsTheLine) {
  http::ControlResponse r;
  r.status = 500;
  writeJSON(r, json{{"b", 1}, {"a", json{{"d", "节点"}, {"c", json::array({1, "x"})}}}, {"ok", false}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"a\":{\"c\":[1,\"x\"],\"d\":\"节点\"},\"b\":1,\"ok\":false}\n");

  http::ControlResponse e;
  writeError(e, 502, "upstream down");
  EXPECT_EQ(e.status, 502);
  EXPECT_EQ(e.body, "upstream down\n");
  EXPECT_EQ(e.header("X-Content-Type-Options"), "nosniff");
}

TEST(ControlPage, ServesTheEmbeddedPageUncachedUnderItsOwnPolicy) {
  const http::ControlHandler h = guardControl(testRoutes(), "127.0.0.1:9976");
  Served a = call(h, "GET", "/", "127.0.0.1:9976");
  Served b = call(h, "GET", "/index.html", "127.0.0.1:9976");
  EXPECT_EQ(a.resp.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.resp.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.resp.body, b.resp.body);
  // One assembled file: the markers are replaced, and the page's code calls the control API.
  EXPECT_NE(a.resp.body.find("<title>岚途</title>"), std::string::npos);
  EXPECT_NE(a.resp.body.find("/v1/status"), std::string::npos);
  EXPECT_EQ(a.resp.body.find("@SCRIPT@"), std::string::npos);
  EXPECT_EQ(a.resp.body.find("@STYLE@"), std::string::npos);
  EXPECT_EQ(a.resp.header("Content-Security-Policy"), service::pagePolicy(a.resp.body));
  EXPECT_NE(a.resp.header("Content-Security-Policy").find("script-src 'sha256-"), std::string::npos);
}

TEST(ControlPage, PolicyAdmitsExactlyTheInlineCode) {
  struct Case {
    const char* html;
    const char* scripts;
    const char* styles;
  };
  const Case cases[] = {
      {"<style>b{}</style><script>a()</script>", " 'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='",
       " 'sha256-7yqHVAesot11p6HczDsgKRipvI5UPgs97z80zNXlans='"},
      {"<script></script><script>a()</script>",
       " 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=' 'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='",
       " 'none'"},
      // An element left open admits nothing.
      {"<script>a()", " 'none'", " 'none'"},
  };
  for (const auto& c : cases) {
    const std::string p = service::pagePolicy(c.html);
    EXPECT_NE(p.find(std::string("script-src") + c.scripts + ";"), std::string::npos) << c.html << " -> " << p;
    EXPECT_NE(p.find(std::string("style-src") + c.styles + ";"), std::string::npos) << c.html << " -> " << p;
    EXPECT_NE(p.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(p.find("connect-src 'self'"), std::string::npos);
  }
}

// ---- the server on a socket -------------------------------------------------------------------

TEST(ControlServer, BodyLimitFailsTheHandlersRead) {
  // The limit is 65536 bytes. The chunked case declares no total length, so the server has to
  // count while reading: its chunk size 10001 is hexadecimal for 65537, one byte over.
  LiveServer s;
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"at the limit", rawRequest("POST", "/v1/echo", s.addr(), {}, std::string(65536, 'a')), 200, "65536"},
      {"one byte over", rawRequest("POST", "/v1/echo", s.addr(), {}, std::string(65537, 'a')), 400,
       "http: request body too large\n"},
      {"chunked over the limit",
       "POST /v1/echo HTTP/1.1\r\nHost: " + s.addr() + "\r\nTransfer-Encoding: chunked\r\n\r\n" + "10001\r\n" +
           std::string(65537, 'b') + "\r\n0\r\n\r\n",
       400, "http: request body too large\n"},
      {"waits with 100-continue",
       rawRequest("POST", "/v1/echo", s.addr(), {{"Expect", "100-continue"}}, std::string(10, 'c')), 200, "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.readResponse();
    ASSERT_TRUE(r.has_value());
    // The client sends its body without waiting for permission, so an interim 100 may or may not
    // come first. It has no body, and the next read starts at the final answer.
    if (r->status == 100) r = conn.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

// The server asks who owns each accepted connection once, with the tuple of that connection, and
// the guard decides every request of it by that answer.
TEST(ControlServer, AsksForThePeersOwnerOncePerConnection) {
  struct Seen {
    std::mutex mu;
    int calls = 0;
    uint16_t remotePort = 0, localPort = 0;
    uint32_t answer = 0;
  };
  auto seen = std::make_shared<Seen>();
  seen->answer = static_cast<uint32_t>(::geteuid());
  http::ControlServerOptions opts;
  opts.peerUid = [seen](const asio::ip::tcp::endpoint& local,
                        const asio::ip::tcp::endpoint& remote) -> Result<uint32_t> {
    std::lock_guard<std::mutex> lk(seen->mu);
    seen->calls++;
    seen->localPort = local.port();
    seen->remotePort = remote.port();
    return seen->answer;
  };
  LiveServer srv(opts);
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(c.send(rawRequest("GET", "/v1/status", srv.addr(), {}, "", false)));
      auto r = c.readResponse();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
    }
  }
  {
    std::lock_guard<std::mutex> lk(seen->mu);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->localPort, srv.port());
    EXPECT_NE(seen->remotePort, 0);
    seen->answer = 65533;  // neither us nor root
  }
  auto refused = roundTrip(srv.port(), rawRequest("POST", "/v1/quit", srv.addr()));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "forbidden user\n");
}

TEST(ControlServer, KeepsConnectionsAliveAndRefusesGarbage) {
  LiveServer s;
  {
    RawConn conn(s.port());
    // The requests leave out Connection: close, so all three must be answered on one connection.
    // The query ?x=1 must not take part in route matching.
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(conn.send(rawRequest("GET", "/v1/status?x=1", s.addr(), {}, "", false)));
      auto r = conn.readResponse();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, "{\"ok\":true}\n");
    }
  }
  // Percent-escapes are decoded before routing and guarding.
  auto esc = roundTrip(s.port(), rawRequest("GET", "/v1/st%61tus", s.addr()));
  ASSERT_TRUE(esc.has_value());
  EXPECT_EQ(esc->body, "{\"ok\":true}\n");
  auto escPost = roundTrip(s.port(), rawRequest("GET", "/v1/%63onnect", s.addr()));
  ASSERT_TRUE(escPost.has_value());
  // %63 is the letter c, so the path is /v1/connect and GET is refused. If the guard compared the
  // undecoded path, it would miss the POST-only entry and the handler would answer 200.
  EXPECT_EQ(escPost->status, 405);

  // In order: no valid request line, a broken percent-escape, an HTTP/1.1 request without Host,
  // and one with two Host headers. The server answers 400 by itself, whereas an empty host that
  // reaches the guard gets 403.
  for (std::string bad : {std::string("NOT HTTP AT ALL\r\n\r\n"), "GET /%zz HTTP/1.1\r\nHost: " + s.addr() + "\r\n\r\n",
                          std::string("GET / HTTP/1.1\r\n\r\n"),
                          "GET / HTTP/1.1\r\nHost: " + s.addr() + "\r\nHost: " + s.addr() + "\r\n\r\n"}) {
    RawConn conn(s.port());
    ASSERT_TRUE(conn.send(bad));
    auto r = conn.readResponse();
    ASSERT_TRUE(r.has_value()) << bad;
    EXPECT_EQ(r->status, 400) << bad;
    // After a malformed request the start of the next one cannot be known, so the connection must
    // not be used again.
    EXPECT_TRUE(conn.closedByPeer()) << bad;
  }
}

TEST(ControlServer, ClosesConnectionsThatSendNoHeader) {
  http::ControlServerOptions o;
  o.headerTimeout = 300ms;
  LiveServer s(o);
  RawConn silent(s.port());
  EXPECT_TRUE(silent.closedByPeer());
  RawConn partial(s.port());
  ASSERT_TRUE(partial.send("GET /v1/status HTTP/1.1\r\nHost: " + s.addr() + "\r\n"));
  EXPECT_TRUE(partial.closedByPeer());
}

TEST(ControlServer, CloseCutsOpenConnectionsAndEndsServe) {
  LiveServer s;
  auto result = s.result();
  RawConn idle(s.port());
  ASSERT_TRUE(idle.send(rawRequest("GET", "/v1/status", s.addr(), {}, "", false)));
  ASSERT_TRUE(idle.readResponse().has_value());
  s.server().close();
  EXPECT_TRUE(idle.closedByPeer());
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  Error e = result.get();
  EXPECT_TRUE(e.is(http::kServerClosed)) << e.text();
  RawConn late(s.port());
  EXPECT_FALSE(late.ok());
}

TEST(ControlServer, ListenRetryGivesUpWithTheBindError) {
  asio::io_context io;
  auto first = http::listenTCP(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  std::string addr = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
  http::ListenRetry quick;
  quick.window = 200ms;
  quick.interval = 50ms;
  auto second = listenRetry(io.get_executor(), addr, quick);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "listen tcp " + addr + ": bind: address already in use");

  // Once the port is released a retry succeeds.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    first->close();
  });
  http::ListenRetry patient;
  patient.window = 10s;
  patient.interval = 20ms;
  auto third = listenRetry(io.get_executor(), addr, patient);
  release.join();
  EXPECT_TRUE(third.ok()) << third.error().text();

  for (const char* bad : {"no-port", "1.2.3.4:5:6", "[::1", "127.0.0.1:99999"}) {
    EXPECT_FALSE(http::listenTCP(io.get_executor(), bad).ok()) << bad;
  }
}
