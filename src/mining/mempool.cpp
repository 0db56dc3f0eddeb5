#include "mining/mempool.h"

#include <algorithm>
#include <unordered_set>

#include "util/json_writer.h"
#include "util/value.h"

namespace tallyrig::mining {

size_t IndexerMempool::Cost(const chain::WorkItem& item) {
  // The vector slot, the set node and the map's own nodes, roughly.
  constexpr size_t kOverhead = 128;
  return kOverhead + 2 * item.ID.size() + item.Type.size() + ToJson(Value(item.Data)).size();
}

bool IndexerMempool::fits(size_t cost) const {
  return items.size() < limits_.max_items && bytes_ + cost <= limits_.max_bytes;
}

IndexerMempool::AddResult IndexerMempool::Add(chain::WorkItem item) {
  size_t cost = Cost(item);
  MutexLock lock(mu);
  if (ids_.count(item.ID) > 0) return AddResult::kDuplicate;
  if (!fits(cost)) {
    if (item.Type != kHeartbeatType || cost > limits_.max_bytes) {
      dropped_++;
      return AddResult::kFull;
    }
    // Newest other work first: it has waited the least.
    for (size_t i = items.size(); i-- > 0 && !fits(cost);) {
      if (items[i].Type == kHeartbeatType) continue;
      bytes_ -= Cost(items[i]);
      ids_.erase(items[i].ID);
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      dropped_++;
    }
    if (!fits(cost)) {
      dropped_++;
      return AddResult::kFull;
    }
  }
  ids_.insert(item.ID);
  bytes_ += cost;
  items.push_back(std::move(item));
  return AddResult::kAdded;
}

std::vector<chain::WorkItem> IndexerMempool::GetItems(int64_t n) const {
  MutexLock lock(mu);
  if (n <= 0) return {};
  size_t k = std::min(items.size(), static_cast<size_t>(n));
  return std::vector<chain::WorkItem>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k));
}

void IndexerMempool::RemoveItems(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> drop(ids.begin(), ids.end());
  MutexLock lock(mu);
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const chain::WorkItem& it) REQUIRES(mu) {
                               if (drop.count(it.ID) == 0) return false;
                               bytes_ -= Cost(it);
                               return true;
                             }),
              items.end());
  for (const auto& id : drop) ids_.erase(id);
}

int64_t IndexerMempool::Size() const {
  MutexLock lock(mu);
  return static_cast<int64_t>(items.size());
}

size_t IndexerMempool::Bytes() const {
  MutexLock lock(mu);
  return bytes_;
}

uint64_t IndexerMempool::Dropped() const {
  MutexLock lock(mu);
  return dropped_;
}

}  // namespace tallyrig::mining
