#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"
#include "tests/support/support.h"

using namespace varkel;
using varkel::testing::run_task_on;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

struct Pair {
  std::shared_ptr<TcpConn> client, server;
};

Task<Pair> make_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acc.local_endpoint().port();
  auto accept = asio::co_spawn(
      ex,
      [&]() -> Task<std::shared_ptr<TcpConn>> {
        co_return std::make_shared<TcpConn>(co_await acc.async_accept(asio::use_awaitable));
      },
      asio::use_awaitable);
  auto c = co_await dialTCP("127.0.0.1", port);
  auto s = co_await std::move(accept);
  co_return Pair{c.value(), s};
}

}  // namespace

TEST(TcpConn, RoundTripAndHalfClose) {
  asio::io_context io;
  auto ok = run_task_on(io, []() -> Task<bool> {
    auto p = co_await make_pair();
    std::string msg = "hello";
    auto w = co_await p.client->write(asBytes(msg));
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.n, 5u);
    EXPECT_TRUE((co_await p.client->closeWrite()).ok());
    uint8_t buf[5];
    EXPECT_FALSE(co_await readFull(*p.server, buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
    auto r = co_await p.server->read(buf);
    EXPECT_TRUE(r.err.eof());
    // The other direction still works after the half-close.
    auto w2 = co_await p.server->write(asBytes(msg));
    EXPECT_TRUE(w2.ok());
    auto r2 = co_await p.client->read(buf);
    EXPECT_EQ(r2.n, 5u);
    EXPECT_EQ(p.client->remoteAddr(), p.server->localAddr());
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST(TcpConn, ReadDeadlineExpiresMovesAndClears) {
  asio::io_context io;
  run_task_on(io, []() -> Task<int> {
    auto p = co_await make_pair();
    uint8_t buf[4];
    // Already passed: fails at once.
    p.client->setReadDeadline(Clock::now() - 1s);
    auto r = co_await p.client->read(buf);
    EXPECT_TRUE(r.err.timeout());
    EXPECT_EQ(r.err.text(), "i/o timeout");
    // Expires while blocked.
    auto start = Clock::now();
    p.client->setReadDeadline(Clock::now() + 50ms);
    r = co_await p.client->read(buf);
    EXPECT_TRUE(r.err.timeout());
    EXPECT_GE(Clock::now() - start, 45ms);
    // Cleared: the next read waits for data.
    p.client->setReadDeadline(kNoDeadline);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [s = p.server]() -> Task<void> {
          co_await sleepFor(30ms);
          std::string m = "ok";
          co_await s->write(asBytes(m));
        },
        asio::detached);
    r = co_await p.client->read(buf);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.n, 2u);
    // A deadline set while a read is pending wakes it.
    asio::co_spawn(
        ex,
        [c = p.client]() -> Task<void> {
          co_await sleepFor(20ms);
          c->setReadDeadline(Clock::now());
        },
        asio::detached);
    r = co_await p.client->read(buf);
    EXPECT_TRUE(r.err.timeout());
    // Close wakes a pending read with the closed-connection error.
    p.client->setReadDeadline(kNoDeadline);
    asio::co_spawn(
        ex,
        [c = p.client]() -> Task<void> {
          co_await sleepFor(20ms);
          co_await c->close();
        },
        asio::detached);
    r = co_await p.client->read(buf);
    EXPECT_TRUE(r.err.is(kClosedConn));
    co_return 0;
  }());
}

TEST(TcpConn, WriteDeadlineReportsPartialCount) {
  asio::io_context io;
  run_task_on(io, []() -> Task<int> {
    auto p = co_await make_pair();
    // Nobody reads: the socket buffers fill and the write stops at the deadline with a count.
    std::vector<uint8_t> big(64u << 20, 0x5a);
    p.client->setWriteDeadline(Clock::now() + 200ms);
    auto w = co_await p.client->write(big);
    EXPECT_TRUE(w.err.timeout());
    EXPECT_GT(w.n, 0u);
    EXPECT_LT(w.n, big.size());
    co_return 0;
  }());
}

TEST(Dial, RefusedAndBadHost) {
  asio::io_context io;
  run_task_on(io, []() -> Task<int> {
    // Find a port with nothing listening.
    uint16_t port;
    {
      tcp::acceptor a(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = a.local_endpoint().port();
    }
    auto r = co_await dialTCP("127.0.0.1", port);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"),
              std::string::npos)
        << r.error().text();
    DialOptions o;
    o.bindIP = "not-an-ip";
    auto b = co_await dialTCP("127.0.0.1", port, o);
    EXPECT_FALSE(b.ok());
    co_return 0;
  }());
}

TEST(Runtime, RunBlockingResumesOnNet) {
  Runtime rt(2);
  auto fut = asio::co_spawn(
      rt.net(),
      [&]() -> Task<std::pair<int, bool>> {
        auto net_thread = std::this_thread::get_id();
        int v = co_await runBlocking(rt.blocking(), [net_thread] {
          EXPECT_TRUE(std::this_thread::get_id() != net_thread);
          return 41 + 1;
        });
        co_return std::make_pair(v, std::this_thread::get_id() == net_thread);
      },
      asio::use_future);
  std::thread t([&] { rt.net().run(); });
  auto [v, same] = fut.get();
  rt.stop();
  t.join();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(same);
}

// The data loops: each on a thread of its own (none of them the caller's), handed out in turn,
// all stopped and joined by stop().
TEST(Runtime, DataLoopsTakenInTurnOnThreadsOfTheirOwn) {
  Runtime rt(1);
  EXPECT_TRUE(rt.nextData() == asio::any_io_executor(rt.net().get_executor()));  // none started yet
  rt.startData(3);
  rt.startData(5);  // only the first call starts any
  ASSERT_EQ(rt.dataLoops(), 3u);
  std::vector<asio::any_io_executor> picked;
  for (int i = 0; i < 6; i++) picked.push_back(rt.nextData());
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(picked[i] == picked[i + 3]) << i;
    EXPECT_FALSE(picked[i] == picked[(i + 1) % 3]) << i;
    EXPECT_FALSE(picked[i] == asio::any_io_executor(rt.net().get_executor()));
  }
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; i++) {
    auto id = asio::co_spawn(
                  picked[i], []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }, asio::use_future)
                  .get();
    EXPECT_NE(id, std::this_thread::get_id());
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 3u);
  rt.stop();
  rt.stop();
}

// VARKEL_NET_THREADS first (1..64, else ignored), then the configured number, then one per CPU
// the process may use, at most 4.
TEST(Runtime, NetThreadsSetting) {
  ::unsetenv("VARKEL_NET_THREADS");
  unsigned byDefault = netThreadsFor(0);
  EXPECT_GE(byDefault, 1u);
  EXPECT_LE(byDefault, 4u);
  EXPECT_LE(byDefault, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(netThreadsFor(7), 7u);
  EXPECT_EQ(netThreadsFor(1000), 64u);
  const struct {
    const char* env;
    uint64_t configured;
    unsigned want;
  } cases[] = {{"3", 0, 3}, {"2", 6, 2}, {"0", 6, 6}, {"65", 0, byDefault}, {"x", 5, 5}, {"2x", 0, byDefault}};
  for (const auto& c : cases) {
    ::setenv("VARKEL_NET_THREADS", c.env, 1);
    EXPECT_EQ(netThreadsFor(c.configured), c.want) << c.env << " " << c.configured;
  }
  ::unsetenv("VARKEL_NET_THREADS");
}

TEST(Runtime, RunBlockingKeepsCapturedStateIntact) {
  // A function object with owning captures crosses to the pool and back exactly once.
  Runtime rt(2);
  auto fut = asio::co_spawn(
      rt.net(),
      [&]() -> Task<std::string> {
        std::string big(1000, 'x');
        auto owned = std::make_shared<std::string>("shared");
        // Named jobs: GCC 12 destroys non-trivial temporaries of a co_await expression twice.
        auto first = [big, owned] { return big.substr(0, 3) + *owned; };
        std::string r = co_await runBlocking(rt.blocking(), std::move(first));
        auto second = [owned] { owned->append("!"); };
        co_await runBlocking(rt.blocking(), std::move(second));
        co_return r + *owned;
      },
      asio::use_future);
  std::thread t([&] { rt.net().run(); });
  auto v = fut.get();
  rt.stop();
  t.join();
  EXPECT_EQ(v, "xxxsharedshared!");
}
