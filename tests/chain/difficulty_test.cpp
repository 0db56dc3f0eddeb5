#include "chain/difficulty.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tallyrig {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const SystemTime kT0 = FromUnixMillis(1700000000000);

chain::Target Hex(const std::string& s) { return *chain::ParseTargetHex(s); }

void RecordEvery(chain::DifficultyAdjuster& a, int n, std::chrono::milliseconds step, SystemTime start = kT0) {
  for (int i = 0; i < n; ++i) a.RecordBlock(start + step * i);
}

TEST(DifficultyTest, StatsAfterConstruction) {
  chain::DifficultyAdjuster a(3, 144, minutes(10));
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
  chain::DifficultyAdjuster a(3, 144, minutes(10));
  RecordEvery(a, 143, minutes(10));
  EXPECT_EQ(logs.Count("ADJUSTMENT"), 0);
  EXPECT_EQ(*a.Stats()["blocks_in_period"].AsInt(), 143);
  a.RecordBlock(kT0 + minutes(10) * 143);
  EXPECT_THAT(logs.Lines(), testing::Contains("[difficulty] ADJUSTMENT: 144 blocks in 23h50m0s (expected 23h50m0s). "
                                              "Ratio: 1.00x. Difficulty: 3 \u2192 3"));
  EXPECT_EQ(a.GetTarget(), chain::TargetFromDifficulty(3));
  ValueMap s = a.Stats();
  EXPECT_EQ(*s["blocks_in_period"].AsInt(), 0);
  EXPECT_EQ(*s["total_network_blocks"].AsInt(), 144);
}

// A block taken back (its storage failed) leaves no trace, even when it
// completed a window and retargeted; one recorded after it is never lost.
TEST(DifficultyTest, UndoRecordTakesBackOnlyTheLastBlock) {
  LogCapture logs;
  auto state = [](const chain::DifficultyAdjuster& d) {
    ValueMap st = d.Stats();
    return fmt::format("{} {} {}", *st["target"].AsString(), *st["blocks_in_period"].AsInt(),
                       *st["total_network_blocks"].AsInt());
  };
  chain::DifficultyAdjuster a(3, 4, minutes(10));
  RecordEvery(a, 3, seconds(1));
  const std::string before = state(a);
  const chain::DifficultyAdjuster::Saved saved = a.Save();
  a.RecordBlock(kT0 + seconds(3));  // completes the window: a retarget
  ASSERT_NE(a.GetTarget(), chain::TargetFromDifficulty(3));
  EXPECT_TRUE(a.UndoRecord(saved));
  EXPECT_EQ(a.GetTarget(), chain::TargetFromDifficulty(3));
  EXPECT_EQ(state(a), before);
  EXPECT_EQ(a.MedianTimePast(), kT0 + seconds(1));

  const chain::DifficultyAdjuster::Saved again = a.Save();
  a.RecordBlock(kT0 + seconds(3));
  a.RecordBlock(kT0 + seconds(4));  // a peer's, meanwhile
  const std::string both = state(a);
  EXPECT_FALSE(a.UndoRecord(again));
  EXPECT_EQ(state(a), both);
}

TEST(DifficultyTest, RetargetArithmetic) {
  struct Case {
    const char* name;
    int64_t difficulty;
    int n;
    std::chrono::milliseconds step;
    chain::Target want;
    const char* line;
  } cases[] = {
      // Twice as fast: half the target, still difficulty 3.
      {"half", 3, 144, minutes(5), Hex("0007" + std::string(60, 'f')),
       "144 blocks in 11h55m0s (expected 23h50m0s). Ratio: 0.50x. Difficulty: 3 \u2192 3"},
      // Far too fast: clamped to a quarter, remainder dropped.
      {"quarter", 3, 144, std::chrono::milliseconds(5), chain::TargetFromDifficulty(3) * 2500 / 10000,
       "144 blocks in 1s (expected 23h50m0s). Ratio: 0.25x. Difficulty: 3 \u2192 3"},
      // Far too slow: clamped to x4.
      {"fourfold", 5, 3, std::chrono::hours(10), chain::TargetFromDifficulty(5) * 4,
       "3 blocks in 20h0m0s (expected 20m0s). Ratio: 4.00x. Difficulty: 5 \u2192 4"},
      // Never harder than the lower bound (difficulty 16).
      {"min bound", 16, 3, seconds(1), chain::DifficultyAdjuster::MinTarget(),
       "3 blocks in 2s (expected 20m0s). Ratio: 0.25x. Difficulty: 16 \u2192 16"},
      // Difficulty 1 lies above the upper bound; any retarget lands on it.
      {"max bound", 1, 3, minutes(10), chain::DifficultyAdjuster::MaxTarget(),
       "3 blocks in 20m0s (expected 20m0s). Ratio: 1.00x. Difficulty: 1 \u2192 2"},
      // Rounding of the durations: 1.5 s rounds away from zero to 2 s.
      {"rounding", 3, 2, std::chrono::milliseconds(1500), chain::TargetFromDifficulty(3) * 2500 / 10000,
       "2 blocks in 2s (expected 10m0s). Ratio: 0.25x. Difficulty: 3 \u2192 3"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    chain::DifficultyAdjuster a(c.difficulty, c.n, minutes(10));
    RecordEvery(a, c.n, c.step);
    EXPECT_EQ(a.GetTarget(), c.want) << c.name;
    EXPECT_THAT(logs.Lines(), testing::Contains(std::string("[difficulty] ADJUSTMENT: ") + c.line)) << c.name;
  }
}

// Times arrive out of order (peers' clocks, delays): the span is measured
// over the sorted times, so a late arrival cannot invert it; equal times
// still count as one second.
TEST(DifficultyTest, OutOfOrderTimesAreSorted) {
  LogCapture logs;
  chain::DifficultyAdjuster a(3, 2, minutes(10));
  a.RecordBlock(kT0 + seconds(30));
  a.RecordBlock(kT0);
  a.RecordBlock(kT0);
  a.RecordBlock(kT0);
  EXPECT_THAT(logs.Lines(), testing::ElementsAre("[difficulty] ADJUSTMENT: 2 blocks in 30s (expected 10m0s). "
                                                 "Ratio: 0.25x. Difficulty: 3 \u2192 3",
                                                 "[difficulty] ADJUSTMENT: 2 blocks in 1s (expected 10m0s). "
                                                 "Ratio: 0.25x. Difficulty: 3 \u2192 4"));
}

TEST(DifficultyTest, RobustSpanIgnoresOutliersAtEitherEnd) {
  std::vector<SystemTime> even;
  for (int i = 0; i < 144; i++) even.push_back(kT0 + minutes(10) * i);
  EXPECT_EQ(chain::RobustSpan(even), minutes(10) * 143);
  auto with = [&](size_t i, SystemTime t) {
    auto v = even;
    v[i] = t;
    return chain::RobustSpan(v);
  };
  // One time stamped 1 ms after the epoch, or far ahead of the last: the
  // span moves by less than 1 %.
  const Nanos honest = minutes(10) * 143;
  for (Nanos span : {with(0, FromUnixMillis(1)), with(143, even.back() + std::chrono::hours(2)),
                     with(70, FromUnixMillis(1)), with(70, even.back() + std::chrono::hours(1000))}) {
    EXPECT_LT(std::chrono::abs(span - honest) * 100, honest) << span.count();
  }
  EXPECT_EQ(chain::RobustSpan({kT0}), Nanos::zero());
  EXPECT_EQ(chain::RobustSpan({kT0 + seconds(5), kT0}), seconds(5));
}

// The two steering attacks: one block stamped 1 among honest ones, and a
// peer announcing blocks with one time, every other block at the honest
// rate. Neither moves the target more than honest blocks at the same rate:
// the attacker's blocks are refused, and the target moves as the honest
// blocks alone would move it.
TEST(DifficultyTest, SteeringTimesMoveTheTargetNoMoreThanHonestOnes) {
  enum Mode { kAllHonest, kAttacked, kHonestAlone };
  auto run = [](Mode mode) {
    FakeClock clock(kT0);
    chain::DifficultyAdjuster a(3, 144, minutes(10));
    const SystemTime fixed = kT0 + minutes(30);
    int refused = 0;
    for (int i = 0; *a.Stats()["total_network_blocks"].AsInt() < 144; i++) {
      clock.Advance(minutes(5));
      SystemTime t = clock.Now();
      if (i % 2 == 1) {
        if (mode == kHonestAlone) continue;
        if (mode == kAttacked) t = i == 1 ? FromUnixMillis(1) : fixed;
      }
      if (a.CheckBlockTime(UnixMillis(t), clock.Now()) != chain::BlockTimeVerdict::kOk) {
        refused++;
        continue;
      }
      a.RecordBlock(t);
    }
    return std::pair{a.GetTarget(), refused};
  };
  const chain::Target start = chain::TargetFromDifficulty(3);
  auto [allHonest, none] = run(kAllHonest);
  auto [attacked, refused] = run(kAttacked);
  auto [honestAlone, none2] = run(kHonestAlone);
  EXPECT_EQ(none + none2, 0);
  EXPECT_GT(refused, 130);  // all but the few that came before the median reached the fixed time
  // As the honest blocks alone, within 2 %...
  EXPECT_LE(attacked * 100, honestAlone * 102);
  EXPECT_GE(attacked * 100, honestAlone * 98);
  // ...and no further from the old target than honest blocks at the rate
  // the attacker sent at (here: the target halves).
  EXPECT_EQ(allHonest, start * 5000 / 10000);
  auto distance = [&](const chain::Target& t) -> chain::Target {
    return t > start ? chain::Target(t - start) : chain::Target(start - t);
  };
  EXPECT_LE(distance(attacked), distance(allHonest));

  // The outlier recorded straight into a window of honest blocks (as after
  // a restart, with nothing to compare it with): trimmed.
  chain::DifficultyAdjuster honest(3, 144, minutes(10)), outlier(3, 144, minutes(10));
  RecordEvery(honest, 144, minutes(10));
  outlier.RecordBlock(FromUnixMillis(1));
  RecordEvery(outlier, 143, minutes(10), kT0 + minutes(10));
  EXPECT_LE(outlier.GetTarget() * 100, honest.GetTarget() * 102);
  EXPECT_GE(outlier.GetTarget() * 100, honest.GetTarget() * 98);
}

TEST(DifficultyTest, BlockTimeWindowAndMedian) {
  const SystemTime now = kT0 + std::chrono::hours(10);
  chain::DifficultyAdjuster a(3, 144, minutes(10));
  EXPECT_EQ(a.MedianTimePast(), SystemTime{});
  struct Case {
    SystemTime t;
    chain::BlockTimeVerdict want;
  } fresh[] = {
      {now, chain::BlockTimeVerdict::kOk},
      {FromUnixMillis(0), chain::BlockTimeVerdict::kNotPositive},
      {now + std::chrono::hours(2) + std::chrono::milliseconds(1), chain::BlockTimeVerdict::kTooFarAhead},
      {now + std::chrono::hours(2), chain::BlockTimeVerdict::kOk},
      {now - std::chrono::hours(2) - std::chrono::milliseconds(1), chain::BlockTimeVerdict::kTooOld},
      {now - std::chrono::hours(2), chain::BlockTimeVerdict::kOk},
  };
  for (const auto& c : fresh) EXPECT_EQ(a.CheckBlockTime(UnixMillis(c.t), now), c.want) << UnixMillis(c.t);
  // Eleven times a minute apart: the median is the sixth.
  for (int i = 0; i < 11; i++) a.RecordBlock(now - minutes(60) + minutes(i));
  EXPECT_EQ(a.MedianTimePast(), now - minutes(55));
  const int64_t median = UnixMillis(now - minutes(55));
  EXPECT_EQ(a.CheckBlockTime(median, now), chain::BlockTimeVerdict::kNotAfterMedian);
  EXPECT_EQ(a.CheckBlockTime(median + 1, now), chain::BlockTimeVerdict::kOk);
  EXPECT_EQ(a.CheckBlockTime(INT64_MAX, now), chain::BlockTimeVerdict::kTooFarAhead);

  // The miner's clock: this node's time, or just after the median when
  // the recorded blocks run ahead of it.
  FakeClock base(now - minutes(58));
  chain::BlockTimeClock miner(a, base);
  EXPECT_EQ(miner.Now(), now - minutes(55) + std::chrono::milliseconds(1));
  base.Set(now);
  EXPECT_EQ(miner.Now(), now);

  // Restored times pass the same rule in their order: the first eleven as
  // they came, then only those after the median of the last eleven kept.
  std::vector<SystemTime> first = {kT0 + seconds(1), kT0};
  for (int i = 2; i <= 10; i++) first.push_back(kT0 + seconds(i));
  std::vector<SystemTime> stored = first;
  for (SystemTime t : {kT0 + seconds(5), kT0 + seconds(2), kT0 + seconds(11), kT0 + seconds(6)}) stored.push_back(t);
  std::vector<SystemTime> kept = first;
  kept.push_back(kT0 + seconds(11));
  EXPECT_EQ(chain::KeepAfterMedian(stored), kept);
}

// The first blocks of a network are found side by side: until the window
// is full, a block stamped a moment before one already recorded (as a
// peer's, found while ours was) still enters.
TEST(DifficultyTest, RacingBlocksEnterUntilTheMedianWindowIsFull) {
  const SystemTime now = kT0 + std::chrono::hours(10);
  chain::DifficultyAdjuster a(3, 144, minutes(10));
  for (size_t i = 0; i + 1 < chain::kMedianTimeSpan; i++) {
    a.RecordBlock(now);
    EXPECT_EQ(a.CheckBlockTime(UnixMillis(now) - 1, now), chain::BlockTimeVerdict::kOk) << i;
  }
  a.RecordBlock(now);
  EXPECT_EQ(a.CheckBlockTime(UnixMillis(now), now), chain::BlockTimeVerdict::kNotAfterMedian);
  EXPECT_EQ(a.CheckBlockTime(UnixMillis(now) + 1, now), chain::BlockTimeVerdict::kOk);
}

TEST(DifficultyTest, PeriodOneNeverRetargets) {
  LogCapture logs;
  chain::DifficultyAdjuster a(1, 1, minutes(10));
  RecordEvery(a, 5, seconds(1));
  EXPECT_EQ(a.GetTarget(), chain::TargetFromDifficulty(1));
  EXPECT_EQ(logs.Count("ADJUSTMENT"), 0);
  EXPECT_EQ(*a.Stats()["blocks_in_period"].AsInt(), 0);
  EXPECT_EQ(*a.Stats()["total_network_blocks"].AsInt(), 5);
}

TEST(DifficultyTest, RestoreKeepsLatestWindow) {
  LogCapture logs;
  chain::DifficultyAdjuster a(3, 144, minutes(10));
  std::vector<SystemTime> times;
  for (int i = 0; i < 200; ++i) times.push_back(kT0 + minutes(5) * i);
  chain::Target restored = chain::TargetFromDifficulty(4);
  a.RestoreState(restored, 300, times);
  ValueMap s = a.Stats();
  EXPECT_EQ(*s["blocks_in_period"].AsInt(), 144);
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
  chain::DifficultyAdjuster a(3, 144, minutes(10));
  EXPECT_TRUE(a.CheckHash("000" + std::string(61, 'f')));
  EXPECT_FALSE(a.CheckHash("001" + std::string(61, '0')));
  a.SetTarget(Hex("00ff"));
  EXPECT_EQ(a.TargetHex(), std::string(60, '0') + "00ff");
  EXPECT_EQ(a.Difficulty(), 62);
}

}  // namespace
}  // namespace tallyrig
