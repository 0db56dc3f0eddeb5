/*
 * Pairs a set for lookup with a deque in arrival order, so that the size cap and expiry can both
 * remove from the front.
 */
#include "p2p/gossipsub_seen.h"

namespace tallyrig::p2p {

bool SeenIDs::Mark(const std::string& id, Clock::time_point now) {
  if (!ids_.insert(id).second) return false;
  order_.emplace_back(now, id);
  while (order_.size() > max_) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  return true;
}

void SeenIDs::Expire(Clock::time_point now) {
  while (!order_.empty() && order_.front().first + ttl_ <= now) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace tallyrig::p2p
