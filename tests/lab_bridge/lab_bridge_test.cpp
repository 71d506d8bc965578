// The real `varkel-lab bridge` on loopback, driven the way the client drives a bridge: one
// obfuscated connection, one multiplexer session, and per stream an exit route as the open
// payload, the target line, and one status byte before the data.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <thread>

#include "lib/base/bytes.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"
#include "lib/mux/mux.h"
#include "lib/obfs/obfs.h"
#include "lib/protocol/protocol.h"
#include "tests/support/support.h"
#include "tools/lab/lab.h"

using namespace varkel;
using namespace std::chrono_literals;
using asio::ip::tcp;
namespace vt = varkel::testing;

namespace {

// co_spawn(..., use_awaitable) starts only when awaited; this starts at once and is awaited later.
template <class T>
class Started {
 public:
  Started(const asio::any_io_executor& ex, Task<T> t)
      : ch_(std::make_shared<asio::experimental::channel<void(boost::system::error_code, T)>>(ex, 1)) {
    asio::co_spawn(ex, std::move(t),
                   [ch = ch_](std::exception_ptr, T v) { ch->try_send(boost::system::error_code(), std::move(v)); });
  }
  Task<T> get() { co_return co_await ch_->async_receive(asio::use_awaitable); }

 private:
  std::shared_ptr<asio::experimental::channel<void(boost::system::error_code, T)>> ch_;
};

// The far ends the exit dials, on a thread of their own:
//   echo   — sends back what it reads; at the end of the stream it adds "END" and closes, so the
//            client sees the trailer only if its half-close travelled all the way;
//   source — sends a pattern until the write fails.
class Servers {
 public:
  Servers()
      : echo_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        source_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(echo_, true), asio::detached);
    asio::co_spawn(io_, accept_loop(source_, false), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Servers() {
    io_.stop();
    thread_.join();
  }
  uint16_t echo_port() const { return echo_.local_endpoint().port(); }
  uint16_t source_port() const { return source_.local_endpoint().port(); }

 private:
  Task<void> accept_loop(tcp::acceptor& acc, bool echo) {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto c = std::make_shared<TcpConn>(std::move(sock));
      asio::co_spawn(io_, echo ? serve_echo(c) : serve_source(c), asio::detached);
    }
  }
  static Task<void> serve_echo(std::shared_ptr<TcpConn> c) {
    Bytes buf(64 * 1024);
    for (;;) {
      auto r = co_await c->read(buf);
      if (!r.ok()) {
        if (r.err.eof()) co_await c->write(asBytes("END"));
        break;
      }
      if (!(co_await c->write(ByteSpan(buf.data(), r.n))).ok()) break;
    }
    co_await c->close();
  }
  static Task<void> serve_source(std::shared_ptr<TcpConn> c) {
    Bytes buf(32 * 1024, 0x5a);
    while ((co_await c->write(buf)).ok()) {}
    co_await c->close();
  }

  asio::io_context io_;
  tcp::acceptor echo_, source_;
  std::thread thread_;
};

uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acc.local_endpoint().port();
}

class LabBridge : public ::testing::Test {
 public:
  void SetUp() override {
    auto signer = lab::TokenSigner::load_or_create(dir_.file("broker.key"));
    ASSERT_TRUE(signer.ok()) << signer.error().text();
    signer_ = *signer;
    port_ = vt::free_port();
    bridge_ = vt::Process::start(
        {vt::bin_path("varkel-lab"), "bridge", "--listen", "127.0.0.1:" + std::to_string(port_), "--key-file",
         dir_.file("broker.key"), "--exit-host", "lab-exit", "--resolve",
         "echo.lab=127.0.0.1:" + std::to_string(servers_.echo_port()), "--resolve",
         "source.lab=127.0.0.1:" + std::to_string(servers_.source_port()), "--resolve",
         "closed.lab=127.0.0.1:" + std::to_string(closed_port()), "--resolve", "any-port.lab=127.0.0.1"});
    ASSERT_TRUE(vt::wait_for_port(port_)) << bridge_.output();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  protocol::Token token(int64_t exp_in) const {
    protocol::Token t;
    t.uid = 42;
    t.exp = lab::unix_now() + exp_in;
    t.sig = signer_.sign(t);
    return t;
  }
  std::string route_text(int64_t exp_in = 3600, std::string host = "lab-exit") const {
    protocol::ExitRoute r;
    r.hostname = std::move(host);
    r.token = token(exp_in);
    return r.EncodeTarget();
  }

  vt::TempDir dir_;
  Servers servers_;
  lab::TokenSigner signer_ = lab::TokenSigner::generate();
  uint16_t port_ = 0;
  vt::Process bridge_;
};

Task<Result<mux::SessionPtr>> connect(std::string addr) {
  auto c = co_await obfs::dialWithLocal(addr, "", 10s, obfs::Options());
  if (!c.ok()) co_return c.error();
  co_return mux::newSession(*c);
}

// The client's exit handshake: open the stream for the route, send the target line, read the
// status byte.
Task<Result<mux::StreamPtr>> open_exit(mux::SessionPtr sess, std::string route, std::string target) {
  auto st = co_await sess->openTimeout(route, 10s);
  if (!st.ok()) co_return st.error();
  mux::StreamPtr s = *st;
  std::string line = target + "\n";
  if (auto w = co_await s->write(asBytes(line)); !w.ok()) {
    co_await s->close();
    co_return w.err;
  }
  s->setReadDeadline(Clock::now() + 10s);
  uint8_t status = 0xff;
  auto r = co_await s->read(MutableByteSpan(&status, 1));
  s->setReadDeadline(kNoDeadline);
  if (!r.ok()) {
    co_await s->close();
    co_return wrap("exit handshake: ", r.err);
  }
  if (status != 0) {
    co_await s->close();
    co_return Error("exit refused: dial target failed");
  }
  co_return s;
}

Bytes pattern(std::size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

Task<bool> write_all_then_fin(mux::StreamPtr s, const Bytes* data) {
  for (std::size_t off = 0; off < data->size();) {
    std::size_t n = std::min<std::size_t>(20000 + off % 7777, data->size() - off);
    if (!(co_await s->write(ByteSpan(data->data() + off, n))).ok()) co_return false;
    off += n;
  }
  co_return (co_await s->closeWrite()).ok();
}

Task<std::string> read_to_end(mux::StreamPtr s) {
  std::string got;
  std::vector<uint8_t> buf(50000);
  for (;;) {
    auto r = co_await s->read(buf);
    if (!r.ok()) {
      if (!r.err.eof()) got += "<error: " + r.err.text() + ">";
      co_return got;
    }
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
}

}  // namespace

TEST_F(LabBridge, ManyConcurrentStreamsAreByteExactBothWaysWithHalfClose) {
  constexpr int kStreams = 64;
  std::vector<Bytes> data;
  for (int i = 0; i < kStreams; i++) data.push_back(pattern(100'000 + 7919 * i, i));
  auto results = vt::run_task([](LabBridge* t, const std::vector<Bytes>* data) -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto sess = co_await connect(t->addr());
    EXPECT_TRUE(sess.ok()) << sess.error().text();
    std::vector<std::string> out(data->size());
    if (!sess.ok()) co_return out;
    // Open every stream first, then move all the data at once.
    std::vector<mux::StreamPtr> streams;
    for (std::size_t i = 0; i < data->size(); i++) {
      // Names are matched whatever their case.
      auto st = co_await open_exit(*sess, t->route_text(), i % 2 ? "echo.lab:1" : "ECHO.lab:7");
      EXPECT_TRUE(st.ok()) << st.error().text();
      if (!st.ok()) co_return out;
      streams.push_back(*st);
    }
    std::vector<std::unique_ptr<Started<bool>>> writers;
    std::vector<std::unique_ptr<Started<std::string>>> readers;
    for (std::size_t i = 0; i < streams.size(); i++) {
      writers.push_back(std::make_unique<Started<bool>>(ex, write_all_then_fin(streams[i], &(*data)[i])));
      readers.push_back(std::make_unique<Started<std::string>>(ex, read_to_end(streams[i])));
    }
    for (std::size_t i = 0; i < streams.size(); i++) {
      EXPECT_TRUE(co_await writers[i]->get()) << "stream " << i;
      out[i] = co_await readers[i]->get();
      co_await streams[i]->close();
    }
    (*sess)->close();
    co_return out;
  }(this, &data));
  for (int i = 0; i < kStreams; i++) {
    std::string want(data[i].begin(), data[i].end());
    want += "END";
    EXPECT_EQ(results[i].size(), want.size()) << "stream " << i;
    EXPECT_TRUE(results[i] == want) << "stream " << i << " differs";
  }
}

TEST_F(LabBridge, UnreachableTargetsGetStatusOne) {
  const std::vector<std::string> targets = {
      "closed.lab:80",   // the name resolves, nothing listens
      "nowhere.lab:80",  // not a --resolve name
      "192.0.2.1:80",    // not loopback: the lab exit goes nowhere else
      "no-port-here",    // not host:port
      "echo.lab:0",      // no such port
  };
  auto errors =
      vt::run_task([](LabBridge* t, const std::vector<std::string>* targets) -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        auto sess = co_await connect(t->addr());
        EXPECT_TRUE(sess.ok());
        if (!sess.ok()) co_return out;
        for (const auto& target : *targets) {
          auto st = co_await open_exit(*sess, t->route_text(), target);
          out.push_back(st.ok() ? "connected" : st.error().text());
          if (st.ok()) co_await (*st)->close();
        }
        // The session outlives refusals: a good target still works, and a bare IP in --resolve
        // keeps the target's port.
        auto good =
            co_await open_exit(*sess, t->route_text(), "any-port.lab:" + std::to_string(t->servers_.echo_port()));
        out.push_back(good.ok() ? "connected" : good.error().text());
        if (good.ok()) {
          co_await (*good)->write(asBytes("ping"));
          co_await (*good)->closeWrite();
          out.push_back(co_await read_to_end(*good));
          co_await (*good)->close();
        }
        (*sess)->close();
        co_return out;
      }(this, &targets));
  ASSERT_EQ(errors.size(), targets.size() + 2);
  for (std::size_t i = 0; i < targets.size(); i++) {
    EXPECT_EQ(errors[i], "exit refused: dial target failed") << targets[i];
  }
  EXPECT_EQ(errors[targets.size()], "connected");
  EXPECT_EQ(errors[targets.size() + 1], "pingEND");
  ASSERT_TRUE(vt::wait_until([&] { return bridge_.output().find("no-port-here") != std::string::npos; }));
  std::string log = bridge_.output();
  EXPECT_NE(log.find("refused stream 1 from"), std::string::npos) << log;
  EXPECT_NE(log.find("connection refused"), std::string::npos) << log;
  EXPECT_NE(log.find("neither loopback nor a --resolve name"), std::string::npos) << log;
}

TEST_F(LabBridge, StreamsWithoutAValidRouteAreRefusedWithoutAStatusByte) {
  struct Case {
    const char* name;
    std::string route;
    std::string logged;  // the reason in the bridge's log
  };
  protocol::ExitRoute forged;
  forged.hostname = "lab-exit";
  forged.token = token(3600);
  forged.token.uid = 43;  // signature no longer matches
  auto other_signer = lab::TokenSigner::generate();
  protocol::ExitRoute foreign;
  foreign.hostname = "lab-exit";
  foreign.token = token(3600);
  foreign.token.sig = other_signer.sign(foreign.token);
  const std::vector<Case> cases = {
      {"expired token", route_text(-5), "token expired"},
      {"token expiring now", route_text(0), "token expired"},
      {"altered token", forged.EncodeTarget(), "invalid token"},
      {"token of another broker", foreign.EncodeTarget(), "invalid token"},
      {"route for another exit", route_text(3600, "other-exit"), "route is for exit \"other-exit\""},
      {"not an exit route", "example.org:443", "refused stream"},
      {"bad base64", "halvex-exit:@@@", "refused stream"},
  };
  auto errors = vt::run_task([](LabBridge* t, const std::vector<Case>* cases) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto sess = co_await connect(t->addr());
    EXPECT_TRUE(sess.ok());
    if (!sess.ok()) co_return out;
    for (const auto& c : *cases) {
      auto st = co_await open_exit(*sess, c.route, "echo.lab:1");
      out.push_back(st.ok() ? "connected" : st.error().text());
      if (st.ok()) co_await (*st)->close();
    }
    auto good = co_await open_exit(*sess, t->route_text(), "echo.lab:1");
    out.push_back(good.ok() ? "connected" : good.error().text());
    if (good.ok()) co_await (*good)->close();
    (*sess)->close();
    co_return out;
  }(this, &cases));
  ASSERT_EQ(errors.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    // No status byte: the exit handshake fails on the stream's end.
    EXPECT_EQ(errors[i].rfind("exit handshake: ", 0), 0u) << errors[i];
  }
  EXPECT_EQ(errors.back(), "connected");
  std::string log = bridge_.output();
  for (const auto& c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
  // Route texts carry tokens: the log names the reason, not the text.
  for (const auto& c : cases) {
    if (c.route.size() > 40) {
      EXPECT_EQ(log.find(c.route.substr(12, 28)), std::string::npos) << c.name << "\n" << log;
    }
  }
}

TEST_F(LabBridge, KillingTheBridgeFailsEveryStreamAndEndsTheSession) {
  struct Outcome {
    std::vector<std::string> errors;
    bool session_ended = false;
  };
  auto outcome = vt::run_task(
      [](LabBridge* t) -> Task<Outcome> {
        auto ex = co_await asio::this_coro::executor;
        Outcome out;
        auto sess = co_await connect(t->addr());
        EXPECT_TRUE(sess.ok());
        if (!sess.ok()) co_return out;
        std::vector<mux::StreamPtr> streams;
        for (int i = 0; i < 12; i++) {
          auto st = co_await open_exit(*sess, t->route_text(), i % 2 ? "source.lab:9" : "echo.lab:9");
          EXPECT_TRUE(st.ok()) << st.error().text();
          if (!st.ok()) co_return out;
          streams.push_back(*st);
        }
        // Every stream moves data until it fails: echo streams write and read, source streams read.
        auto run_stream = [](mux::StreamPtr s, bool writes, std::shared_ptr<int> flowing) -> Task<std::string> {
          Bytes chunk(16 * 1024, 0x33), buf(64 * 1024);
          std::size_t got = 0;
          bool counted = false;
          for (;;) {
            if (writes) {
              auto w = co_await s->write(chunk);
              if (!w.ok()) co_return "write: " + w.err.text();
            }
            auto r = co_await s->read(buf);
            if (!r.ok()) co_return "read: " + r.err.text();
            got += r.n;
            if (!counted && got >= 64 * 1024) {
              counted = true;
              ++*flowing;
            }
          }
        };
        auto flowing = std::make_shared<int>(0);
        std::vector<std::unique_ptr<Started<std::string>>> runs;
        for (std::size_t i = 0; i < streams.size(); i++) {
          runs.push_back(std::make_unique<Started<std::string>>(ex, run_stream(streams[i], i % 2 == 0, flowing)));
        }
        while (*flowing < static_cast<int>(streams.size())) co_await sleepFor(10ms);
        ::kill(t->bridge_.pid(), SIGKILL);
        for (auto& r : runs) out.errors.push_back(co_await r->get());
        co_await (*sess)->done();
        out.session_ended = (*sess)->isClosed();
        for (auto& s : streams) co_await s->close();
        co_return out;
      }(this),
      std::chrono::seconds(60));
  EXPECT_TRUE(outcome.session_ended);
  ASSERT_EQ(outcome.errors.size(), 12u);
  for (const auto& e : outcome.errors) EXPECT_NE(e.find("mux: session closed"), std::string::npos) << e;
}
