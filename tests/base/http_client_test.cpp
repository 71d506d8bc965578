/*
 * Drives HttpClient against loopback servers that run on threads of their own, while the client
 * runs on an Asio loop on the test's thread. A single request goes through fetch, which makes a
 * client inside on_loop and hands back its Result; tests that need several requests, cancellation
 * or an early end of the client give on_loop their own coroutine. Server picks its answer by path,
 * and its atomic counters let the test see what happened at the far end. Bare acceptors and
 * KeepAliveServer stand in where a connection has to stall, be reset or be reused. Failures are
 * judged by error text, kind and httpNotConnected, which tells whether the request may already
 * have reached a server.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/http_client.h"
#include "lib/base/runtime.h"
#include "tests/support/keepalive_server.h"

using namespace varkel;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// A loopback HTTP server on its own thread. Every answer closes its connection.
//   /hello            200 "hello"
//   /echo             200, body = "METHOD|x-test header|request body"
//   /big/N            200 with N bytes
//   /set-cookie       200 setting a=1;  /cookie  200, body = the Cookie header
//   /redirect         302 to /hello
//   PUT /early        413 at once, the body left unread
//   /hang             reads the request, never answers; counts the connection's close
//   /together         held until `together` requests wait there, then all answered
class Server {
 public:
  // Port 0 makes the system choose a free port, which url() reads back. The acceptor already
  // listens when the thread starts, so a client may connect as soon as the constructor returns.
  Server() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), gate_(io_) {
    // The gate never expires by itself; only cancel() releases those waiting on it.
    gate_.expires_at(asio::steady_timer::time_point::max());
    // Has to be queued before the thread calls run(), which would return at once on a loop without
    // work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    // accept_loop keeps the loop busy for good, so join() would block without this stop.
    // Coroutines still suspended are not resumed; they are destroyed along with the loop.
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acc_.local_endpoint().port()) + path;
  }

  std::atomic<int> hung_closed{0};  // /hang connections the client closed
  std::atomic<int> together = 0;    // how many /together requests to gather before answering
  // Highest value waiting_ has reached. Only the server's thread writes it; it is atomic for the
  // test's thread, which reads it.
  std::atomic<int> gathered_max{0};

 private:
  Task<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      co_await acc_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // A coroutine per connection lets a hanging or held request coexist with new ones. The
      // socket moves into that coroutine, which owns it from then on.
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  // `extra` takes whole header lines, each with its own line break, because the blank line that
  // ends the headers follows it directly. The reason phrase is a plain X for every status.
  static std::string answer(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }

  // Handles one request. Each way out destroys `s`, and that closes the connection.
  Task<void> serve(tcp::socket s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The read may run past the blank line. n counts the bytes up to and including it, so whatever
    // follows in the buffer is already the start of the body.
    std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::string head = data.substr(0, n);
    std::string body = data.substr(n);
    std::map<std::string, std::string> headers;
    // Starts after the request line. The final blank line has no colon and is skipped, which
    // leaves pos at head.size() and ends the loop.
    for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
      std::size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive; with lower-case keys a sent "X-Test" is found as
      // "x-test".
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    if (head.starts_with("PUT /early ")) {
      // Refuses the body before reading it, as servers with an upload limit do; closing with the
      // body unread resets the connection under the client's send.
      std::string out = answer(413, "too big");
      co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    std::size_t want = headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
    // The body may have come partly or wholly with the headers, so only the remainder is read. No
    // Content-Length counts as no body.
    while (body.size() < want) {
      char more[4096];
      std::size_t got = co_await s.async_read_some(asio::buffer(more), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      body.append(more, got);
    }
    std::string method = head.substr(0, head.find(' '));
    // For "PUT /echo HTTP/1.1" the method has 3 characters, the path starts at 4 and the next
    // space is at 9, so 9 - 3 - 1 = 5 characters are taken: "/echo".
    std::string path = head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);

    std::string out;
    if (path == "/hello") {
      out = answer(200, "hello");
    } else if (path == "/echo") {
      out = answer(200, method + "|" + headers["x-test"] + "|" + body, "X-Answer: yes\r\n");
    } else if (path.starts_with("/big/")) {
      out = answer(200, std::string(std::stoul(path.substr(5)), 'b'));
    } else if (path == "/set-cookie") {
      out = answer(200, "", "Set-Cookie: a=1; Path=/\r\n");
    } else if (path == "/cookie") {
      out = answer(200, headers["cookie"]);
    } else if (path == "/redirect") {
      out = answer(302, "", "Location: /hello\r\n");
    } else if (path == "/hang") {
      char c;
      // The client has nothing more to send, so this read ends when the client closes or resets
      // the connection, and ec is then set.
      co_await s.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) hung_closed++;
      co_return;
    } else if (path == "/together") {
      int now = ++waiting_;
      gathered_max = std::max(gathered_max.load(), now);
      // The request that completes the group does not wait: it wakes the others and goes on to its
      // own answer.
      if (now >= together) {
        gate_.cancel();
      } else {
        // The cancelled wait reports an error in ec, which is ignored here because only being
        // woken matters.
        co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      out = answer(200, "together");
    } else {
      out = answer(404, "");
    }
    co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  }

  // Declared before the acceptor and the timer, which are built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acc_;
  asio::steady_timer gate_;
  // Counts arrivals and is never lowered, so one Server can gather only one group. It needs no
  // atomic, as only the server's thread uses it.
  int waiting_ = 0;
  std::thread thread_;
};

HttpClientOptions local(HttpClientOptions o = {}) {
  // Sends requests straight to the loopback server, whatever proxy the machine has configured.
  o.proxy = HttpClientOptions::Proxy::kNone;
  return o;
}

// Runs the coroutine made by f(executor) on a fresh loop on this thread and returns its value.
template <class F>
auto on_loop(F f) {
  // The loop lives only for this call, so anything the coroutine started and left pending is
  // dropped on return. The call to f in the decltype below is not evaluated; the coroutine is made
  // once, for co_spawn.
  asio::io_context io;
  using T = typename decltype(f(io.get_executor()))::value_type;
  std::optional<T> out;
  asio::co_spawn(io, f(io.get_executor()), [&out](std::exception_ptr e, T v) {
    // An exception thrown in the handler leaves run_for and reaches the test, where the framework
    // reports it.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  // Returns as soon as the work runs out; 60 seconds is only the bound for a coroutine that hangs,
  // which then shows as an empty `out`.
  io.run_for(60s);
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

Result<HttpResponse> fetch(HttpRequest req, HttpClientOptions opts = local()) {
  // The captured references live in the lambda object, not in the coroutine's frame. on_loop holds
  // that object until the loop has finished, so they stay valid across each suspension.
  return on_loop([&](asio::any_io_executor ex) -> Task<Result<HttpResponse>> {
    // A client per call means that no connection or cookie carries over from one fetch to the
    // next.
    HttpClient client(ex, opts);
    co_return co_await client.request(std::move(req));
  });
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  Server srv;
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.url("/echo");
  req.headers.emplace_back("X-Test", "t1");
  req.body = std::string(100000, 'p');  // large enough that libcurl would otherwise ask for 100-continue
  // fetch takes its own copy, so req.body is still there for the comparison below.
  auto r = fetch(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 X");
  EXPECT_EQ(r->body, "PUT|t1|" + req.body);
  // The server sends "X-Answer"; the lookup has to ignore case.
  EXPECT_EQ(r->header("x-answer"), "yes");

  // An answer that comes while the body is still going out is read, not lost to the failed send.
  HttpRequest upload;
  upload.method = "PUT";
  upload.url = srv.url("/early");
  // 8 << 20 is 8388608 bytes, enough to keep the client sending when the 413 arrives.
  upload.body = std::string(8 << 20, 'u');
  auto early = fetch(upload);
  ASSERT_TRUE(early.ok()) << early.error().text();
  EXPECT_EQ(early->status, 413);
  EXPECT_EQ(early->body, "too big");

  // Any status is an answer.
  auto missing = fetch(get(srv.url("/nothing-here")));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

// A server that accepts and then says nothing: the TLS handshake never completes, so the
// connection limit, not the much longer whole-request limit, ends the request.
TEST(HttpClient, ConnectTimeoutCoversTheTlsHandshake) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  // Lives outside the thread so that the accepted connection stays open after accept returns.
  // Closing it would fail the handshake at once instead of letting it time out.
  tcp::socket held(io);
  std::thread server([&] {
    boost::system::error_code ec;
    acc.accept(held, ec);
  });

  HttpClientOptions opts;
  opts.timeout = 30s;
  opts.connectTimeout = 300ms;
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/list.txt";
  auto r = fetch(get(url), local(opts));
  // The thread ends once accept has taken the client's connection, so this does not wait for a
  // further event.
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Get \"" + url + "\": connection set-up timed out (connect or TLS handshake)");
  EXPECT_EQ(r.error().kind(), ErrKind::kTimeout);
  // No request goes out before the handshake is done, so this timeout counts as not connected.
  EXPECT_TRUE(httpNotConnected(r.error()));
}

TEST(HttpClient, WholeRequestTimeoutEndsAWaitForTheAnswer) {
  Server srv;
  HttpClientOptions opts;
  opts.timeout = 300ms;
  // Longer than the 300 ms for the whole request, the reverse of the handshake test, so only the
  // overall limit can end this one.
  opts.connectTimeout = 5s;
  std::string url = srv.url("/hang");
  auto r = fetch(get(url), local(opts));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_TRUE(r.error().timeout());
  // The request reached the server: not safe to send again elsewhere.
  EXPECT_FALSE(httpNotConnected(r.error()));
  // And the connection was given up, not left open.
  for (int i = 0; i < 250 && srv.hung_closed == 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.hung_closed, 1);
}

TEST(HttpClient, CancellationRemovesTheTransfer) {
  Server srv;
  std::string url = srv.url("/hang");
  using namespace asio::experimental::awaitable_operators;

  // Losing a race against a timer closes the connection to the server.
  bool timer_won = on_loop([&](asio::any_io_executor ex) -> Task<bool> {
    HttpClient client(ex, local());
    HttpRequest req = get(url);
    // The || operator cancels the loser and waits for it to end. Index 0 would be the request,
    // index 1 is the timer.
    auto won = co_await (client.request(std::move(req)) || sleepFor(200ms));
    co_return won.index() == 1;
  });
  EXPECT_TRUE(timer_won);
  // The server notices the close on its own thread, some time after the client is done. The loop
  // polls for up to 250 * 20 ms = 5 s and stops early once the count is reached.
  for (int i = 0; i < 250 && srv.hung_closed < 1; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(srv.hung_closed, 1);

  // Cancelled through the awaiting coroutine's slot: the error says so, and the client stays usable.
  auto [cancelled, after] = on_loop([&](asio::any_io_executor ex) -> Task<std::pair<Error, Result<HttpResponse>>> {
    HttpClient client(ex, local());
    asio::cancellation_signal sig;
    // Filled by the completion handler and polled below. Both run on this loop's thread, so no
    // lock is needed.
    std::optional<Result<HttpResponse>> got;
    HttpRequest req = get(url);
    asio::co_spawn(ex, client.request(std::move(req)),
                   asio::bind_cancellation_slot(
                       sig.slot(), [&got](std::exception_ptr, Result<HttpResponse> r) { got = std::move(r); }));
    // Gives the request time to reach the server; one cancelled earlier might never be counted in
    // hung_closed.
    co_await sleepFor(200ms);
    sig.emit(asio::cancellation_type::terminal);
    while (!got) co_await sleepFor(5ms);
    // Uses the same client, so a transfer that was not properly removed could disturb this one.
    HttpRequest next = get(srv.url("/hello"));
    auto second = co_await client.request(std::move(next));
    co_return std::make_pair(got->error(), std::move(second));
  });
  EXPECT_EQ(cancelled.kind(), ErrKind::kCanceled);
  EXPECT_EQ(cancelled.text(), "Get \"" + url + "\": context canceled");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->body, "hello");
  for (int i = 0; i < 250 && srv.hung_closed < 2; i++) std::this_thread::sleep_for(20ms);
  // The counter is cumulative: one close from the lost race, one from the cancelled request.
  EXPECT_EQ(srv.hung_closed, 2);
}

TEST(HttpClient, RequestsInFlightEndWhenTheClientGoes) {
  Server srv;
  std::string url = srv.url("/hang");
  Error err = on_loop([&](asio::any_io_executor ex) -> Task<Error> {
    // Held by pointer so that it can be destroyed while its request is still waiting.
    auto client = std::make_unique<HttpClient>(ex, local());
    std::optional<Result<HttpResponse>> got;
    HttpRequest req = get(url);
    asio::co_spawn(ex, client->request(std::move(req)),
                   [&got](std::exception_ptr, Result<HttpResponse> r) { got = std::move(r); });
    co_await sleepFor(100ms);
    // The pending request must still complete, with a cancellation error. If its handler never
    // ran, `got` would stay empty and on_loop would give up after 60 s.
    client.reset();
    while (!got) co_await sleepFor(5ms);
    co_return got->error();
  });
  EXPECT_TRUE(err.canceled()) << err.text();
}

// The limit is inclusive: 1000 bytes pass under a cap of 1000 and 1001 fail. The 300000-byte row
// goes over by far more than one byte.
TEST(HttpClient, BodyCap) {
  Server srv;
  struct Case {
    std::size_t max_body;
    std::size_t size;
    bool ok;
  } cases[] = {
      {1000, 1000, true}, {1000, 1001, false}, {1000, 300000, false}, {0, 300000, true},  // no limit
  };
  for (const auto& c : cases) {
    HttpClientOptions opts;
    opts.maxBody = c.max_body;
    std::string url = srv.url("/big/" + std::to_string(c.size));
    auto r = fetch(get(url), local(opts));
    SCOPED_TRACE(std::to_string(c.max_body) + "/" + std::to_string(c.size));
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      ASSERT_FALSE(r.ok());
      // The error is recognised by its identity; the text is compared separately and may name 1000
      // because both failing rows use that cap.
      EXPECT_TRUE(r.error().is(kHttpBodyTooLarge));
      EXPECT_EQ(r.error().text(), "Get \"" + url + "\": response body over the limit of 1000 bytes");
      EXPECT_FALSE(httpNotConnected(r.error()));
    }
  }
}

TEST(HttpClient, CookieJarIsKeptPerClient) {
  Server srv;
  auto cookies = [&](bool jar) {
    return on_loop([&](asio::any_io_executor ex) -> Task<std::pair<std::string, std::string>> {
      HttpClientOptions opts;
      opts.cookieJar = jar;
      HttpClient client(ex, local(opts));
      // Shares the loop and the options but never receives the cookie, so a cookie in its request
      // would mean a jar shared between clients.
      HttpClient other(ex, local(opts));
      HttpRequest set = get(srv.url("/set-cookie"));
      (void)co_await client.request(std::move(set));
      HttpRequest ask = get(srv.url("/cookie"));
      auto mine = co_await client.request(std::move(ask));
      HttpRequest ask_other = get(srv.url("/cookie"));
      auto theirs = co_await other.request(std::move(ask_other));
      // A failed request turns into "error", which matches no expected value, so it cannot pass
      // for an empty cookie.
      co_return std::make_pair(mine.ok() ? mine->body : "error", theirs.ok() ? theirs->body : "error");
    });
  };
  EXPECT_EQ(cookies(true), std::make_pair(std::string("a=1"), std::string()));
  EXPECT_EQ(cookies(false), std::make_pair(std::string(), std::string()));
}

TEST(HttpClient, RedirectsFollowedOrNot) {
  Server srv;
  HttpClientOptions follow;
  auto r = fetch(get(srv.url("/redirect")), local(follow));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // Reports the address that finally answered, not the one requested.
  EXPECT_EQ(r->effectiveURL, srv.url("/hello"));

  HttpClientOptions stay;
  // The 302 itself is then the answer, and its Location header is left to the caller.
  stay.followRedirects = false;
  r = fetch(get(srv.url("/redirect")), local(stay));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/hello");
}

// The server answers none of them until all are waiting at once: requests that queued behind one
// another would never get there and time out instead.
TEST(HttpClient, ManyParallelRequestsOnOneThread) {
  constexpr int kN = 50;
  Server srv;
  // Set before the first request goes out. At its initial 0, each request would be answered on
  // arrival.
  srv.together = kN;
  std::thread::id loop_thread;
  auto results = on_loop([&](asio::any_io_executor ex) -> Task<std::vector<Result<HttpResponse>>> {
    HttpClientOptions opts;
    opts.timeout = 20s;
    HttpClient client(ex, local(opts));
    // Sized up front so that each handler fills slot i whatever the order of completion. The
    // handlers refer to locals of this coroutine, so it must not return before all kN have run.
    std::vector<Result<HttpResponse>> out(kN);
    int done = 0;
    for (int i = 0; i < kN; i++) {
      HttpRequest req = get(srv.url("/together"));
      asio::co_spawn(ex, client.request(std::move(req)),
                     [&out, &done, i, &loop_thread](std::exception_ptr, Result<HttpResponse> r) {
                       loop_thread = std::this_thread::get_id();
                       out[i] = std::move(r);
                       done++;
                     });
    }
    while (done < kN) co_await sleepFor(10ms);
    co_return out;
  });
  // Completions ran on the thread that drives the loop, not on a helper thread of the client.
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
  EXPECT_EQ(srv.gathered_max, kN);
  for (int i = 0; i < kN; i++) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error().text();
    EXPECT_EQ(results[i]->body, "together");
  }
}

TEST(HttpClient, NotConnectedOnlyWhenTheRequestNeverLeft) {
  // Refused: nothing listens on a port that was just free.
  uint16_t refused_port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port is noted before the inner scope closes the acceptor; after that, a connection to it
    // is refused.
    refused_port = a.local_endpoint().port();
  }
  std::string refused_url = "http://127.0.0.1:" + std::to_string(refused_port) + "/x";
  auto refused = fetch(get(refused_url));
  ASSERT_FALSE(refused.ok());
  // Only the prefix is fixed, since the rest is left to the layer that reports the refusal.
  EXPECT_TRUE(refused.error().text().starts_with("Get \"" + refused_url + "\": ")) << refused.error().text();
  EXPECT_TRUE(httpNotConnected(refused.error())) << refused.error().text();

  // Reset after the connection was made: the request may have been read.
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    tcp::socket s(io);
    boost::system::error_code ec;
    acc.accept(s, ec);
    char buf[512];
    (void)s.read_some(asio::buffer(buf), ec);
    // Linger with a zero timeout makes close() send a reset instead of an orderly end. The read
    // before it ensures that some of the request had arrived.
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
  });
  auto reset = fetch(get("http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/x"));
  server.join();
  ASSERT_FALSE(reset.ok());
  EXPECT_FALSE(httpNotConnected(reset.error())) << reset.error().text();

  // An empty or unrelated error proves nothing about the connection, so it must not count as never
  // sent.
  EXPECT_FALSE(httpNotConnected(Error()));
  EXPECT_FALSE(httpNotConnected(Error("other")));
}

// The server answers the first request and keeps that connection open, then reads the next one
// and closes without answering. A request that may have side effects arrives once: the transport
// does not send it again on a fresh connection. Two requests without side effects still share a
// connection.
TEST(HttpClient, ARequestWithSideEffectsIsNeverSentTwice) {
  struct Case {
    const char* name;
    HttpRequest first, second;
    // Number of requests the server answers before it reads one more and closes without a reply.
    int answered;
    // Each entry is method, path and body separated by spaces, so a GET without a body ends in a
    // space: "GET /a ".
    std::vector<std::string> arrived;  // at the server, in order
    bool secondOk;
    // 2 where the second request went out on a connection of its own, 1 where it reused the first.
    int connections;
  };
  auto make = [](const char* method, const char* path, const char* body) {
    HttpRequest r;
    r.method = method;
    // Holds just the path; host and port are added per row, once that row's server is running.
    r.url = path;
    r.body = body;
    return r;
  };
  const Case cases[] = {
      {"GET then POST",
       make("GET", "/user/info", ""),
       make("POST", "/withdraw/apply", "{\"amount\":5}"),
       1,
       {"GET /user/info ", "POST /withdraw/apply {\"amount\":5}"},
       false,
       2},
      {"POST then POST",
       make("POST", "/user/checkin", "{}"),
       make("POST", "/order/create", "{\"plan\":1}"),
       1,
       {"POST /user/checkin {}", "POST /order/create {\"plan\":1}"},
       false,
       2},
      {"GET then PUT", make("GET", "/a", ""), make("PUT", "/b", "x"), 1, {"GET /a ", "PUT /b x"}, false, 2},
      {"GET then GET, both answered", make("GET", "/a", ""), make("GET", "/b", ""), 2, {"GET /a ", "GET /b "}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varkel::testing::KeepAliveServer srv(c.answered);
    using Pair = std::pair<Result<HttpResponse>, Result<HttpResponse>>;
    auto [first, second] = on_loop([&](asio::any_io_executor ex) -> Task<Pair> {
      // Both requests share this client, otherwise a connection could not be reused in any row.
      HttpClient client(ex, local());
      HttpRequest a = c.first;
      a.url = srv.url(a.url);
      auto r1 = co_await client.request(std::move(a));
      HttpRequest b = c.second;
      b.url = srv.url(b.url);
      auto r2 = co_await client.request(std::move(b));
      co_return std::make_pair(std::move(r1), std::move(r2));
    });
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first->body, "{}");
    // Compares the whole list, so a repeated send would show up as a third entry.
    EXPECT_EQ(srv.requests(), c.arrived);
    EXPECT_EQ(second.ok(), c.secondOk) << (second.ok() ? "" : second.error().text());
    if (!second.ok()) { EXPECT_FALSE(httpNotConnected(second.error())) << "it reached the server"; }
    EXPECT_EQ(srv.connections(), c.connections);
  }
}

// The same cap that fails a request in BodyCap only shortens the body here: of 300000 bytes the
// first 1000 are kept and the status stays 200. A body of exactly 1000 bytes arrives whole.
TEST(HttpClient, CutBodyKeepsTheFirstBytesInsteadOfFailing) {
  Server srv;
  HttpClientOptions opts;
  opts.maxBody = 1000;
  opts.cutBody = true;
  auto r = fetch(get(srv.url("/big/300000")), local(opts));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(1000, 'b'));
  auto fits = fetch(get(srv.url("/big/1000")), local(opts));
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->body.size(), 1000u);
}
