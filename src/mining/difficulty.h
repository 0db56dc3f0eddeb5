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

#include "mining/pow.h"
#include "util/clock.h"
#include "util/textfmt.h"
#include "util/thread_annotations.h"
#include "util/value.h"

namespace tallyrig {

// How far ahead of this node's clock a block's header time may lie. Honest
// clocks drift by seconds; anything further out would let a peer stretch
// the retarget window and ease the target at will.
inline constexpr std::chrono::hours kMaxBlockTimeAhead{2};

// A header time (Unix milliseconds) that may enter the retarget window:
// positive and at most kMaxBlockTimeAhead after now.
bool PlausibleBlockTime(int64_t unixMillis, SystemTime now);

class DifficultyAdjuster {
 public:
  // The initial target is TargetFromDifficulty(initialDifficulty), not
  // clamped to the retarget bounds.
  DifficultyAdjuster(int64_t initialDifficulty, int64_t adjustmentPeriod, Nanos targetBlockTime);

  // Appends the block time to the window and retargets when the window holds
  // at least adjustmentPeriod entries.
  void RecordBlock(SystemTime t);

  Target GetTarget() const;
  // "%064x" of the target: the form stored and announced.
  std::string TargetHex() const;
  int64_t Difficulty() const;
  // The hash read as a base-16 number is at most the target.
  bool CheckHash(const std::string& hash) const;
  void SetTarget(const Target& t);
  // Target, total count and window as restored from storage; the window
  // keeps its last adjustmentPeriod entries. Never retargets by itself.
  void RestoreState(const Target& t, int64_t totalBlocks, const std::vector<SystemTime>& timestamps);
  // "difficulty", "target", "adjustment_period", "target_block_time_s",
  // "blocks_until_adjust", "blocks_in_period", "total_network_blocks".
  ValueMap Stats() const;

  static const Target& MaxTarget();  // 00ff..f: difficulty 2
  static const Target& MinTarget();  // 16 zeros then 48 f: difficulty 16

 private:
  void adjust() REQUIRES(mu);

  mutable SharedMutex mu;
  Target target GUARDED_BY(mu);
  const int64_t adjustmentPeriod;
  const Nanos targetBlockTime;
  std::vector<SystemTime> blockTimestamps GUARDED_BY(mu);
  int64_t totalBlocks GUARDED_BY(mu) = 0;
};

}  // namespace tallyrig
