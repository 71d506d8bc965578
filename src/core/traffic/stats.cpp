#include "core/traffic/stats.h"

namespace varkel {

std::pair<double, double> Stats::sampleAt(Clock::time_point now) {
  std::lock_guard lock(mu_);
  int64_t u = up.load(std::memory_order_relaxed);
  int64_t d = down.load(std::memory_order_relaxed);
  if (last_at_) {
    double dt = std::chrono::duration<double>(now - *last_at_).count();
    if (dt < 0.5) return {up_rate_, down_rate_};
    up_rate_ = static_cast<double>(u - last_up_) / dt;
    down_rate_ = static_cast<double>(d - last_down_) / dt;
  }
  last_at_ = now;
  last_up_ = u;
  last_down_ = d;
  return {up_rate_, down_rate_};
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

}  // namespace varkel
