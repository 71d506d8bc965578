#include "lib/base/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/task_scope.h"
#include "tests/support/support.h"

namespace varkel {
namespace {

using namespace std::chrono_literals;
using varkel::testing::run_task;

Task<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Signal, WaitForReportsFiredOrTimedOut) {
  auto sig = std::make_shared<Signal>();
  auto start = Clock::now();
  EXPECT_FALSE(run_task(sig->waitFor(50ms)));
  EXPECT_GE(Clock::now() - start, 50ms);

  sig->fire();
  sig->fire();  // a second fire changes nothing
  EXPECT_TRUE(sig->fired());
  start = Clock::now();
  EXPECT_TRUE(run_task(sig->waitFor(10s)));
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Signal, FireFromAnotherThreadWakesTheWaiter) {
  auto sig = std::make_shared<Signal>();
  std::thread firer([sig] {
    std::this_thread::sleep_for(50ms);
    sig->fire();
  });
  auto start = Clock::now();
  EXPECT_TRUE(run_task(sig->waitFor(10s)));
  EXPECT_LT(Clock::now() - start, 5s);
  firer.join();
  // wait() returns once fired, without a limit.
  run_task(sig->wait(), std::chrono::seconds(5));
}

TEST(Signal, TheSecondSignalEndsTheWaitToo) {
  auto own = std::make_shared<Signal>();
  auto also = std::make_shared<Signal>();
  asio::io_context io;
  bool result = false;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        result = co_await own->waitFor(10s, also);
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await sleepFor(20ms);
        also->fire();
      },
      asio::detached);
  auto start = Clock::now();
  io.run_for(5s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(result);
  EXPECT_FALSE(own->fired());
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(AsyncMutex, HoldersQueueInArrivalOrderAndNeverOverlap) {
  AsyncMutex mu;
  asio::io_context io;
  std::vector<std::string> events;
  int inside = 0;
  int maxInside = 0;
  for (int i = 0; i < 3; i++) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          auto guard = co_await mu.lock();
          inside++;
          maxInside = std::max(maxInside, inside);
          events.push_back("in " + std::to_string(i));
          // The holder suspends while holding: the others must still wait.
          co_await sleepFor(10ms);
          events.push_back("out " + std::to_string(i));
          inside--;
        },
        asio::detached);
  }
  io.run_for(5s);
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"in 0", "out 0", "in 1", "out 1", "in 2", "out 2"}));
  EXPECT_FALSE(mu.locked());
}

TEST(AsyncMutex, AMovedGuardReleasesOnce) {
  AsyncMutex mu;
  run_task([&]() -> Task<void> {
    auto a = co_await mu.lock();
    EXPECT_TRUE(mu.locked());
    AsyncMutex::Guard b = std::move(a);
    a.release();  // moved from: must not unlock
    EXPECT_TRUE(mu.locked());
    b.release();
    EXPECT_FALSE(mu.locked());
    b.release();
    EXPECT_FALSE(mu.locked());
    auto c = co_await mu.lock();  // free again: taken at once
    EXPECT_TRUE(mu.locked());
  }());
  EXPECT_FALSE(mu.locked());
}

// A waiter whose task is cancelled must neither get the mutex nor keep a place in the queue: the
// mutex would be handed to nobody and stay locked for good.
TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  AsyncMutex mu;
  TaskScope holders, waiters;
  auto release = std::make_shared<Signal>();
  bool waiterGotIt = false, lateGotIt = false;
  // Runs what is ready (run_for alone stops for good once the loop runs out of work).
  auto turn = [&] {
    io.restart();
    io.run_for(20ms);
  };
  auto holder = [&]() -> Task<void> {
    auto g = co_await mu.lock();
    co_await release->wait();
  };
  auto waiter = [&]() -> Task<void> {
    auto g = co_await mu.lock();
    waiterGotIt = true;
  };
  auto late = [&]() -> Task<void> {
    auto g = co_await mu.lock();
    lateGotIt = true;
  };
  ASSERT_TRUE(holders.spawn(io.get_executor(), holder()));
  ASSERT_TRUE(waiters.spawn(io.get_executor(), waiter()));
  turn();
  ASSERT_TRUE(mu.locked());
  ASSERT_EQ(waiters.running(), 1u);

  waiters.cancel();
  turn();
  EXPECT_EQ(waiters.running(), 0u);
  EXPECT_FALSE(waiterGotIt);
  EXPECT_TRUE(mu.locked());  // still the holder's

  release->fire();
  turn();
  EXPECT_EQ(holders.running(), 0u);
  EXPECT_FALSE(mu.locked());
  ASSERT_TRUE(holders.spawn(io.get_executor(), late()));
  turn();
  EXPECT_TRUE(lateGotIt);
}

Task<void> waitLong(std::shared_ptr<Signal> sig) { co_await sig->waitFor(1h); }

// A wait parked on a loop that is destroyed leaves the signal: firing it later must not reach
// into the loop that is gone (the sanitizers see it when it does).
TEST(Signal, AWaitWhoseLoopIsGoneLeavesNoRegistration) {
  auto sig = std::make_shared<Signal>();
  {
    asio::io_context io;
    asio::co_spawn(io, waitLong(sig), asio::detached);
    io.run_for(10ms);
  }
  sig->fire();
  EXPECT_TRUE(sig->fired());
}

}  // namespace
}  // namespace varkel
