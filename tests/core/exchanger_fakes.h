// In-process stand-ins for the broker and a bridge with its exit, for the exchanger's unit
// tests. They speak the real wire formats (JSON-RPC over HTTP/1.1, the obfuscated transport, the
// multiplexer, the exit handshake) on 127.0.0.1 and record what they were asked.
//
// Both run on the test's io_context; the exchanger's broker calls run on its blocking pool and
// reach the fake broker through libcurl.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/traffic/relay.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"
#include "lib/jrpc/jrpc.h"
#include "lib/mux/mux.h"
#include "lib/obfs/obfs.h"
#include "lib/protocol/protocol.h"

namespace varkel::testkit {

using asio::ip::tcp;

// A JSON-RPC broker answering from a handler; also answers GET /v1/info with infoStatus.
class FakeBroker {
 public:
  using Handler = std::function<jrpc::Response(const jrpc::Request&)>;

  // Port 0 lets the system pick a free port, so several fakes can run in one test. The acceptor
  // listens as soon as it is constructed, so url() can be dialled before serve has first run.
  explicit FakeBroker(asio::any_io_executor ex)
      : acc_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    // The coroutine gets shares of the acceptor and the state, not `this`, because being detached
    // it can still be resumed after the fake is destroyed.
    asio::co_spawn(ex, serve(acc_, state_), asio::detached);
  }
  // Closing the acceptor fails the pending accept, and that error is what ends serve. Requests
  // already being handled finish on their own share of the state.
  ~FakeBroker() {
    boost::system::error_code ec;
    acc_->close(ec);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acc_->local_endpoint().port()); }

  // Applies from the next request on; one that has already copied the old handler still answers
  // with it.
  void onCall(Handler h) {
    std::lock_guard lock(state_->mu);
    state_->handler = std::move(h);
  }
  void setInfoStatus(int status) {
    std::lock_guard lock(state_->mu);
    state_->infoStatus = status;
  }
  // Method names in the order they were called ("GET /v1/info" for probes).
  std::vector<std::string> calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }
  // Counts exact matches; each comparison adds 0 or 1.
  int count(const std::string& method) const {
    std::lock_guard lock(state_->mu);
    int n = 0;
    for (const auto& c : state_->calls) n += c == method;
    return n;
  }
  void clearCalls() {
    std::lock_guard lock(state_->mu);
    state_->calls.clear();
  }

 private:
  // Shared by the fake and its coroutines; mu guards the three fields below it.
  struct State {
    mutable std::mutex mu;
    Handler handler;
    int infoStatus = 200;
    std::vector<std::string> calls;
  };

  static Task<void> serve(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow request does not hold up the next
      // accept.
      asio::co_spawn(acc->get_executor(), handle(std::move(sock), st), asio::detached);
    }
  }

  static Task<void> handle(tcp::socket sock, std::shared_ptr<State> st) {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    std::string lowerHead = head;
    for (auto& ch : lowerHead) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string status = "200 OK";
    std::string body;
    if (head.rfind("GET ", 0) == 0) {
      int code;
      {
        std::lock_guard lock(st->mu);
        st->calls.push_back("GET " + head.substr(4, head.find(' ', 4) - 4));
        code = st->infoStatus;
      }
      status = std::to_string(code) + (code == 200 ? " OK" : " Error");
      body = "{}";
    } else {
      std::size_t len = 0;
      auto pos = lowerHead.find("content-length:");
      if (pos != std::string::npos) len = std::stoul(head.substr(pos + 15));
      if (lowerHead.find("expect: 100-continue") != std::string::npos) {
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(cont), asio::as_tuple(asio::use_awaitable));
      }
      if (buf.size() < len) {
        auto [rec, rn] = co_await asio::async_read(sock, buf, asio::transfer_exactly(len - buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
      }
      std::string reqBody(asio::buffers_begin(buf.data()),
                          asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(len));
      auto req = jrpc::decodeRequest(reqBody);
      jrpc::Response resp;
      if (!req.ok()) {
        resp.error = "bad request";
      } else {
        Handler h;
        {
          std::lock_guard lock(st->mu);
          st->calls.push_back(req->method);
          h = st->handler;
        }
        resp = h ? h(*req) : jrpc::Response();
        resp.id = req->id;
      }
      body = jrpc::encodeResponse(resp);
    }
    std::string out = "HTTP/1.1 " + status +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }

  std::shared_ptr<tcp::acceptor> acc_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A bridge (obfuscated transport + multiplexer, accepting streams) with the exit behind it. Every
// target the exit is asked for is dialled at `resolveTo` (a loopback host:port) instead.
class FakeBridge {
 public:
  // kConnect dials resolveTo and relays, kRefuse answers with a failure status, and kSilent reads
  // the target line but never answers, which drives the client into its timeout.
  enum class Exit { kConnect, kRefuse, kSilent };

  explicit FakeBridge(asio::any_io_executor ex)
      : ex_(ex), acc_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    asio::co_spawn(ex, serve(acc_, state_), asio::detached);
  }
  ~FakeBridge() {
    stop();
    killSessions();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Read when a stream's target line is complete, so a test can change the exit's behaviour
  // between streams of one live session. State has no lock here, so call this on the thread that
  // runs the io_context.
  void setExit(Exit e, std::string resolveTo = "") {
    state_->exit = e;
    state_->resolveTo = std::move(resolveTo);
  }
  // Counts TCP connections before the transport handshake, so one whose handshake fails is
  // included.
  int accepted() const { return state_->accepted; }
  // Exit-route texts and target lines the exit received, in order.
  const std::vector<protocol::ExitRoute>& routes() const { return state_->routes; }
  const std::vector<std::string>& lines() const { return state_->lines; }

  // Ends every bridge session (the client sees its bridge connection end).
  void killSessions() {
    for (auto& s : state_->sessions) s->close();
    // Forgetting the closed sessions means a later call touches only those made since.
    state_->sessions.clear();
  }
  // Stops accepting; the port is refused from then on.
  void stop() {
    boost::system::error_code ec;
    // Sessions already up are left running; killSessions ends those.
    acc_->close(ec);
  }

 private:
  struct State {
    Exit exit = Exit::kConnect;
    std::string resolveTo;
    int accepted = 0;
    std::vector<protocol::ExitRoute> routes;
    std::vector<std::string> lines;
    std::vector<mux::SessionPtr> sessions;
    std::vector<mux::StreamPtr> held;  // silent exits keep their streams open
  };

  static Task<void> serve(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++st->accepted;
      asio::co_spawn(acc->get_executor(), session(std::make_shared<TcpConn>(std::move(sock)), st), asio::detached);
    }
  }

  static Task<void> session(ConnPtr raw, std::shared_ptr<State> st) {
    obfs::Options oo;
    oo.cover = false;
    auto conn = co_await obfs::acceptBridge(raw, std::chrono::seconds(10), oo);
    if (!conn.ok()) co_return;
    std::weak_ptr<State> weak = st;
    mux::Handler h = [weak](mux::StreamPtr s) -> Task<void> { return exitStream(std::move(s), weak); };
    st->sessions.push_back(mux::newSession(ConnPtr(std::move(*conn)), h));
  }

  static Task<void> exitStream(mux::StreamPtr s, std::weak_ptr<State> weak) {
    auto st = weak.lock();
    if (!st) co_return;
    auto route = protocol::decodeTarget(s->target());
    if (route.ok()) st->routes.push_back(*route);
    std::string line;
    for (;;) {
      uint8_t b;
      IoResult r = co_await s->read(std::span(&b, 1));
      if (!r.ok()) co_return;
      if (b == '\n') break;
      line.push_back(static_cast<char>(b));
    }
    st->lines.push_back(line);
    if (st->exit == Exit::kSilent) {
      st->held.push_back(s);
      co_return;
    }
    uint8_t status = 1;
    ConnPtr target;
    if (st->exit == Exit::kConnect) {
      auto hp = protocol::SplitHostPort(st->resolveTo);
      auto c = co_await dialTCP(hp.host, static_cast<uint16_t>(std::stoi(hp.port)));
      if (c.ok()) {
        target = *c;
        status = 0;
      }
    }
    co_await s->write(std::span(&status, 1));
    if (status != 0) {
      (void)co_await s->close();
      co_return;
    }
    // Copy tasks may outlive the relay by a moment, so their counters must live on.
    static traffic::Stats exitStats;
    co_await traffic::relayAndCount(s, target, exitStats, std::chrono::seconds(5));
    (void)co_await s->close();
    (void)co_await target->close();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<tcp::acceptor> acc_;
  // Read once while the acceptor is open, because a closed one has no local endpoint and addr()
  // must still name the port after stop(). It has to be declared after acc_, which its initializer
  // uses.
  uint16_t port_ = acc_->local_endpoint().port();
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An echo server on 127.0.0.1: every connection gets back what it sends until it half-closes.
class EchoServer {
 public:
  explicit EchoServer(asio::any_io_executor ex)
      : acc_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    asio::co_spawn(ex, serve(acc_), asio::detached);
  }
  ~EchoServer() {
    boost::system::error_code ec;
    acc_->close(ec);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acc_->local_endpoint().port()); }

 private:
  static Task<void> serve(std::shared_ptr<tcp::acceptor> acc) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acc->get_executor(), echo(std::make_shared<TcpConn>(std::move(sock))), asio::detached);
    }
  }
  static Task<void> echo(ConnPtr c) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      IoResult r = co_await c->read(buf);
      if (!r.ok()) break;
      if (!(co_await c->write(std::span(buf.data(), r.n))).ok()) break;
    }
    (void)co_await c->closeWrite();
  }
  std::shared_ptr<tcp::acceptor> acc_;
};

}  // namespace varkel::testkit
