// Work waiting to be mined, oldest first, unique by ID. Every operation holds
// the mempool's mutex for its whole duration and calls nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "mining/block.h"
#include "util/thread_annotations.h"

namespace tallyrig {

class IndexerMempool {
 public:
  // Appends the item unless one with the same ID waits (then silently
  // nothing).
  void Add(WorkItem item);
  // A copy of the first min(n, size) items; n <= 0 gives none.
  std::vector<WorkItem> GetItems(int64_t n) const;
  // Removes every item whose ID is listed, keeping the others' order.
  void RemoveItems(const std::vector<std::string>& ids);
  int64_t Size() const;

 private:
  mutable Mutex mu;
  std::vector<WorkItem> items GUARDED_BY(mu);
  std::unordered_set<std::string> ids_ GUARDED_BY(mu);  // the IDs in items, for O(1) duplicate checks
};

}  // namespace tallyrig
