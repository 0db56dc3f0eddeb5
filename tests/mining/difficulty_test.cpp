/*
 * Tests the retarget rule: once a full period of block times is recorded, the target is scaled by
 * measured time over planned time, limited to between a quarter and four times. Most tests record
 * evenly spaced blocks and compare the new target and the log line with values worked out by hand.
 * Others cover times out of order, a period of one, state restored from storage, and the check of
 * a hash against the target. The planned time counts gaps between blocks and not blocks, which
 * explains values such as 23h50m for 144 blocks.
 */
#include "mining/difficulty.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace tallyrig {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const SystemTime kT0 = FromUnixMillis(1700000000000);

// Only for text that parses, since the result is dereferenced unchecked. Shorter text is padded
// with zeros on the left.
Target Hex(const std::string& s) { return *ParseTargetHex(s); }

// Records n blocks with n - 1 gaps between them: 144 blocks at 5 minutes span 143 x 5 = 715
// minutes, or 11h55m.
void RecordEvery(DifficultyAdjuster& a, int n, std::chrono::milliseconds step, SystemTime start = kT0) {
  for (int i = 0; i < n; ++i) a.RecordBlock(start + step * i);
}

TEST(DifficultyTest, StatsAfterConstruction) {
  DifficultyAdjuster a(3, 144, minutes(10));
  ValueMap s = a.Stats();
  EXPECT_EQ(s.size(), 7u);
  EXPECT_EQ(*s["difficulty"].AsInt(), 3);
  EXPECT_EQ(*s["target"].AsString(), "000" + std::string(61, 'f'));
  EXPECT_EQ(*s["adjustment_period"].AsInt(), 144);
  EXPECT_EQ(*s["target_block_time_s"].AsDouble(), 600.0);
  EXPECT_EQ(*s["blocks_until_adjust"].AsInt(), 144);
  EXPECT_EQ(*s["blocks_in_period"].AsInt(), 0);
  EXPECT_EQ(*s["total_network_blocks"].AsInt(), 0);
  EXPECT_EQ(a.TargetHex(), "000" + std::string(61, 'f'));
}

TEST(DifficultyTest, OnScheduleKeepsTarget) {
  LogCapture logs;
  DifficultyAdjuster a(3, 144, minutes(10));
  RecordEvery(a, 143, minutes(10));
  EXPECT_EQ(logs.Count("ADJUSTMENT"), 0);
  EXPECT_EQ(*a.Stats()["blocks_in_period"].AsInt(), 143);
  // The 144th block completes the period. The window is then emptied, while the network total goes
  // on counting.
  a.RecordBlock(kT0 + minutes(10) * 143);
  EXPECT_THAT(logs.Lines(), testing::Contains("[difficulty] ADJUSTMENT: 144 blocks in 23h50m0s (expected 23h50m0s). "
                                              "Ratio: 1.00x. Difficulty: 3 \u2192 3"));
  EXPECT_EQ(a.GetTarget(), TargetFromDifficulty(3));
  ValueMap s = a.Stats();
  EXPECT_EQ(*s["blocks_in_period"].AsInt(), 0);
  EXPECT_EQ(*s["total_network_blocks"].AsInt(), 144);
}

TEST(DifficultyTest, RetargetArithmetic) {
  struct Case {
    const char* name;
    int64_t difficulty;
    int n;
    std::chrono::milliseconds step;
    // Where a ratio is applied, it is in ten-thousandths and multiplied before dividing: 2500 /
    // 10000 is the quarter limit, and the remainder is dropped.
    Target want;
    // The ratio shown is the one after limiting. In "fourfold", 20 hours against 20 minutes would
    // be 60, but 4.00x is logged. The difficulty is the count of leading zero digits, so it can
    // stay at 3 while the target halves.
    const char* line;
  } cases[] = {
      // Twice as fast: half the target, still difficulty 3.
      {"half", 3, 144, minutes(5), Hex("0007" + std::string(60, 'f')),
       "144 blocks in 11h55m0s (expected 23h50m0s). Ratio: 0.50x. Difficulty: 3 \u2192 3"},
      // Far too fast: clamped to a quarter, remainder dropped.
      {"quarter", 3, 144, std::chrono::milliseconds(5), TargetFromDifficulty(3) * 2500 / 10000,
       "144 blocks in 1s (expected 23h50m0s). Ratio: 0.25x. Difficulty: 3 \u2192 3"},
      // Far too slow: clamped to x4.
      {"fourfold", 5, 3, std::chrono::hours(10), TargetFromDifficulty(5) * 4,
       "3 blocks in 20h0m0s (expected 20m0s). Ratio: 4.00x. Difficulty: 5 \u2192 4"},
      // Never harder than the lower bound (difficulty 16).
      {"min bound", 16, 3, seconds(1), DifficultyAdjuster::MinTarget(),
       "3 blocks in 2s (expected 20m0s). Ratio: 0.25x. Difficulty: 16 \u2192 16"},
      // Difficulty 1 lies above the upper bound; any retarget lands on it.
      {"max bound", 1, 3, minutes(10), DifficultyAdjuster::MaxTarget(),
       "3 blocks in 20m0s (expected 20m0s). Ratio: 1.00x. Difficulty: 1 \u2192 2"},
      // Rounding of the durations: 1.5 s rounds away from zero to 2 s.
      {"rounding", 3, 2, std::chrono::milliseconds(1500), TargetFromDifficulty(3) * 2500 / 10000,
       "2 blocks in 2s (expected 10m0s). Ratio: 0.25x. Difficulty: 3 \u2192 3"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // The period equals the number of blocks recorded, so the last block triggers exactly one
    // retarget.
    DifficultyAdjuster a(c.difficulty, c.n, minutes(10));
    RecordEvery(a, c.n, c.step);
    EXPECT_EQ(a.GetTarget(), c.want) << c.name;
    EXPECT_THAT(logs.Lines(), testing::Contains(std::string("[difficulty] ADJUSTMENT: ") + c.line)) << c.name;
  }
}

// The second block is 30 seconds earlier than the first. The negative span is raised to one
// second, and 1/600 is then held at the 0.25 limit.
TEST(DifficultyTest, OutOfOrderTimesCountAsOneSecond) {
  LogCapture logs;
  DifficultyAdjuster a(3, 2, minutes(10));
  a.RecordBlock(kT0 + seconds(30));
  a.RecordBlock(kT0);
  EXPECT_THAT(logs.Lines(), testing::Contains("[difficulty] ADJUSTMENT: 2 blocks in 1s (expected 10m0s). "
                                              "Ratio: 0.25x. Difficulty: 3 \u2192 3"));
}

TEST(DifficultyTest, PeriodOneNeverRetargets) {
  LogCapture logs;
  DifficultyAdjuster a(1, 1, minutes(10));
  RecordEvery(a, 5, seconds(1));
  // One block has no gap to measure, so no retarget happens. The target even stays above the upper
  // bound, which is applied only when retargeting.
  EXPECT_EQ(a.GetTarget(), TargetFromDifficulty(1));
  EXPECT_EQ(logs.Count("ADJUSTMENT"), 0);
  EXPECT_EQ(*a.Stats()["blocks_in_period"].AsInt(), 0);
  EXPECT_EQ(*a.Stats()["total_network_blocks"].AsInt(), 5);
}

TEST(DifficultyTest, RestoreKeepsLatestWindow) {
  LogCapture logs;
  DifficultyAdjuster a(3, 144, minutes(10));
  std::vector<SystemTime> times;
  for (int i = 0; i < 200; ++i) times.push_back(kT0 + minutes(5) * i);
  Target restored = TargetFromDifficulty(4);
  a.RestoreState(restored, 300, times);
  ValueMap s = a.Stats();
  EXPECT_EQ(*s["blocks_in_period"].AsInt(), 144);
  // The restored window is already full, yet restoring does not retarget; that waits for the next
  // block.
  EXPECT_EQ(*s["blocks_until_adjust"].AsInt(), 0);
  EXPECT_EQ(*s["total_network_blocks"].AsInt(), 300);
  EXPECT_EQ(*s["difficulty"].AsInt(), 4);
  EXPECT_EQ(logs.Count("ADJUSTMENT"), 0);
  // The next block retargets over 145 entries: the kept 144 are times[56..199].
  a.RecordBlock(times.back() + minutes(5));
  EXPECT_THAT(logs.Lines(), testing::Contains("[difficulty] ADJUSTMENT: 145 blocks in 12h0m0s (expected 24h0m0s). "
                                              "Ratio: 0.50x. Difficulty: 4 \u2192 4"));
  EXPECT_EQ(a.GetTarget(), restored * 5000 / 10000);
  EXPECT_EQ(*a.Stats()["total_network_blocks"].AsInt(), 301);
}

TEST(DifficultyTest, SetTargetAndCheckHash) {
  DifficultyAdjuster a(3, 144, minutes(10));
  // A hash equal to the target passes; the next line tries the value exactly one higher, which
  // fails.
  EXPECT_TRUE(a.CheckHash("000" + std::string(61, 'f')));
  EXPECT_FALSE(a.CheckHash("001" + std::string(61, '0')));
  // SetTarget applies no bounds: this value lies far below MinTarget and is kept as given, with 62
  // leading zeros.
  a.SetTarget(Hex("00ff"));
  EXPECT_EQ(a.TargetHex(), std::string(60, '0') + "00ff");
  EXPECT_EQ(a.Difficulty(), 62);
}

}  // namespace
}  // namespace tallyrig
