#include "gossip/seen_set.h"

#include <algorithm>
#include <limits>

namespace tallyrig::gossip {

namespace {
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}
}  // namespace

int64_t SeenSet::RetainUntil(int64_t timestampMillis, int64_t ttlSeconds, int64_t nowMillis) {
  int64_t expiry = SatAdd(timestampMillis, SatMul(ttlSeconds, 1000));
  int64_t lo = SatAdd(nowMillis, kMinRetentionMillis);
  int64_t hi = SatAdd(nowMillis, kMaxRetentionMillis);
  // With now 1,000,000 and a timestamp equal to it, a TTL of 300 gives 1,300,000, while a TTL of
  // 10 is raised to 1,120,000. Saturating sums keep lo from exceeding hi.
  return std::clamp(expiry, lo, hi);
}

void SeenSet::PruneLocked(int64_t nowMillis) {
  while (!byExpiry_.empty() && byExpiry_.begin()->first < nowMillis) {
    until_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

bool SeenSet::Insert(const MessageDigest& d, int64_t timestampMillis, int64_t ttlSeconds, int64_t nowMillis) {
  int64_t until = RetainUntil(timestampMillis, ttlSeconds, nowMillis);
  MutexLock l(mu_);
  PruneLocked(nowMillis);
  auto [it, inserted] = until_.try_emplace(d, until);
  if (!inserted) {
    if (until > it->second) {
      // The set is ordered by expiry, so the pair is removed under its old value before the new
      // one goes in.
      byExpiry_.erase({it->second, d});
      it->second = until;
      byExpiry_.emplace(until, d);
    }
    return false;
  }
  byExpiry_.emplace(until, d);
  while (until_.size() > maxEntries_) {
    auto victim = byExpiry_.begin();
    until_.erase(victim->second);
    byExpiry_.erase(victim);
  }
  return true;
}

bool SeenSet::Contains(const MessageDigest& d, int64_t nowMillis) {
  MutexLock l(mu_);
  PruneLocked(nowMillis);
  return until_.count(d) > 0;
}

size_t SeenSet::Size() const {
  MutexLock l(mu_);
  return until_.size();
}

}  // namespace tallyrig::gossip
