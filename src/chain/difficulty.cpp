#include "chain/difficulty.h"

#include <algorithm>

#include "util/log.h"

namespace tallyrig::chain {

bool PlausibleBlockTime(int64_t unixMillis, SystemTime now) {
  constexpr int64_t kAheadMillis = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBlockTimeAhead).count();
  const int64_t nowMillis = UnixMillis(now);
  return unixMillis > 0 && (nowMillis > INT64_MAX - kAheadMillis || unixMillis <= nowMillis + kAheadMillis);
}

const char* BlockTimeVerdictText(BlockTimeVerdict v) {
  switch (v) {
    case BlockTimeVerdict::kOk: return "ok";
    case BlockTimeVerdict::kNotPositive:
    case BlockTimeVerdict::kTooFarAhead: return "timestamp out of range";
    case BlockTimeVerdict::kTooOld: return "timestamp too old";
    case BlockTimeVerdict::kNotAfterMedian: return "timestamp not after median of recent blocks";
  }
  return "timestamp out of range";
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
  remember(t);
  blockTimestamps.push_back(t);
  ++totalBlocks;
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

Nanos RobustSpan(std::vector<SystemTime> times) {
  const size_t n = times.size();
  if (n < 2) return Nanos::zero();
  std::sort(times.begin(), times.end());
  const size_t trim = std::min(kMaxTrimmed, (n - 1) / 4);
  const Nanos inner = SpanBetween(times[trim], times[n - 1 - trim]);
  const size_t innerIntervals = n - 1 - 2 * trim;
  __int128 v = static_cast<__int128>(inner.count()) * static_cast<__int128>(n - 1) /
               static_cast<__int128>(innerIntervals);
  if (v > INT64_MAX) v = INT64_MAX;
  return Nanos(static_cast<int64_t>(v));
}

std::vector<SystemTime> KeepAfterMedian(const std::vector<SystemTime>& times) {
  std::vector<SystemTime> kept;
  std::vector<SystemTime> recent;
  for (SystemTime t : times) {
    if (recent.size() >= kMedianTimeSpan) {
      std::vector<SystemTime> sorted = recent;
      std::sort(sorted.begin(), sorted.end());
      if (t <= sorted[sorted.size() / 2]) continue;
    }
    kept.push_back(t);
    if (recent.size() >= kMedianTimeSpan) recent.erase(recent.begin());
    recent.push_back(t);
  }
  return kept;
}

void DifficultyAdjuster::remember(SystemTime t) {
  if (recentTimes.size() >= kMedianTimeSpan) recentTimes.erase(recentTimes.begin());
  recentTimes.push_back(t);
}

SystemTime DifficultyAdjuster::medianLocked() const {
  if (recentTimes.empty()) return SystemTime{};
  std::vector<SystemTime> sorted = recentTimes;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

SystemTime DifficultyAdjuster::MedianTimePast() const {
  ReaderLock lock(mu);
  return medianLocked();
}

BlockTimeVerdict DifficultyAdjuster::CheckBlockTime(int64_t ms, SystemTime now) const {
  if (ms <= 0) return BlockTimeVerdict::kNotPositive;
  if (!PlausibleBlockTime(ms, now)) return BlockTimeVerdict::kTooFarAhead;
  // Saturated: a clock near the epoch must not wrap the bound into the future.
  constexpr int64_t kBehindMillis = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBlockTimeBehind).count();
  const int64_t nowMs = UnixMillis(now);
  if (nowMs > kBehindMillis && ms < nowMs - kBehindMillis) return BlockTimeVerdict::kTooOld;
  ReaderLock lock(mu);
  if (recentTimes.size() >= kMedianTimeSpan && ms <= UnixMillis(medianLocked()))
    return BlockTimeVerdict::kNotAfterMedian;
  return BlockTimeVerdict::kOk;
}

SystemTime BlockTimeClock::Now() const {
  const SystemTime now = base_.Now();
  const SystemTime median = adjuster_.MedianTimePast();
  if (median == SystemTime{}) return now;
  const SystemTime floor = median + std::chrono::milliseconds(1);
  return now < floor ? floor : now;
}

void DifficultyAdjuster::adjust() {
  const int64_t n = static_cast<int64_t>(blockTimestamps.size());
  if (n > 1) {
    // Sorted and trimmed: times come in arrival order and from peers, and a
    // few outlying ones must not decide the whole period's length.
    Nanos actual = RobustSpan(blockTimestamps);
    if (actual <= Nanos::zero()) actual = std::chrono::seconds(1);
    Nanos expected = ExpectedSpan(n - 1, targetBlockTime);
    double ratio = static_cast<double>(actual.count()) / static_cast<double>(expected.count());
    // A zero expected span gives +inf (clamped to 4); the clamps also keep
    // a NaN out of the integer conversion below.
    if (!(ratio <= 4.0)) ratio = 4.0;
    if (ratio < 0.25) ratio = 0.25;
    int64_t m = static_cast<int64_t>(ratio * 10000);
    if (m <= 0) m = 1;
    Target next = target * m / 10000;
    if (next > MaxTarget()) next = MaxTarget();
    if (next < MinTarget()) next = MinTarget();
    Logf("[difficulty] ADJUSTMENT: {} blocks in {} (expected {}). Ratio: {}x. Difficulty: {} \u2192 {}", n,
         FormatDuration(RoundToSeconds(actual)), FormatDuration(RoundToSeconds(expected)), FormatFixed(ratio, 2),
         DifficultyFromTarget(target), DifficultyFromTarget(next));
    target = std::move(next);
  }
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
  if (adjustmentPeriod >= 0 && keep > static_cast<size_t>(adjustmentPeriod))
    keep = static_cast<size_t>(adjustmentPeriod);
  blockTimestamps.assign(timestamps.end() - static_cast<std::ptrdiff_t>(keep), timestamps.end());
  recentTimes.clear();
  const size_t recent = std::min(timestamps.size(), kMedianTimeSpan);
  recentTimes.assign(timestamps.end() - static_cast<std::ptrdiff_t>(recent), timestamps.end());
}

DifficultyAdjuster::Saved DifficultyAdjuster::Save() const {
  ReaderLock lock(mu);
  return Saved{target, blockTimestamps, totalBlocks, recentTimes};
}

bool DifficultyAdjuster::UndoRecord(const Saved& saved) {
  WriterLock lock(mu);
  if (totalBlocks != saved.totalBlocks + 1) return false;
  target = saved.target;
  blockTimestamps = saved.blockTimestamps;
  totalBlocks = saved.totalBlocks;
  recentTimes = saved.recentTimes;
  return true;
}

ValueMap DifficultyAdjuster::Stats() const {
  ReaderLock lock(mu);
  const int64_t inPeriod = static_cast<int64_t>(blockTimestamps.size());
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

}  // namespace tallyrig::chain
