#include "mining/hash_rate.h"

#include <fmt/format.h>

namespace tallyrig::mining {

HashRateMeter::HashRateMeter(const Clock& clock) : clock_(clock), start_(clock.SteadyNow()) {
  MutexLock lock(mu_);
  samples_[0] = Sample{start_, 0};
  next_ = 1;
  count_ = 1;
}

void HashRateMeter::Add(int64_t hashes) {
  MutexLock lock(mu_);
  total_ += hashes;
  const SteadyTime now = clock_.SteadyNow();
  const Sample& last = samples_[(next_ + kSamples - 1) % kSamples];
  if (now - last.at >= std::chrono::seconds(1)) {
    samples_[next_] = Sample{now, total_};
    next_ = (next_ + 1) % kSamples;
    if (count_ < kSamples) ++count_;
  }
}

int64_t HashRateMeter::Total() const {
  MutexLock lock(mu_);
  return total_;
}

double HashRateMeter::LifetimeRate() const {
  MutexLock lock(mu_);
  const double elapsed = std::chrono::duration<double>(clock_.SteadyNow() - start_).count();
  return elapsed > 0 ? static_cast<double>(total_) / elapsed : 0.0;
}

double HashRateMeter::RecentRate() const {
  MutexLock lock(mu_);
  const SteadyTime now = clock_.SteadyNow();
  const Sample* base = &samples_[(next_ + kSamples - 1) % kSamples];
  for (size_t i = 2; i <= count_; ++i) {
    const Sample& s = samples_[(next_ + kSamples - i) % kSamples];
    if (now - s.at > kWindow) break;
    base = &s;
  }
  const double dt = std::chrono::duration<double>(now - base->at).count();
  return dt > 0 ? static_cast<double>(total_ - base->hashes) / dt : 0.0;
}

std::string FormatHashRate(double r) {
  if (r >= 1e6) return fmt::format("{:.1f} MH/s", r / 1e6);
  if (r >= 1e3) return fmt::format("{:.1f} KH/s", r / 1e3);
  return fmt::format("{:.0f} H/s", r);
}

}  // namespace tallyrig::mining
