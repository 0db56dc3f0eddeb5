/*
 * Scales the proof-of-work target by how quickly recent blocks arrived. RecordBlock collects block
 * times and, once the window is full, calls adjust, which compares the span from first to last
 * entry with the expected one and empties the window. SetTarget and RestoreState replace the
 * target directly, without the retarget bounds. One reader-writer lock covers target, window and
 * total count, so readers see the state before or after a retarget, never between.
 */
#include "mining/difficulty.h"

#include <algorithm>

#include "util/log.h"

namespace tallyrig {

bool PlausibleBlockTime(int64_t unixMillis, SystemTime now) {
  constexpr int64_t kAheadMillis = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBlockTimeAhead).count();
  const int64_t nowMillis = UnixMillis(now);
  // The first test keeps nowMillis + kAheadMillis from overflowing when the clock reads near the
  // end of the int64 range.
  return unixMillis > 0 && (nowMillis > INT64_MAX - kAheadMillis || unixMillis <= nowMillis + kAheadMillis);
}

const Target& DifficultyAdjuster::MaxTarget() {
  static const Target t = *ParseTargetHex("00" + std::string(62, 'f'));
  return t;
}

const Target& DifficultyAdjuster::MinTarget() {
  static const Target t = *ParseTargetHex(std::string(16, '0') + std::string(48, 'f'));
  return t;
}

DifficultyAdjuster::DifficultyAdjuster(int64_t initialDifficulty, int64_t period, Nanos blockTime)
    : target(TargetFromDifficulty(initialDifficulty)), adjustmentPeriod(period), targetBlockTime(blockTime) {
  blockTimestamps.reserve(static_cast<size_t>(std::clamp<int64_t>(period + 1, 1, 100000)));
}

void DifficultyAdjuster::RecordBlock(SystemTime t) {
  WriterLock lock(mu);
  blockTimestamps.push_back(t);
  ++totalBlocks;
  // After RestoreState has filled the window with adjustmentPeriod entries, the next block makes
  // it one longer, hence >= and not ==.
  if (static_cast<int64_t>(blockTimestamps.size()) >= adjustmentPeriod) adjust();
}

namespace {

// (n - 1) x blockTime, saturated instead of overflowing for absurd settings.
Nanos ExpectedSpan(int64_t intervals, Nanos blockTime) {
  __int128 v = static_cast<__int128>(intervals) * blockTime.count();
  if (v > INT64_MAX) v = INT64_MAX;
  if (v < INT64_MIN) v = INT64_MIN;
  return Nanos(static_cast<int64_t>(v));
}

// last - first, saturated: times restored from storage may lie at the ends
// of the clock's range, where a plain difference overflows.
Nanos SpanBetween(SystemTime first, SystemTime last) {
  __int128 v = static_cast<__int128>(std::chrono::duration_cast<Nanos>(last.time_since_epoch()).count()) -
               std::chrono::duration_cast<Nanos>(first.time_since_epoch()).count();
  if (v > INT64_MAX) v = INT64_MAX;
  if (v < INT64_MIN) v = INT64_MIN;
  return Nanos(static_cast<int64_t>(v));
}

}  // namespace

void DifficultyAdjuster::adjust() {
  const int64_t n = static_cast<int64_t>(blockTimestamps.size());
  if (n > 1) {
    Nanos actual = SpanBetween(blockTimestamps.front(), blockTimestamps.back());
    // Times are kept in arrival order, so the last can be at or before the first. Such a span
    // counts as one second, which keeps the ratio positive.
    if (actual <= Nanos::zero()) actual = std::chrono::seconds(1);
    // n blocks enclose n - 1 intervals. With 10 blocks and a 60 s block time, 540 s are expected;
    // an actual 270 s gives ratio 0.5, m 5000 and half the target.
    Nanos expected = ExpectedSpan(n - 1, targetBlockTime);
    double ratio = static_cast<double>(actual.count()) / static_cast<double>(expected.count());
    // A zero expected span gives +inf (clamped to 4); the clamps also keep
    // a NaN out of the integer conversion below.
    if (!(ratio <= 4.0)) ratio = 4.0;
    if (ratio < 0.25) ratio = 0.25;
    int64_t m = static_cast<int64_t>(ratio * 10000);
    if (m <= 0) m = 1;
    // Multiplying before dividing keeps the precision; m lies in 2500..40000 here. Halving 00ff..f
    // gives 007f..f, which still has two leading zeros, so the reported difficulty can stay the
    // same while the target moves.
    Target next = target * m / 10000;
    if (next > MaxTarget()) next = MaxTarget();
    if (next < MinTarget()) next = MinTarget();
    Logf("[difficulty] ADJUSTMENT: {} blocks in {} (expected {}). Ratio: {}x. Difficulty: {} \u2192 {}", n,
         FormatDuration(RoundToSeconds(actual)), FormatDuration(RoundToSeconds(expected)), FormatFixed(ratio, 2),
         DifficultyFromTarget(target), DifficultyFromTarget(next));
    target = std::move(next);
  }
  // Nothing carries over, so the gap between this window's last block and the next one's first is
  // not measured. With a single entry the target stays as it was.
  blockTimestamps.clear();
}

Target DifficultyAdjuster::GetTarget() const {
  ReaderLock lock(mu);
  return target;
}

std::string DifficultyAdjuster::TargetHex() const {
  ReaderLock lock(mu);
  return FormatTargetHex(target);
}

int64_t DifficultyAdjuster::Difficulty() const {
  ReaderLock lock(mu);
  return DifficultyFromTarget(target);
}

bool DifficultyAdjuster::CheckHash(const std::string& hash) const {
  ReaderLock lock(mu);
  return CheckTarget(hash, target);
}

void DifficultyAdjuster::SetTarget(const Target& t) {
  WriterLock lock(mu);
  target = t;
}

void DifficultyAdjuster::RestoreState(const Target& t, int64_t total, const std::vector<SystemTime>& timestamps) {
  WriterLock lock(mu);
  target = t;
  totalBlocks = total;
  size_t keep = timestamps.size();
  if (adjustmentPeriod >= 0 && keep > static_cast<size_t>(adjustmentPeriod)) keep = static_cast<size_t>(adjustmentPeriod);
  // Keeps the newest entries, which relies on timestamps being ordered oldest first.
  blockTimestamps.assign(timestamps.end() - static_cast<std::ptrdiff_t>(keep), timestamps.end());
}

ValueMap DifficultyAdjuster::Stats() const {
  ReaderLock lock(mu);
  const int64_t inPeriod = static_cast<int64_t>(blockTimestamps.size());
  // Uses the free functions because Difficulty() and TargetHex() would take mu a second time.
  return ValueMap{
      {"difficulty", DifficultyFromTarget(target)},
      {"target", FormatTargetHex(target)},
      {"adjustment_period", adjustmentPeriod},
      {"target_block_time_s", std::chrono::duration<double>(targetBlockTime).count()},
      {"blocks_until_adjust", adjustmentPeriod - inPeriod},
      {"blocks_in_period", inPeriod},
      {"total_network_blocks", totalBlocks},
  };
}

}  // namespace tallyrig
