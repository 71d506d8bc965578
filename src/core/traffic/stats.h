// Traffic counters shared by every local proxy: bytes each way, routed connections, relays in
// progress, and the transfer rates that /v1/status shows as "usage".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/base/json.h"

namespace varkel::traffic {

// A counter that many threads add to without sharing a cache line: each thread adds into a slot
// of its own (threads beyond kSlots share slots, still atomically), and a read sums the slots.
// A read taken while others add sees each slot at some moment of its own: exact once the adding
// has stopped, which is all the byte and connection counts need.
class Counter {
 public:
  static constexpr std::size_t kSlots = 16;

  void add(int64_t n) { slot().v.fetch_add(n, std::memory_order_relaxed); }
  // The atomic-like spelling the relay and the tests use; the order argument is accepted for
  // that spelling only (slots are always relaxed).
  void fetch_add(int64_t n, std::memory_order = std::memory_order_relaxed) { add(n); }
  void fetch_sub(int64_t n, std::memory_order = std::memory_order_relaxed) { add(-n); }
  int64_t load(std::memory_order = std::memory_order_relaxed) const {
    int64_t sum = 0;
    for (const auto& s : slots_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
  }
  operator int64_t() const { return load(); }
  Counter& operator+=(int64_t n) {
    add(n);
    return *this;
  }
  // Sets the sum: exact while no other thread adds (tests and start-up only).
  Counter& operator=(int64_t v) {
    add(v - load());
    return *this;
  }
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) =
      delete;  // NOLINT(google-explicit-constructor): reads like the atomic it replaces

 private:
  struct alignas(64) Slot {
    std::atomic<int64_t> v{0};
  };
  Slot& slot();
  std::array<Slot, kSlots> slots_;
};

class Stats {
 public:
  using Clock = std::chrono::steady_clock;

  // Counted without a lock from any task on any thread. Never reset while the program runs.
  Counter up;      // client → upstream bytes
  Counter down;    // upstream → client bytes
  Counter nconns;  // connections routed successfully
  Counter active;  // relays in progress

  void addConn() { nconns.add(1); }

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
