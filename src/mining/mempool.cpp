/*
 * Holds waiting items in a vector for their order and their IDs in a set, both changed under one
 * mutex so they always agree. GetItems copies without removing; RemoveItems later drops the
 * finished ones by ID.
 */
#include "mining/mempool.h"

#include <algorithm>
#include <unordered_set>

namespace tallyrig {

void IndexerMempool::Add(WorkItem item) {
  MutexLock lock(mu);
  if (!ids_.insert(item.ID).second) return;
  items.push_back(std::move(item));
}

std::vector<WorkItem> IndexerMempool::GetItems(int64_t n) const {
  MutexLock lock(mu);
  if (n <= 0) return {};
  size_t k = std::min(items.size(), static_cast<size_t>(n));
  return std::vector<WorkItem>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k));
}

void IndexerMempool::RemoveItems(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> drop(ids.begin(), ids.end());
  MutexLock lock(mu);
  items.erase(std::remove_if(items.begin(), items.end(), [&](const WorkItem& it) { return drop.count(it.ID) > 0; }),
              items.end());
  // Frees the ID, so an item with it can be added again.
  for (const auto& id : drop) ids_.erase(id);
}

int64_t IndexerMempool::Size() const {
  MutexLock lock(mu);
  return static_cast<int64_t>(items.size());
}

}  // namespace tallyrig
