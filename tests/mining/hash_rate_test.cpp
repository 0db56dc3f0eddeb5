#include "mining/hash_rate.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tallyrig {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A miner that runs for longer than the sample ring holds, changes pace,
// then goes idle: the recent rate must come from the oldest sample inside
// the window, whichever slot of the wrapped ring holds it, and fade once
// every sample is older than the window.
TEST(HashRateMeterTest, RecentRateFollowsThePaceAcrossTheRingAndFadesWhenIdle) {
  FakeClock clock;
  mining::HashRateMeter meter(clock);
  EXPECT_EQ(meter.RecentRate(), 0.0);
  EXPECT_EQ(meter.LifetimeRate(), 0.0);
  // 1000 H/s for 30 s, then 3000 H/s for 12 s, in half-second steps: one
  // sample a second, so the 16-slot ring wraps more than twice.
  auto run = [&](int steps, int64_t perStep) {
    for (int i = 0; i < steps; ++i) {
      clock.Advance(milliseconds(500));
      meter.Add(perStep);
    }
  };
  run(60, 500);
  EXPECT_DOUBLE_EQ(meter.RecentRate(), 1000.0);
  run(24, 1500);
  EXPECT_EQ(meter.Total(), 30'000 + 36'000);
  EXPECT_DOUBLE_EQ(meter.RecentRate(), 3000.0);
  EXPECT_DOUBLE_EQ(meter.LifetimeRate(), 66'000.0 / 42);

  // Half a second more (no sample: the last is 0.5 s old), then idle. At
  // 47 s the window starts at the sample of 37 s (51000 hashes).
  run(1, 1500);
  clock.Advance(milliseconds(4500));
  EXPECT_DOUBLE_EQ(meter.RecentRate(), (67'500.0 - 51'000) / 10);
  // Twenty more seconds: every sample is older than the window; the rate is
  // what came after the newest (42 s, 66000 hashes), over its age.
  clock.Advance(seconds(20));
  EXPECT_DOUBLE_EQ(meter.RecentRate(), 1500.0 / 25);
  EXPECT_DOUBLE_EQ(meter.LifetimeRate(), 67'500.0 / 67);
}

}  // namespace
}  // namespace tallyrig
