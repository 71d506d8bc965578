// Rate sampling and the usage snapshot, on a clock the test controls.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/traffic/stats.h"

using namespace varkel;
using namespace std::chrono_literals;

TEST(Stats, SampleRates) {
  traffic::Stats st;
  auto t0 = traffic::Stats::Clock::now();
  // First sample only sets the base.
  st.up = 5000;
  auto [u0, d0] = st.sampleAt(t0);
  EXPECT_EQ(u0, 0);
  EXPECT_EQ(d0, 0);

  struct Step {
    std::chrono::milliseconds after;  // since the previous step
    int64_t addUp, addDown;
    double wantUp, wantDown;
  };
  const Step steps[] = {
      {2000ms, 1000, 3000, 500, 1500},        // averages over the two seconds
      {300ms, 9999, 9999, 500, 1500},         // under half a second: stored rates, base unchanged
      {200ms, 0, 0, 9999 / 0.5, 9999 / 0.5},  // 0.5 s after the base: the skipped bytes count now
      {1000ms, 0, 0, 0, 0},                   // nothing moved
  };
  auto t = t0;
  for (const auto& s : steps) {
    t += s.after;
    st.up += s.addUp;
    st.down += s.addDown;
    auto [u, d] = st.sampleAt(t);
    EXPECT_DOUBLE_EQ(u, s.wantUp) << "after " << s.after.count() << "ms";
    EXPECT_DOUBLE_EQ(d, s.wantDown) << "after " << s.after.count() << "ms";
  }
}

TEST(Stats, SnapshotMembersAndTruncation) {
  traffic::Stats st;
  auto t0 = traffic::Stats::Clock::now();
  auto first = st.snapshotAt(t0);
  EXPECT_EQ(first["up_rate"], 0);
  EXPECT_EQ(first["down_rate"], 0);

  st.up = 1000;
  st.down = 2000;
  st.addConn();
  st.addConn();
  st.active = 1;
  auto j = st.snapshotAt(t0 + 3s);  // 1000/3 = 333.33, 2000/3 = 666.67: truncated, not rounded
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(j["up_bytes"], 1000);
  EXPECT_EQ(j["down_bytes"], 2000);
  EXPECT_EQ(j["up_rate"], 333);
  EXPECT_EQ(j["down_rate"], 666);
  EXPECT_EQ(j["nconns"], 2);
  EXPECT_EQ(j["active"], 1);
  EXPECT_TRUE(j["up_rate"].is_number_integer());
  EXPECT_TRUE(j["down_rate"].is_number_integer());
}

// Counts added from more threads than the counter has slots, some sharing a slot, all arrive.
TEST(Stats, CountersSumEveryThreadsAdds) {
  traffic::Stats st;
  constexpr int kThreads = static_cast<int>(traffic::Counter::kSlots) + 5;
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&st, t] {
      for (int i = 0; i < kAdds; ++i) {
        st.up.fetch_add(t + 1);
        st.down += 1;
        st.active.fetch_add(1);
        st.active.fetch_sub(1);
      }
      st.addConn();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(st.up.load(), int64_t(kAdds) * kThreads * (kThreads + 1) / 2);
  EXPECT_EQ(st.down.load(), int64_t(kAdds) * kThreads);
  EXPECT_EQ(st.active.load(), 0);
  EXPECT_EQ(st.nconns.load(), kThreads);
  EXPECT_EQ(st.snapshotAt(traffic::Stats::Clock::now())["up_bytes"], st.up.load());
}
