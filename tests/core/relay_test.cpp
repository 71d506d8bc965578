// The relay over real loopback sockets: bytes arrive unchanged and counted, a connection relay
// closes both sides when one ends, a stream relay half-closes and lets the answer through, and
// idle relays hold no copy buffer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/as_tuple.hpp>

#include "core/traffic/relay.h"
#include "core/traffic/stats.h"
#include "exchanger_testkit.h"
#include "lib/base/readiness.h"
#include "lib/base/runtime.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testkit;
using namespace std::chrono_literals;
using varkel::testing::run_task;

namespace {

// app <-> (client conn c) relay (upstream u) <-> server
struct Rig {
  ConnPtr app, c, u, server;
};

// An upstream that can wait for input without a buffer, as VMess connections can.
class ReadyConn final : public Conn, public ReadinessWaiter {
 public:
  explicit ReadyConn(std::shared_ptr<TcpConn> t) : t_(std::move(t)) {}
  Task<void> wait_readable() override {
    co_await t_->socket().async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  }
  Task<IoResult> read(std::span<uint8_t> b) override { return t_->read(b); }
  Task<IoResult> write(std::span<const uint8_t> b) override { return t_->write(b); }
  Task<Error> close() override { return t_->close(); }
  void set_read_deadline(Deadline t) override { t_->set_read_deadline(t); }
  void set_write_deadline(Deadline t) override { t_->set_write_deadline(t); }
  std::string local_addr() const override { return t_->local_addr(); }
  std::string remote_addr() const override { return t_->remote_addr(); }
  asio::any_io_executor executor() const override { return t_->executor(); }

 private:
  std::shared_ptr<TcpConn> t_;
};

Task<Rig> rig(bool readyUpstream = false) {
  auto client = co_await tcpPair();
  auto upstream = co_await tcpPair();
  ConnPtr u = upstream.a;
  if (readyUpstream) u = std::make_shared<ReadyConn>(upstream.a);
  co_return Rig{client.a, client.b, u, upstream.b};
}

Task<void> writeThen(ConnPtr c, std::vector<uint8_t> data, bool closeWrite) {
  IoResult w = co_await c->write(data);
  EXPECT_TRUE(w.ok()) << w.err.text();
  if (closeWrite) {
    EXPECT_FALSE(co_await c->close_write());
  }
}

}  // namespace

TEST(RelayConn, CopiesBothWaysExactlyAndCounts) {
  // Both directions at once, large enough for many buffer turns; the app ends first, so the
  // server's answer is written before the app closes its side.
  auto ok = run_task([]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    Rig r = co_await rig();
    Stats st;
    auto upData = randomBytes(3 * 1024 * 1024 + 17, 1);
    auto downData = randomBytes(2 * 1024 * 1024 + 5, 2);
    bool relayDone = false;
    asio::co_spawn(ex, [](ConnPtr u, ConnPtr c, Stats& st, bool* done) -> Task<void> {
      co_await relayConnCount(u, c, st);
      *done = true;
    }(r.u, r.c, st, &relayDone), asio::detached);

    // Server: read exactly the upload, then send the download.
    auto serverGot = std::make_shared<std::vector<uint8_t>>();
    asio::co_spawn(ex, [](ConnPtr s, std::size_t want, std::vector<uint8_t> answer,
                          std::shared_ptr<std::vector<uint8_t>> got) -> Task<void> {
      got->resize(want);
      EXPECT_FALSE(co_await read_full(*s, *got));
      co_await s->write(answer);
    }(r.server, upData.size(), downData, serverGot), asio::detached);

    co_await writeThen(r.app, upData, false);
    std::vector<uint8_t> appGot(downData.size());
    EXPECT_FALSE(co_await read_full(*r.app, appGot));
    EXPECT_EQ(*serverGot, upData);
    EXPECT_EQ(appGot, downData);
    EXPECT_EQ(st.up.load(), static_cast<int64_t>(upData.size()));
    EXPECT_EQ(st.down.load(), static_cast<int64_t>(downData.size()));
    EXPECT_EQ(st.active.load(), 1);

    // The app ends its side: the relay closes both connections at once, so the server sees the
    // end too although it never closed anything itself.
    (void)co_await r.app->close();
    Error serr;
    auto rest = co_await readAll(r.server, &serr);
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(serr.eof()) << serr.text();
    while (!relayDone) co_await sleep_for(5ms);
    EXPECT_EQ(st.active.load(), 0);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST(RelayConn, EitherSideEndingClosesBoth) {
  // The server finishing its answer is enough: the app gets the answer and then the end, even
  // though the app never half-closed (no half-close on a connection relay).
  auto ok = run_task([]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    Rig r = co_await rig();
    Stats st;
    asio::co_spawn(ex, relayConnCount(r.u, r.c, st), asio::detached);
    std::string answer = "HTTP/1.1 200 OK\r\n\r\nbye";
    co_await r.server->write(bytesOf(answer));
    (void)co_await r.server->close();
    Error err;
    auto got = co_await readAll(r.app, &err);
    EXPECT_EQ(std::string(got.begin(), got.end()), answer);
    EXPECT_TRUE(err.eof()) << err.text();
    for (int i = 0; i < 50 && st.active.load() != 0; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(st.active.load(), 0);
    EXPECT_EQ(st.down.load(), static_cast<int64_t>(answer.size()));
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST(RelayStream, HalfCloseLetsTheAnswerThrough) {
  // The "stream" here is a TCP connection standing in for an exit stream: what matters is that
  // the client's end is passed on as a half-close and the answer that follows still arrives.
  auto ok = run_task([]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    Rig r = co_await rig();
    Stats st;
    bool relayDone = false;
    asio::co_spawn(ex, [](ConnPtr s, ConnPtr c, Stats& st, bool* done) -> Task<void> {
      co_await relayAndCount(s, c, st, 5s);
      *done = true;
    }(r.u, r.c, st, &relayDone), asio::detached);

    std::string request = "GET / HTTP/1.0\r\n\r\n";
    co_await writeThen(r.app, std::vector<uint8_t>(request.begin(), request.end()), true);
    // The exit side sees the request and then the end of the client's data.
    Error serr;
    auto req = co_await readAll(r.server, &serr);
    EXPECT_EQ(std::string(req.begin(), req.end()), request);
    EXPECT_TRUE(serr.eof()) << serr.text();
    // Only now does it answer, after the client's half-close.
    auto answer = randomBytes(300000, 3);
    co_await r.server->write(answer);
    (void)co_await r.server->close();
    Error aerr;
    auto got = co_await readAll(r.app, &aerr);
    EXPECT_EQ(got, answer);
    EXPECT_TRUE(aerr.eof()) << aerr.text();
    while (!relayDone) co_await sleep_for(5ms);
    EXPECT_EQ(st.up.load(), static_cast<int64_t>(request.size()));
    EXPECT_EQ(st.down.load(), static_cast<int64_t>(answer.size()));
    EXPECT_EQ(st.active.load(), 0);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST(RelayStream, SecondDirectionIsBoundedByTheHalfCloseWait) {
  // The client half-closes, the far side never answers nor closes: the relay returns after the
  // half-close wait instead of hanging (run_task would throw on a hang).
  auto ok = run_task([]() -> Task<bool> {
    Rig r = co_await rig();
    Stats st;
    co_await r.app->close_write();
    co_await relayAndCount(r.u, r.c, st, 50ms);
    EXPECT_EQ(st.active.load(), 0);
    // The client's end was passed on as a half-close...
    Error serr;
    auto none = co_await readAll(r.server, &serr);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(serr.eof()) << serr.text();
    // ...but the relay closed nothing itself: a late answer still reaches the client until the
    // handler closes both sides.
    IoResult w = co_await r.server->write(bytesOf("late"));
    EXPECT_TRUE(w.ok()) << w.err.text();
    uint8_t late[4];
    EXPECT_FALSE(co_await read_full(*r.app, late));
    EXPECT_EQ(std::string(late, late + 4), "late");
    (void)co_await r.u->close();
    (void)co_await r.c->close();
    co_return true;
  }(), 30s);
  EXPECT_TRUE(ok);
}

// Both kinds of upstream source: a TCP socket, and one that waits for input without a buffer.
TEST(RelayMemory, IdleRelaysHoldNoBuffer) {
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "upstream waits without a buffer" : "TCP upstream");
    auto ok = run_task([](bool ready) -> Task<bool> {
      auto ex = co_await asio::this_coro::executor;
      Stats st;
      // Warm the pool with one relay that moved data both ways, so buffers sit in the free list.
      {
        Rig r = co_await rig(ready);
        asio::co_spawn(ex, relayConnCount(r.u, r.c, st), asio::detached);
        auto up = randomBytes(200000, 4), down = randomBytes(300000, 5);
        co_await r.app->write(up);
        std::vector<uint8_t> got(up.size());
        EXPECT_FALSE(co_await read_full(*r.server, got));
        EXPECT_EQ(got, up);
        co_await r.server->write(down);
        got.resize(down.size());
        EXPECT_FALSE(co_await read_full(*r.app, got));
        EXPECT_EQ(got, down);
        (void)co_await r.app->close();
        while (st.active.load() != 0) co_await sleep_for(5ms);
      }
      std::size_t idleBefore = relayPoolIdleBuffers();
      EXPECT_GT(idleBefore, 0u);

      // Twenty idle relays after a small exchange each: no buffer leaves the pool while they wait.
      std::vector<Rig> rigs;
      for (int i = 0; i < 20; ++i) {
        Rig r = co_await rig(ready);
        asio::co_spawn(ex, relayConnCount(r.u, r.c, st), asio::detached);
        co_await r.app->write(bytesOf("ping"));
        uint8_t buf[4];
        EXPECT_FALSE(co_await read_full(*r.server, buf));
        co_await r.server->write(bytesOf("pong"));
        EXPECT_FALSE(co_await read_full(*r.app, buf));
        rigs.push_back(r);
      }
      co_await sleep_for(20ms);
      EXPECT_EQ(st.active.load(), 20);
      EXPECT_EQ(relayPoolIdleBuffers(), idleBefore);
      for (auto& r : rigs) (void)co_await r.app->close();
      while (st.active.load() != 0) co_await sleep_for(5ms);
      co_return true;
    }(ready));
    EXPECT_TRUE(ok);
  }
}
