#include "lib/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#ifndef _WIN32
#include <sched.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace varkel::base {

Runtime::Runtime(unsigned blockingThreads) : net_(1), pool_(blockingThreads) {}

Runtime::~Runtime() {
  stop();
  pool_.stop();
  pool_.join();
}

void Runtime::startData(unsigned n) {
  if (!data_.empty()) return;
  n = std::max(n, 1U);
  data_.reserve(n);
  for (unsigned i = 0; i < n; ++i) data_.push_back(std::make_unique<DataLoop>());
  for (auto& d : data_) {
    d->thread = std::thread([io = &d->io] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
}

asio::any_io_executor Runtime::nextData() {
  if (data_.empty()) return net_.get_executor();
  std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % data_.size();
  return data_[i]->io.get_executor();
}

void Runtime::run() {
  auto guard = asio::make_work_guard(net_);
  net_.run();
}

void Runtime::stop() {
  net_.stop();
  for (auto& d : data_) d->io.stop();
  for (auto& d : data_) {
    if (d->thread.joinable() && d->thread.get_id() != std::this_thread::get_id()) d->thread.join();
  }
}

unsigned netThreadsFor(uint64_t configured) {
  constexpr unsigned kDefaultMax = 4;
  constexpr unsigned kMax = 64;
  if (const char* v = std::getenv("VARKEL_NET_THREADS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= kMax) return static_cast<unsigned>(n);
  }
  if (configured != 0) return static_cast<unsigned>(std::min<uint64_t>(configured, kMax));
#ifdef _WIN32
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
#endif
  return std::clamp(static_cast<unsigned>(std::max(cpus, 1)), 1U, kDefaultMax);
}

Task<bool> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace varkel::base
