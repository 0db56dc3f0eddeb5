#include "p2p/gossipsub/cache.h"

#include <algorithm>

namespace tallyrig::p2p {

MessageCache::MessageCache(int historyLength, int historyGossip)
    : historyLength_(static_cast<size_t>(std::max(1, historyLength))),
      historyGossip_(static_cast<size_t>(std::max(0, historyGossip))) {
  windows_.emplace_back();
}

bool MessageCache::Insert(const std::string& id, const std::string& topic, Bytes encoded) {
  auto [it, inserted] = entries_.try_emplace(id);
  if (!inserted) return false;
  it->second.encoded = std::move(encoded);
  it->second.topic = topic;
  windows_.front().push_back(id);
  return true;
}

const Bytes* MessageCache::GetForPeer(const std::string& id, const PeerID& peer, int maxTransmissions) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  if (++it->second.sent[peer] > maxTransmissions) return nullptr;
  return &it->second.encoded;
}

std::vector<std::string> MessageCache::GossipIDs(const std::string& topic) const {
  std::vector<std::string> ids;
  for (size_t w = 0; w < historyGossip_ && w < windows_.size(); w++)
    for (const auto& id : windows_[w]) {
      auto it = entries_.find(id);
      if (it != entries_.end() && it->second.topic == topic) ids.push_back(id);
    }
  return ids;
}

void MessageCache::Shift() {
  windows_.emplace_front();
  while (windows_.size() > historyLength_) {
    for (const auto& id : windows_.back()) entries_.erase(id);
    windows_.pop_back();
  }
}

}  // namespace tallyrig::p2p
