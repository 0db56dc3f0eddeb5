// The node's proof-of-work target and its retargeting. Every block the node
// learns of (its own and accepted peer blocks) is recorded; once the window
// holds adjustmentPeriod entries the target is scaled by how long those
// blocks took against how long they should have taken (factor 1/4 .. 4,
// bounded to difficulty 2 .. 16), and the window starts again empty.
//
// All operations are safe from any thread; the adjuster never calls out, so
// callers may hold their own locks while using it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/pow.h"
#include "util/clock.h"
#include "util/textfmt.h"
#include "util/thread_annotations.h"
#include "util/value.h"

namespace tallyrig::chain {

// How far ahead of this node's clock a block's header time may lie. Honest
// clocks drift by seconds; anything further out would let a peer stretch
// the retarget window and ease the target at will.
inline constexpr std::chrono::hours kMaxBlockTimeAhead{2};
// How far behind this node's clock a peer block's header time may lie. A
// block is announced as soon as it is found and its announcement lives five
// minutes, so an honest block is minutes old at most, even from a clock that
// runs late by an hour; an older time would let a peer compress the
// retarget window and harden the target at will.
inline constexpr std::chrono::hours kMaxBlockTimeBehind{2};
// Block times are bounded below by the median of the last this many times
// recorded (as Bitcoin's median-time-past): one or a few low times cannot
// pull it down, and a run of equal times stops entering once the median has
// reached them. The bound holds only once that many times are recorded:
// peers' blocks do not form one chain, so the few first blocks of a network
// are found side by side, and a block found a moment before one of our own
// (which its miner could not know of) must not be lost for it. Within a
// full window the median lies half a window back, far behind any race.
inline constexpr size_t kMedianTimeSpan = 11;

// A header time (Unix milliseconds) that may enter the retarget window:
// positive and at most kMaxBlockTimeAhead after now.
bool PlausibleBlockTime(int64_t unixMillis, SystemTime now);

// Why a block time may not be recorded.
enum class BlockTimeVerdict { kOk, kNotPositive, kTooFarAhead, kTooOld, kNotAfterMedian };
// A short text for log lines: "ok", "timestamp out of range", ...
const char* BlockTimeVerdictText(BlockTimeVerdict v);

// Retarget window spans: the window's times are sorted and up to
// kMaxTrimmed entries at each end are left out (fewer in small windows), and
// the span between the remaining ends is scaled back to the whole window.
// Evenly spaced times give exactly last - first; outliers at either end
// neither stretch nor shrink it. Saturates instead of overflowing.
inline constexpr size_t kMaxTrimmed = 5;
Nanos RobustSpan(std::vector<SystemTime> times);

// The times, in their order, that the median rule would have let in one by
// one: once kMedianTimeSpan are kept, each must lie after the median of the
// last kMedianTimeSpan.
std::vector<SystemTime> KeepAfterMedian(const std::vector<SystemTime>& times);

class DifficultyAdjuster {
 public:
  // The initial target is TargetFromDifficulty(initialDifficulty), not
  // clamped to the retarget bounds.
  DifficultyAdjuster(int64_t initialDifficulty, int64_t adjustmentPeriod, Nanos targetBlockTime);

  // Appends the block time to the window and retargets when the window holds
  // at least adjustmentPeriod entries. The caller has checked the time
  // (CheckBlockTime) where it came from outside.
  void RecordBlock(SystemTime t);

  // Whether a peer block stamped unixMillis may be recorded now: positive, at most
  // kMaxBlockTimeAhead ahead of now and kMaxBlockTimeBehind behind it, and,
  // once kMedianTimeSpan times are recorded, after MedianTimePast().
  BlockTimeVerdict CheckBlockTime(int64_t unixMillis, SystemTime now) const;
  // The median of the last kMedianTimeSpan times recorded (across
  // retargets and restores); the epoch when none was.
  SystemTime MedianTimePast() const;

  Target GetTarget() const;
  // "%064x" of the target: the form stored and announced.
  std::string TargetHex() const;
  int64_t Difficulty() const;
  // The hash read as a base-16 number is at most the target.
  bool CheckHash(const std::string& hash) const;
  void SetTarget(const Target& t);
  // Target, total count and window as restored from storage; the window
  // keeps its last adjustmentPeriod entries and the median time follows its
  // last kMedianTimeSpan. Never retargets by itself.
  void RestoreState(const Target& t, int64_t totalBlocks, const std::vector<SystemTime>& timestamps);
  // The whole state, so that a block recorded and then not kept (its
  // storage failed) can be taken back.
  struct Saved {
    Target target;
    std::vector<SystemTime> blockTimestamps;
    int64_t totalBlocks = 0;
    std::vector<SystemTime> recentTimes;
  };
  Saved Save() const;
  // Back to saved when exactly one block was recorded since; when another
  // came meanwhile (a peer's), keeps everything and returns false.
  bool UndoRecord(const Saved& saved);
  // "difficulty", "target", "adjustment_period", "target_block_time_s",
  // "blocks_until_adjust", "blocks_in_period", "total_network_blocks".
  ValueMap Stats() const;

  static const Target& MaxTarget();  // 00ff..f: difficulty 2
  static const Target& MinTarget();  // 16 zeros then 48 f: difficulty 16

 private:
  void adjust() REQUIRES(mu);
  void remember(SystemTime t) REQUIRES(mu);
  SystemTime medianLocked() const REQUIRES_SHARED(mu);

  // NOLINTBEGIN(readability-identifier-naming): these members keep the
  // names the node's design documents give them; members added beside them
  // follow suit.
  mutable SharedMutex mu;
  Target target GUARDED_BY(mu);
  const int64_t adjustmentPeriod;
  const Nanos targetBlockTime;
  std::vector<SystemTime> blockTimestamps GUARDED_BY(mu);
  int64_t totalBlocks GUARDED_BY(mu) = 0;
  // The last kMedianTimeSpan times recorded, oldest first.
  std::vector<SystemTime> recentTimes GUARDED_BY(mu);
  // NOLINTEND(readability-identifier-naming)
};

// The miner's clock: this node's time, but never at or before the median
// time of the recorded blocks, so that the node's own blocks pass the rule
// it applies to its peers' even when their clocks run ahead of its own.
class BlockTimeClock : public Clock {
 public:
  // Both must outlive the clock.
  BlockTimeClock(const DifficultyAdjuster& adjuster, const Clock& base) : adjuster_(adjuster), base_(base) {}
  SystemTime Now() const override;
  SteadyTime SteadyNow() const override { return base_.SteadyNow(); }

 private:
  const DifficultyAdjuster& adjuster_;
  const Clock& base_;
};

}  // namespace tallyrig::chain
