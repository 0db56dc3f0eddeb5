// The miner's hash count and the rates the operator reads: the average over
// the meter's whole life, and a recent rate over about the last kWindow,
// from samples of the count taken at most once a second (the last
// kSamples kept). An idle miner takes no samples, so once even the newest
// is older than the window the recent rate is what was counted since it
// over its age, and falls towards 0. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/clock.h"
#include "util/thread_annotations.h"

namespace tallyrig::mining {

class HashRateMeter {
 public:
  static constexpr auto kWindow = std::chrono::seconds(10);
  static constexpr size_t kSamples = 16;

  // The meter's life starts now, with a first sample of 0 hashes.
  explicit HashRateMeter(const Clock& clock);

  void Add(int64_t hashes);
  int64_t Total() const;
  // Hashes per second since the meter was made.
  double LifetimeRate() const;
  // Hashes per second since the oldest sample at most kWindow old.
  double RecentRate() const;

 private:
  struct Sample {
    SteadyTime at;
    int64_t hashes = 0;
  };

  const Clock& clock_;
  const SteadyTime start_;
  mutable Mutex mu_;
  int64_t total_ GUARDED_BY(mu_) = 0;
  Sample samples_[kSamples] GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
};

// A hash rate as the operator reads it: "%.1f MH/s" from a million on,
// "%.1f KH/s" from a thousand on, else whole "H/s".
std::string FormatHashRate(double perSecond);

}  // namespace tallyrig::mining
