/*
 * Drives the JSON-RPC client and its codec, with a small HTTP server on raw sockets standing at
 * the far end, so a test decides the exact bytes the client gets back. A client test sets the
 * reply or makes the server hang, runs the Call coroutine to its end through run_task, then checks
 * the Error, the decoded result and the requests the server recorded. The server works on its own
 * thread and shares the reply and the record with the test under a mutex. The reply has to be set
 * before the call that should receive it. The codec test works on strings alone.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/jrpc/jrpc.h"
#include "lib/protocol/protocol.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace std::chrono_literals;
namespace vt = varkel::testing;

namespace {

// Content-Length is counted from the body in bytes, so an empty body announces 0 and the client
// does not wait for more. Connection: close matches the server, which closes the socket after one
// answer.
std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Status\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A one-answer-per-connection HTTP server on loopback: records each request and sends the reply
// set by the test, or holds the connection without answering when hang is set.
class FakeServer {
 public:
  struct Seen {
    std::string head;  // request line and headers
    std::string body;
  };

  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads back
  // which one it was. The thread starts last, once the socket listens and port_ is known.
  FakeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("fake server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The thread notices stop_ at its next poll or sleep, within about 20 ms. It is joined before
  // the socket is closed, so loop() never polls a closed descriptor.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // The path is appended as it stands, so it needs its own leading slash.
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The reply stays in force for later connections until it is replaced. serve() copies it once a
  // request has been read in full.
  void reply(std::string raw) {
    std::lock_guard l(mu_);
    reply_ = std::move(raw);
  }
  // Nothing clears this again. A request that is left hanging is still recorded first.
  void hang() { hang_ = true; }
  // Returns a copy, so the test can look through it without the lock while the server thread may
  // still append.
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  // Polls in slices of 20 ms so that stop_ is noticed without any traffic. A closed or failed
  // connection also counts as readable, and the accept or read that follows reports it. False
  // means the server is stopping.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Connections are served strictly one after another, so a hanging one keeps later ones waiting
  // in the listen queue until the server stops.
  void loop() {
    while (wait_readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  // Collects input until the head and the announced body are complete. With a head of 100 bytes
  // and Content-Length 40 that is at 100 + 4 + 40 = 144 bytes, where 4 is the blank-line marker.
  void serve(int c) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos, want = 0;
    while (wait_readable(c)) {
      ssize_t n = ::read(c, buf, sizeof buf);
      // A peer that closes before its request is complete leaves no record and gets no answer.
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      // The whole buffer is searched again after a read, so a marker split between two reads is
      // still found. Once found, the body length is worked out a single time.
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        // The 16 skips "Content-Length: ", and stoul stops at the carriage return after the
        // digits. Without the header the request is taken to have no body.
        auto cl = in.find("Content-Length: ");
        want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    }
    // Stopping can end the loop before the head is complete. head_end may then still be npos and
    // must not be used to split the input.
    if (stop_) return;
    std::string reply;
    {
      // The request is recorded before the answer goes out, so a test that has its answer will
      // find the request in seen().
      std::lock_guard l(mu_);
      seen_.push_back({in.substr(0, head_end), in.substr(head_end + 4)});
      reply = reply_;
    }
    if (hang_) {
      while (!stop_) std::this_thread::sleep_for(10ms);
      return;
    }
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // Set by the test's thread and read by the server's thread without the mutex, hence atomic.
  std::atomic<bool> stop_{false}, hang_{false};
  // Guards reply_ and seen_.
  std::mutex mu_;
  std::string reply_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace

TEST(JrpcCall, SendsOnePostWithTheRequestAndDecodesTheResult) {
  FakeServer srv;
  srv.reply(http_reply(200, R"({"result":{"uid":12,"secret":"abc"},"error":null,"id":1})"));
  jrpc::Client client(srv.url("/rpc/v1"));
  protocol::RegisterResponse reg;
  Error err = vt::run_task(client.Call("v1.register_user", jrpc::kNoParams, &reg));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(reg, (protocol::RegisterResponse{12, "abc"}));

  // Parameters of a record, and the counter moving on; an answer with another id is accepted.
  srv.reply(http_reply(200, R"({"result":{"token":{"uid":12,"exp":99}},"id":7})"));
  protocol::AuthResponse auth;
  ASSERT_FALSE(vt::run_task(client.Call("v1.authenticate", protocol::AuthRequest{12, "abc"}, &auth)));
  EXPECT_EQ(auth.token.uid, 12u);
  EXPECT_EQ(auth.token.exp, 99);
  // The counter holds the last id sent: 1 for the first call, 2 for the second. The 7 in the
  // second answer does not influence it.
  EXPECT_EQ(client.idCounter(), 2u);

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The endpoint is used exactly as given.
  EXPECT_TRUE(seen[0].head.starts_with("POST /rpc/v1 HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("Content-Type: application/json\r\n"), std::string::npos) << seen[0].head;
  // Without parameters "params" is an empty object, never null.
  EXPECT_EQ(json::parse(seen[0].body), (json{{"method", "v1.register_user"}, {"params", json::object()}, {"id", 1}}));
  EXPECT_EQ(json::parse(seen[1].body),
            (json{{"method", "v1.authenticate"}, {"params", {{"uid", 12}, {"secret", "abc"}}}, {"id", 2}}));
}

// Three kinds of text are told apart. An error sent by the broker comes through bare, HTTP and
// envelope failures are prefixed with "jrpc: " and the method, and a result that does not fit the
// wanted type gives the JSON error without that prefix.
TEST(JrpcCall, FailureTexts) {
  struct Case {
    const char* name;
    std::string reply;
    // Chooses between the two forms of Call, with and without a place for the result.
    bool want_result;
    std::string want;  // exact text, or a prefix when it ends in '*'
  } cases[] = {
      {"broker error alone", http_reply(200, R"({"error":"bad token","id":1})"), true, "bad token"},
      {"error beats result", http_reply(200, R"({"result":{},"error":"token expired","id":1})"), false,
       "token expired"},
      {"non-200 with body", http_reply(502, "upstream down"), true, "jrpc: v1.get_routes: http 502: upstream down"},
      {"non-200 empty", http_reply(404, ""), false, "jrpc: v1.get_routes: http 404: "},
      {"not json", http_reply(200, "<html>"), true, "jrpc: v1.get_routes: bad response: json: *"},
      {"empty body", http_reply(200, ""), true, "jrpc: v1.get_routes: bad response: EOF"},
      {"array body", http_reply(200, "[1]"), true,
       "jrpc: v1.get_routes: bad response: json: cannot unmarshal array into value of type Response"},
      {"error object", http_reply(200, R"({"error":{"code":1},"id":1})"), true,
       "jrpc: v1.get_routes: bad response: json: cannot unmarshal object into field Response.error of type string"},
      {"string id", http_reply(200, R"({"result":{},"id":"1"})"), true,
       "jrpc: v1.get_routes: bad response: json: cannot unmarshal string into field Response.id of type uint64"},
      {"missing result", http_reply(200, R"({"id":1})"), true, "unexpected end of JSON input"},
      {"result of the wrong shape", http_reply(200, R"({"result":{"exit":{"hostname":5}},"id":1})"), true,
       "json: cannot unmarshal number into field ExitDescriptor.hostname of type string"},
      {"result not an object", http_reply(200, R"({"result":"x","id":1})"), true,
       "json: cannot unmarshal string into value of type RouteResponse"},
  };
  for (const auto& c : cases) {
    FakeServer srv;
    srv.reply(c.reply);
    jrpc::Client client(srv.url());
    protocol::RouteResponse routes;
    Error err = c.want_result ? vt::run_task(client.Call("v1.get_routes", protocol::GetRoutesRequest{}, &routes))
                              : vt::run_task(client.Call("v1.get_routes", protocol::GetRoutesRequest{}));
    ASSERT_TRUE(err) << c.name;
    if (c.want.ends_with('*')) {
      // The star is cut off and the rest compared as a prefix, which leaves the wording of the
      // parser's complaint open.
      EXPECT_TRUE(err.text().starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want) << c.name;
    }
  }
}

// The envelope is read leniently: reading ends with the first JSON value, and key case does not
// matter. A missing result is fine here because the caller asks for none, while the "missing
// result" case above asks for one and fails.
TEST(JrpcCall, AcceptsWhatAStreamDecoderAccepts) {
  struct Case {
    const char* name;
    std::string body;
    bool want_result;
  } cases[] = {
      {"trailing bytes after the object", R"({"result":{"bridges":[{"name":"b"}]},"id":1} trailing)", true},
      {"keys in any case", R"({"RESULT":{"bridges":[{"name":"b"}]},"Error":null,"ID":1})", true},
      {"no result and nothing wanted", R"({"id":1})", false},
      {"null result and nothing wanted", R"({"result":null,"id":1})", false},
  };
  for (const auto& c : cases) {
    FakeServer srv;
    srv.reply(http_reply(200, c.body));
    jrpc::Client client(srv.url());
    protocol::RouteResponse routes;
    Error err = c.want_result ? vt::run_task(client.Call("v1.get_routes", protocol::GetRoutesRequest{}, &routes))
                              : vt::run_task(client.Call("v1.get_routes", protocol::GetRoutesRequest{}));
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    if (c.want_result) {
      ASSERT_EQ(routes.bridges.size(), 1u) << c.name;
      EXPECT_EQ(routes.bridges[0].name, "b");
    }
  }
}

TEST(JrpcCall, TransportFailuresCarryTheMethodAndCause) {
  {
    FakeServer srv;
    srv.hang();
    // The server holds the connection open, so the client's own 300 ms limit is what ends the
    // call.
    jrpc::Client client(srv.url(), std::chrono::milliseconds(300));
    Error err = vt::run_task(client.Call("v1.get_nodes", protocol::GetNodesRequest{}));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.timeout()) << err.text();
    EXPECT_TRUE(err.text().starts_with("jrpc: v1.get_nodes: Post \"" + srv.url() + "\": ")) << err.text();
  }
  {
    // Nothing listens on a port that was just free.
    std::string url = "http://127.0.0.1:" + std::to_string(vt::free_port());
    jrpc::Client client(url);
    Error err = vt::run_task(client.Call("v1.authenticate", protocol::AuthRequest{}));
    ASSERT_TRUE(err);
    // A refused connection must stay distinguishable from a time-out.
    EXPECT_FALSE(err.timeout());
    EXPECT_TRUE(err.text().starts_with("jrpc: v1.authenticate: Post \"" + url + "\": ")) << err.text();
  }
}

// With plain json on both sides, the parameters travel unchanged and the result may be any JSON
// value, here an array rather than an object.
TEST(JrpcCall, RawJsonParamsAndResult) {
  FakeServer srv;
  srv.reply(http_reply(200, R"({"result":[1,"two",{"three":3}],"id":1})"));
  jrpc::Client client(srv.url());
  json params = {{"k", "v"}};
  json result;
  ASSERT_FALSE(vt::run_task(client.Call("x.raw", params, &result)));
  EXPECT_EQ(result, json::parse(R"([1,"two",{"three":3}])"));
  EXPECT_EQ(json::parse(srv.seen().at(0).body).at("params"), params);
}

// A client handed in is used with its own settings (here its time-out) on the caller's loop.
TEST(JrpcCall, UsesTheGivenHttpClient) {
  FakeServer srv;
  srv.hang();
  Error err = vt::run_task(
      [](std::string url) -> Task<Error> {
        HttpClientOptions opts;
        opts.timeout = 200ms;
        // The HTTP client needs the executor of the running loop, which is available inside a
        // coroutine. The URL comes in as a parameter, so the coroutine frame holds its own copy.
        auto hc = std::make_shared<HttpClient>(co_await asio::this_coro::executor, opts);
        jrpc::Client client(url, hc);
        protocol::GetNodesRequest req;
        protocol::GetNodesResponse resp;
        co_return co_await client.Call("v1.get_nodes", req, &resp);
      }(srv.url()),
      20s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.timeout()) << err.text();
  EXPECT_TRUE(err.text().starts_with("jrpc: v1.get_nodes: Post \"" + srv.url() + "\": context deadline exceeded"))
      << err.text();
}

TEST(JrpcCodec, ServerSideRequestAndResponse) {
  // "Method" with a capital still matches, as keys do on the client side.
  auto req = jrpc::decodeRequest(R"({"Method":"v1.authenticate","params":{"uid":1},"id":9})");
  ASSERT_TRUE(req.ok()) << req.error().text();
  EXPECT_EQ(req->method, "v1.authenticate");
  EXPECT_EQ(json::parse(req->params), json({{"uid", 1}}));
  EXPECT_EQ(req->id, 9u);
  // Absent parameters are read as an empty object, so a handler can parse params without a special
  // case.
  auto bare = jrpc::decodeRequest(R"({"method":"v1.register_user"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->params, "{}");
  EXPECT_FALSE(jrpc::decodeRequest("").ok());
  EXPECT_FALSE(jrpc::decodeRequest(R"({"method":5})").ok());
  EXPECT_FALSE(jrpc::decodeRequest(R"("x")").ok());

  jrpc::Response ok;
  ok.id = 3;
  ok.result = json{{"a", 1}};
  // Comparing exact text fixes the key order and shows that an unset error is left out. The same
  // holds for an unset result below.
  EXPECT_EQ(jrpc::encodeResponse(ok), R"({"id":3,"result":{"a":1}})");
  jrpc::Response bad;
  bad.id = 4;
  bad.error = "invalid token";
  EXPECT_EQ(jrpc::encodeResponse(bad), R"({"id":4,"error":"invalid token"})");
  auto back = jrpc::decodeResponse(jrpc::encodeResponse(bad));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->error, "invalid token");
  EXPECT_FALSE(back->result.has_value());
  EXPECT_EQ(back->id, 4u);

  jrpc::Request r;
  r.method = "m\"q";
  r.id = 5;
  // The quote in the method name is escaped, and parameters that were not set are written as {}.
  EXPECT_EQ(jrpc::encodeRequest(r), R"({"method":"m\"q","params":{},"id":5})");
}
