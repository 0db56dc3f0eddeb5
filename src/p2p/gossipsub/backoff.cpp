#include "p2p/gossipsub/backoff.h"

namespace tallyrig::p2p {

void BackoffTable::Add(const PeerID& p, const std::string& topic, Clock::time_point until) {
  auto& slot = until_[topic][p];
  if (slot < until) slot = until;
}

bool BackoffTable::Active(const PeerID& p, const std::string& topic, Clock::time_point now) const {
  auto t = until_.find(topic);
  if (t == until_.end()) return false;
  auto it = t->second.find(p);
  return it != t->second.end() && it->second > now;
}

void BackoffTable::Expire(Clock::time_point now) {
  for (auto t = until_.begin(); t != until_.end();) {
    std::erase_if(t->second, [&](const auto& kv) { return kv.second <= now; });
    t = t->second.empty() ? until_.erase(t) : std::next(t);
  }
}

size_t BackoffTable::Size() const {
  size_t n = 0;
  for (const auto& [t, m] : until_) n += m.size();
  return n;
}

}  // namespace tallyrig::p2p
