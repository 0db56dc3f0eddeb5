// Work waiting to be mined, oldest first, unique by ID, bounded in items and
// bytes. Every operation holds the mempool's mutex for its whole duration
// and calls nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "chain/block.h"
#include "util/thread_annotations.h"

namespace tallyrig::mining {

// How much work may wait. Peers can submit work far faster than blocks take
// it (a block takes BatchSize items, 10 by default), so without a bound a
// flood of valid announcements grows the mempool for as long as it lasts.
// 10,000 items are a thousand blocks of backlog at the default batch size,
// more than honest gossip builds up; 8 MiB holds them at 800 bytes each,
// several times what a token's work item takes.
struct MempoolLimits {
  size_t max_items = 10000;
  size_t max_bytes = 8u << 20;
};

class IndexerMempool {
 public:
  // The type of the node's own keep-alive items, which a full mempool never
  // refuses.
  static constexpr const char* kHeartbeatType = "heartbeat";

  enum class AddResult { kAdded, kDuplicate, kFull };

  IndexerMempool() = default;
  explicit IndexerMempool(MempoolLimits limits) : limits_(limits) {}

  // Appends the item unless one with the same ID waits (kDuplicate) or it
  // does not fit the limits (kFull). When full, new work is refused and the
  // waiting work keeps its place: the miner takes the oldest first, so a
  // flood cannot push out work that arrived before it. A heartbeat is the
  // exception: it evicts the newest other items until it fits, so the
  // node's own keep-alive always gets in.
  AddResult Add(chain::WorkItem item);
  // A copy of the first min(n, size) items; n <= 0 gives none.
  std::vector<chain::WorkItem> GetItems(int64_t n) const;
  // Removes every item whose ID is listed, keeping the others' order.
  void RemoveItems(const std::vector<std::string>& ids);
  int64_t Size() const;
  // The bytes the waiting items are counted as.
  size_t Bytes() const;
  // Items refused or evicted for want of room since construction.
  uint64_t Dropped() const;

  // What an item is counted as against max_bytes: its texts, its data as
  // JSON and a fixed overhead for the record and the index entry.
  static size_t Cost(const chain::WorkItem& item);

 private:
  bool fits(size_t cost) const REQUIRES(mu);

  const MempoolLimits limits_;
  // NOLINTBEGIN(readability-identifier-naming): the names the node's
  // design documents give these two.
  mutable Mutex mu;
  std::vector<chain::WorkItem> items GUARDED_BY(mu);
  // NOLINTEND(readability-identifier-naming)
  std::unordered_set<std::string> ids_ GUARDED_BY(mu);  // the IDs in items, for O(1) duplicate checks
  size_t bytes_ GUARDED_BY(mu) = 0;
  uint64_t dropped_ GUARDED_BY(mu) = 0;
};

}  // namespace tallyrig::mining
