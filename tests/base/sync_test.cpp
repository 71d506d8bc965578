#include "lib/base/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace varkel
