#include "p2p/host/peer_store.h"

#include <algorithm>

namespace tallyrig::p2p {

std::optional<PeerInfo> PeerStore::Get(const PeerID& p) const {
  MutexLock lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

void PeerStore::AddAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs) {
  MutexLock lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) {
      // Forget a peer we are not connected to.
      for (auto j = peers_.begin(); j != peers_.end(); ++j)
        if (!connected_(j->first)) {
          peers_.erase(j);
          break;
        }
      if (peers_.size() >= kMaxPeers) return;
    }
    it = peers_.emplace(p, PeerInfo{p, {}, {}, {}, {}}).first;
  }
  for (const auto& a : addrs) {
    auto base = a.WithoutPeerID();
    auto& v = it->second.addrs;
    if (std::find(v.begin(), v.end(), base) == v.end() && v.size() < kMaxAddrsPerPeer) v.push_back(base);
  }
}

void PeerStore::SetIdentity(const PeerID& p, std::vector<std::string> protocols, std::string agent_version,
                            std::string protocol_version) {
  MutexLock lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  it->second.protocols = std::move(protocols);
  it->second.agent_version = std::move(agent_version);
  it->second.protocol_version = std::move(protocol_version);
}

}  // namespace tallyrig::p2p
