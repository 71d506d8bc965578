// The runtime: the control loop `net` (one io_context run by one thread: the control server, the
// account side, connection control and their timers), the data loops (one io_context and thread
// each) that proxied connections are spread over, and a small blocking pool for work with no
// asynchronous form: external commands and file writes (outgoing HTTP runs on `net`, see
// HttpClient). A coroutine hands blocking work to the pool with runBlocking and resumes on its
// own executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/namespace.h"

namespace varkel::base {

class Runtime {
 public:
  explicit Runtime(unsigned blockingThreads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& net() { return net_; }
  asio::thread_pool& blocking() { return pool_; }

  // Starts n data loops, each run by a thread of its own until stop(). Only the first call
  // starts any; n is at least 1.
  void startData(unsigned n);
  // The data loops started (0 before startData).
  std::size_t dataLoops() const { return data_.size(); }
  // The data loops in turn, one per call; net() while none runs. Safe from any thread.
  asio::any_io_executor nextData();

  // Runs the net loop on the calling thread until stop() (or until it runs out of work).
  void run();
  // Stops the net loop and the data loops and waits for the data threads. Safe to call more than
  // once.
  void stop();

 private:
  struct DataLoop {
    asio::io_context io{1};
    std::thread thread;
  };
  asio::io_context net_;
  asio::thread_pool pool_;
  std::vector<std::unique_ptr<DataLoop>> data_;
  std::atomic<std::size_t> turn_{0};
};

// The data loops the process gets: VARKEL_NET_THREADS when it holds a number from 1 to 64, else
// configured when not 0, else one per CPU the process may run on, at most 4.
unsigned netThreadsFor(uint64_t configured);

// Runs f() on the pool and resumes the calling coroutine on its own executor with the result.
// A plain function returning the awaitable (not a coroutine), so f is moved straight into the
// pool job: GCC 12 mishandles lambdas passed by value as coroutine parameters.
template <class F>
auto runBlocking(asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&pool](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          // The guard keeps the caller's loop running while the job is away on the pool.
          auto work = asio::make_work_guard(ex);
          asio::post(pool, [fn = std::move(fn), handler = std::move(handler), ex, work = std::move(work)]() mutable {
            fn();
            asio::dispatch(ex, std::move(handler));
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [&pool](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          auto work = asio::make_work_guard(ex);
          asio::post(pool, [fn = std::move(fn), handler = std::move(handler), ex, work = std::move(work)]() mutable {
            R r = fn();
            asio::dispatch(
                ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
          });
        },
        asio::use_awaitable, std::move(f));
  }
}

// Waits d on the current executor. Returns false when the wait was cancelled.
Task<bool> sleepFor(std::chrono::steady_clock::duration d);

}  // namespace varkel::base
