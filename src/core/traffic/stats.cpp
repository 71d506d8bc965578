#include "core/traffic/stats.h"

namespace varkel::traffic {

namespace {
std::atomic<std::size_t> gNextSlot{0};
}  // namespace

Counter::Slot& Counter::slot() {
  // One slot number per thread for every counter: a thread's adds stay on its own lines.
  thread_local const std::size_t mine = gNextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slots_[mine];
}

std::pair<double, double> Stats::sampleAt(Clock::time_point now) {
  std::lock_guard lock(mu_);
  int64_t u = up.load(std::memory_order_relaxed);
  int64_t d = down.load(std::memory_order_relaxed);
  if (lastAt_) {
    double dt = std::chrono::duration<double>(now - *lastAt_).count();
    if (dt < 0.5) return {upRate_, downRate_};
    upRate_ = static_cast<double>(u - lastUp_) / dt;
    downRate_ = static_cast<double>(d - lastDown_) / dt;
  }
  lastAt_ = now;
  lastUp_ = u;
  lastDown_ = d;
  return {upRate_, downRate_};
}

json Stats::snapshotAt(Clock::time_point now) {
  auto [ur, dr] = sampleAt(now);
  json j = json::object();
  j["up_bytes"] = up.load(std::memory_order_relaxed);
  j["down_bytes"] = down.load(std::memory_order_relaxed);
  j["up_rate"] = static_cast<int64_t>(ur);  // conversion truncates toward zero
  j["down_rate"] = static_cast<int64_t>(dr);
  j["nconns"] = nconns.load(std::memory_order_relaxed);
  j["active"] = active.load(std::memory_order_relaxed);
  return j;
}

}  // namespace varkel::traffic
