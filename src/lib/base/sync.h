// Coroutine synchronisation shared by the service's parts: a one-shot signal that any thread may
// fire, and a mutex that suspends coroutines instead of blocking their thread.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "lib/base/conn.h"
#include "lib/base/namespace.h"

namespace varkel::base {

// A one-shot signal (the connect loop's stop signal, a session's end, a race in flight). fire()
// may be called from any thread and more than once; each waiter runs on a single-threaded
// executor (the service's `net`), where its wake-up is delivered.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void fire();
  bool fired() const;
  // Waits until this signal (or `also`, when given) fires or until limit has passed. True when a
  // signal fired.
  Task<bool> waitFor(std::chrono::steady_clock::duration limit, std::shared_ptr<Signal> also);
  Task<bool> waitFor(std::chrono::steady_clock::duration limit) {
    std::shared_ptr<Signal> none;
    return waitFor(limit, std::move(none));
  }
  // Waits until the signal fires.
  Task<void> wait();

 private:
  struct Waiter;
  uint64_t add(const std::shared_ptr<Waiter>& w);
  void remove(uint64_t id);

  mutable std::mutex mu_;
  bool fired_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<Waiter>> waiters_;
};

using SignalPtr = std::shared_ptr<Signal>;

// A mutex for coroutines on one executor: lock() suspends the caller instead of blocking the
// thread, so a holder may wait on the network while others queue behind it.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_ != nullptr) m_->unlock();
      m_ = nullptr;
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits until the mutex is free and takes it; the guard releases it. A cancelled wait throws
  // operation_aborted (what the caller's next co_await would throw) and leaves the queue without
  // taking the mutex.
  Task<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(w);
    // However this wait ends without the hand-over (cancelled, or the frame destroyed), the entry
    // leaves the queue, so unlock() never hands the mutex to a waiter that is gone.
    struct Leave {
      AsyncMutex* m;
      Waiter* w;
      ~Leave() {
        if (w->granted) return;
        auto& q = m->waiters_;
        q.erase(std::remove_if(q.begin(), q.end(), [this](const auto& p) { return p.get() == w; }), q.end());
      }
    } leave{this, w.get()};
    // Woken by unlock(), which hands the mutex over without releasing it.
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!w->granted) throw boost::system::system_error(asio::error::operation_aborted, "lock");
    co_return Guard(this);
  }

  bool locked() const { return locked_; }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace varkel::base
