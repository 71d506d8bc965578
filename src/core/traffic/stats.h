// Traffic counters shared by every local proxy: bytes each way, routed connections, relays in
// progress, and the transfer rates that /v1/status shows as "usage".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/base/json.h"

namespace varkel::traffic {

class Stats {
 public:
  using Clock = std::chrono::steady_clock;

  // Counted without a lock from any task. Never reset while the program runs.
  std::atomic<int64_t> up{0};      // client → upstream bytes
  std::atomic<int64_t> down{0};    // upstream → client bytes
  std::atomic<int64_t> nconns{0};  // connections routed successfully
  std::atomic<int64_t> active{0};  // relays in progress

  void addConn() { nconns.fetch_add(1, std::memory_order_relaxed); }

  // Bytes per second (up, down) since the previous sample. The first call only sets the base and
  // gives 0, 0; a call less than half a second after the previous one gives the stored rates and
  // changes nothing, so frequent pollers do not see noisy rates.
  std::pair<double, double> sample() { return sampleAt(Clock::now()); }
  std::pair<double, double> sampleAt(Clock::time_point now);

  // {"up_bytes", "down_bytes", "up_rate", "down_rate", "nconns", "active"}, all integers; rates
  // truncated toward zero. Takes a sample first.
  json snapshot() { return snapshotAt(Clock::now()); }
  json snapshotAt(Clock::time_point now);

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> lastAt_;
  int64_t lastUp_ = 0;
  int64_t lastDown_ = 0;
  double upRate_ = 0;
  double downRate_ = 0;
};

}  // namespace varkel::traffic
