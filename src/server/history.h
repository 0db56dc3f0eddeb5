// The node's recent past for the dashboard's charts: one sample per
// interval (a minute by default) in a ring of fixed size, so a day of
// samples costs the same memory on the first minute as on the hundredth
// day. Nothing is kept across restarts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/thread_annotations.h"

namespace tallyrig::server {

// One moment of the node. A figure whose service is absent (mining off,
// no header sync) is empty rather than zero.
struct HistorySample {
  int64_t time_ms = 0;  // Unix milliseconds
  std::optional<double> hash_rate;
  int64_t peers = 0;
  std::optional<int64_t> blocks_mined;
  int64_t blocks_received = 0;
  std::optional<int64_t> mempool;
  std::optional<int64_t> header_height;
};

class HistoryRing {
 public:
  // 24 hours of one sample a minute.
  static constexpr size_t kCapacity = 1440;

  explicit HistoryRing(size_t capacity = kCapacity);
  // Replaces the oldest sample once the ring is full.
  void Add(const HistorySample& s) EXCLUDES(mu_);
  // Oldest first; at most the capacity.
  std::vector<HistorySample> Samples() const EXCLUDES(mu_);
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  // Allocated whole at construction; next_ is where the next sample goes.
  std::vector<HistorySample> ring_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t size_ GUARDED_BY(mu_) = 0;
};

// What /api/history answers: the samples and the interval between them.
struct HistoryView {
  std::chrono::milliseconds interval{0};
  size_t capacity = 0;
  std::vector<HistorySample> samples;
};

}  // namespace tallyrig::server
