#include "lib/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

namespace varkel::base {

Runtime::Runtime(unsigned blockingThreads) : net_(1), pool_(blockingThreads) {}

Runtime::~Runtime() {
  pool_.stop();
  pool_.join();
}

void Runtime::run() {
  auto guard = asio::make_work_guard(net_);
  net_.run();
}

void Runtime::stop() { net_.stop(); }

Task<bool> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace varkel::base
