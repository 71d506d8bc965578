#include "lib/base/task_scope.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/base/runtime.h"
#include "lib/base/sync.h"
#include "lib/base/tcp.h"
#include "tests/support/support.h"

namespace varkel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;
using varkel::testing::wait_until;

// An io_context run by a thread of its own until the object goes.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Sleeps on a timer for d; records how the wait ended and whether the task went on after it.
Task<void> sleeper(Clock::duration d, error_code* how, std::atomic<bool>* wentOn, std::shared_ptr<int> token) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  *how = ec;
  co_await sleepFor(1ms);
  if (wentOn != nullptr) *wentOn = true;
}

Task<void> sleepThen(Clock::duration d, std::atomic<int>* ended) {
  co_await sleepFor(d);
  ++*ended;
}

Task<void> sleepThenThrow(Clock::duration d, std::atomic<int>* ended) {
  co_await sleepFor(d);
  ++*ended;
  throw std::runtime_error("a bug");
}

struct SocketPair {
  tcp::socket client, server;
};

SocketPair connectedPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  SocketPair p{tcp::socket(io), tcp::socket(io)};
  p.client.connect(acc.local_endpoint());
  acc.accept(p.server);
  return p;
}

TEST(TaskScope, CancelWakesTasksBlockedOnTimersSocketsAndConnections) {
  Loop loop;
  // Far ends that never write and never read.
  auto raw = connectedPair(loop.io());
  auto forRead = connectedPair(loop.io());
  auto forWrite = connectedPair(loop.io());
  auto readConn = std::make_shared<TcpConn>(std::move(forRead.client));
  auto writeConn = std::make_shared<TcpConn>(std::move(forWrite.client));

  TaskScope scope;
  std::atomic<int> blocked{0};
  error_code timerEc, rawEc;
  Error readErr, writeErr;
  std::atomic<bool> wentOn{false};
  std::vector<uint8_t> big(64 << 20);

  auto onTimer = [&]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    ++blocked;
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    timerEc = ec;
    // A cancelled task does not go on: its next co_await ends it.
    co_await sleepFor(1ms);
    wentOn = true;
  };
  auto onSocket = [&]() -> Task<void> {
    uint8_t b[16];
    ++blocked;
    auto [ec, n] = co_await raw.client.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    rawEc = ec;
  };
  auto onConnRead = [&]() -> Task<void> {
    uint8_t b[16];
    ++blocked;
    auto r = co_await readConn->read(b);
    readErr = r.err;
  };
  auto onConnWrite = [&]() -> Task<void> {
    ++blocked;
    // Far more than the socket buffers take: the write stays pending.
    auto r = co_await writeConn->write(big);
    writeErr = r.err;
  };
  ASSERT_TRUE(scope.spawn(loop.ex(), onTimer()));
  ASSERT_TRUE(scope.spawn(loop.ex(), onSocket()));
  ASSERT_TRUE(scope.spawn(loop.ex(), onConnRead()));
  ASSERT_TRUE(scope.spawn(loop.ex(), onConnWrite()));
  ASSERT_TRUE(wait_until([&] { return blocked == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(scope.running(), 4u);
  EXPECT_FALSE(scope.joinFor(20ms));

  auto start = Clock::now();
  scope.cancel();  // from this thread, not the loop's
  ASSERT_TRUE(scope.joinFor(5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(scope.cancelled());
  EXPECT_EQ(scope.running(), 0u);
  EXPECT_EQ(timerEc, asio::error::operation_aborted);
  EXPECT_FALSE(wentOn);
  EXPECT_EQ(rawEc, asio::error::operation_aborted);
  EXPECT_TRUE(readErr.canceled()) << readErr.text();
  EXPECT_TRUE(writeErr.canceled()) << writeErr.text();
}

TEST(TaskScope, WaitCompletesOnlyAfterEveryTaskEnded) {
  Loop loop;
  TaskScope scope;
  std::atomic<int> ended{0};
  // Nothing runs: the wait completes at once.
  std::promise<void> emptyDone;
  asio::co_spawn(
      loop.ex(), [&]() -> Task<void> { co_await scope.wait(); }, [&](std::exception_ptr) { emptyDone.set_value(); });
  ASSERT_EQ(emptyDone.get_future().wait_for(5s), std::future_status::ready);

  for (auto d : {10ms, 60ms, 30ms}) ASSERT_TRUE(scope.spawn(loop.ex(), sleepThen(d, &ended)));
  // A task that throws leaves the scope too.
  ASSERT_TRUE(scope.spawn(loop.ex(), sleepThenThrow(20ms, &ended)));
  EXPECT_EQ(scope.running(), 4u);

  std::promise<int> seen;
  asio::co_spawn(
      loop.ex(),
      [&]() -> Task<void> {
        co_await scope.wait();
        seen.set_value(ended.load());
      },
      asio::detached);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 4);
  EXPECT_EQ(scope.running(), 0u);

  // The scope stays open: later tasks run and are waited for again.
  ASSERT_TRUE(scope.spawn(loop.ex(), sleepThen(20ms, &ended)));
  scope.join();
  EXPECT_EQ(ended, 5);
  EXPECT_FALSE(scope.cancelled());
}

TEST(TaskScope, NothingStartsOnceCancelled) {
  Loop loop;
  TaskScope scope;
  scope.cancel();
  auto token = std::make_shared<int>(0);
  error_code how;
  EXPECT_FALSE(scope.spawn(loop.ex(), sleeper(1h, &how, nullptr, token)));
  // The refused task was destroyed unstarted, with what it owned.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(scope.running(), 0u);
  scope.join();

  // A scope made under a cancelled one starts cancelled.
  TaskScope child(scope);
  EXPECT_TRUE(child.cancelled());
  EXPECT_FALSE(child.spawn(loop.ex(), sleeper(1h, &how, nullptr, token)));
  EXPECT_EQ(token.use_count(), 1);
}

TEST(TaskScope, DestroyingTheScopeCancelsItsTasks) {
  asio::io_context io;
  auto scope = std::make_unique<TaskScope>();
  auto token = std::make_shared<int>(0);
  error_code how;
  std::atomic<bool> wentOn{false};
  ASSERT_TRUE(scope->spawn(io.get_executor(), sleeper(1h, &how, &wentOn, token)));
  io.run_for(20ms);
  EXPECT_EQ(token.use_count(), 2);
  scope.reset();
  // run() returns once the loop has no work left: the cancelled task ended and let go.
  auto start = Clock::now();
  io.restart();
  io.run_for(5s);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(how, asio::error::operation_aborted);
  EXPECT_FALSE(wentOn);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(TaskScope, ChildScopesFollowTheirParent) {
  Loop loop;
  auto parent = std::make_unique<TaskScope>();
  TaskScope child(*parent);
  auto token = std::make_shared<int>(0);
  error_code parentHow, childHow, laterHow;
  ASSERT_TRUE(parent->spawn(loop.ex(), sleeper(1h, &parentHow, nullptr, token)));
  ASSERT_TRUE(child.spawn(loop.ex(), sleeper(1h, &childHow, nullptr, token)));
  // The child's tasks count as the parent's.
  EXPECT_EQ(parent->running(), 2u);
  EXPECT_EQ(child.running(), 1u);

  // Cancelling the child leaves the parent alone.
  child.cancel();
  ASSERT_TRUE(child.joinFor(5s));
  EXPECT_EQ(childHow, asio::error::operation_aborted);
  EXPECT_EQ(parent->running(), 1u);
  EXPECT_FALSE(parent->cancelled());

  // A second child, then the parent goes first: both are cancelled.
  TaskScope second(*parent);
  ASSERT_TRUE(second.spawn(loop.ex(), sleeper(1h, &laterHow, nullptr, token)));
  EXPECT_EQ(parent->running(), 2u);
  std::atomic<bool> parentIdle{false};
  asio::co_spawn(
      loop.ex(),
      [&]() -> Task<void> {
        co_await parent->wait();
        parentIdle = true;
      },
      asio::detached);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(parentIdle);
  parent->cancel();
  ASSERT_TRUE(second.joinFor(5s));
  ASSERT_TRUE(wait_until([&] { return parentIdle.load(); }));
  EXPECT_EQ(parentHow, asio::error::operation_aborted);
  EXPECT_EQ(laterHow, asio::error::operation_aborted);
  EXPECT_TRUE(second.cancelled());
  parent.reset();
  EXPECT_FALSE(second.spawn(loop.ex(), sleeper(1h, &laterHow, nullptr, token)));
  EXPECT_EQ(token.use_count(), 1);
}

TEST(TaskScope, SpawnAndCancelFromManyThreads) {
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < 3; i++) loops.push_back(std::make_unique<Loop>());
  TaskScope root;
  std::atomic<int> started{0}, refused{0}, ended{0};
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::thread> spawners;
  for (int t = 0; t < kThreads; t++) {
    spawners.emplace_back([&, t] {
      // Each spawner has a scope of its own under the root, like sessions under a service.
      TaskScope mine(root);
      std::mt19937 rng(t);
      for (int i = 0; i < kPerThread; i++) {
        auto& loop = *loops[rng() % loops.size()];
        // Some end on their own, the rest wait until they are cancelled.
        auto d = (i % 3 == 0) ? Clock::duration(1h) : Clock::duration(std::chrono::microseconds(rng() % 2000));
        if (mine.spawn(loop.ex(), sleepThen(d, &ended))) {
          ++started;
        } else {
          ++refused;
        }
      }
      // Leaving cancels this spawner's tasks.
    });
  }
  std::this_thread::sleep_for(5ms);
  root.cancel();
  for (auto& s : spawners) s.join();
  ASSERT_TRUE(root.joinFor(10s));
  EXPECT_EQ(root.running(), 0u);
  EXPECT_EQ(started + refused, kThreads * kPerThread);
  EXPECT_LE(ended, started);
  TaskScope late(root);
  EXPECT_FALSE(late.spawn(loops[0]->ex(), sleepThen(1ms, &ended)));
}

TEST(TaskScope, TasksLeaveWhenTheirLoopIsDestroyed) {
  auto io = std::make_unique<asio::io_context>();
  TaskScope scope;
  auto token = std::make_shared<int>(0);
  error_code how;
  ASSERT_TRUE(scope.spawn(io->get_executor(), sleeper(1h, &how, nullptr, token)));
  // Spawned but never run, and one parked on its timer.
  ASSERT_TRUE(scope.spawn(io->get_executor(), sleeper(1h, &how, nullptr, token)));
  io->run_for(20ms);
  ASSERT_TRUE(scope.spawn(io->get_executor(), sleeper(1h, &how, nullptr, token)));
  EXPECT_EQ(scope.running(), 3u);
  io.reset();
  EXPECT_EQ(scope.running(), 0u);
  EXPECT_TRUE(scope.joinFor(1s));
  EXPECT_EQ(token.use_count(), 1);
  // Nothing is left to cancel.
  scope.cancel();
}

}  // namespace
}  // namespace varkel
