#include "lib/base/sync.h"

#include <boost/asio/post.hpp>

namespace varkel::base {

struct Signal::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

void Signal::fire() {
  std::map<uint64_t, std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  // Each waiter's timer belongs to its executor: cancel it there.
  for (auto& entry : waiters) {
    std::shared_ptr<Waiter> w = entry.second;
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

bool Signal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

uint64_t Signal::add(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_;
  waiters_[id] = w;
  return id;
}

void Signal::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

Task<bool> Signal::waitFor(std::chrono::steady_clock::duration limit, std::shared_ptr<Signal> also) {
  // A shared signal may lose its last other owner while this waits; it must outlive the wait.
  auto keep = weak_from_this().lock();
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  if (limit == std::chrono::steady_clock::duration::max()) {
    w->timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    w->timer.expires_after(limit);
  }
  // Both registrations go however the wait ends, also when a cancelled coroutine throws or its
  // frame is destroyed: a fire() must never reach a waiter whose loop may be gone.
  struct Unregister {
    Signal* sig;
    uint64_t id;
    ~Unregister() {
      if (sig != nullptr) sig->remove(id);
    }
  };
  Unregister mine{this, add(w)};
  Unregister theirs{also.get(), also ? also->add(w) : 0};
  // Checked after registering: a fire() from now on cancels the timer, and the cancel runs on this
  // executor, so it cannot slip in between this check and the wait below.
  if (!fired() && !(also && also->fired())) { (void)co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable)); }
  co_return fired() || (also && also->fired());
}

Task<void> Signal::wait() {
  for (;;) {
    SignalPtr none;
    bool fired = co_await waitFor(std::chrono::steady_clock::duration::max(), none);
    if (fired) co_return;
  }
}

}  // namespace varkel::base
