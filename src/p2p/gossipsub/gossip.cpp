#include "p2p/gossipsub/gossip.h"

#include <algorithm>
#include <unordered_set>

namespace tallyrig::p2p {

void GossipExchange::Announce(const std::string& topic, const std::vector<std::string>& ids, std::vector<PeerID> peers,
                              std::map<PeerID, RpcPB>& out, std::mt19937_64& rng) const {
  if (ids.empty()) return;
  size_t target = std::max<size_t>(params_.Dlazy, static_cast<size_t>(params_.GossipFactor * peers.size()));
  if (peers.size() > target) peers.resize(target);
  for (const auto& p : peers) {
    std::vector<Bytes> send;
    send.reserve(ids.size());
    for (const auto& id : ids) send.emplace_back(id.begin(), id.end());
    if (send.size() > params_.MaxIHaveLength) {
      std::shuffle(send.begin(), send.end(), rng);
      send.resize(params_.MaxIHaveLength);
    }
    out[p].control.ihave.push_back({topic, std::move(send)});
  }
}

std::vector<Bytes> GossipExchange::Wanted(const PeerID& peer, const std::vector<ControlIHavePB>& ihave,
                                          const std::function<bool(const std::string&)>& joined, const SeenIDs& seen,
                                          std::mt19937_64& rng) {
  std::vector<Bytes> want;
  if (ihave.empty()) return want;
  PeerState& st = peers_[peer];
  if (++st.ihaves > params_.MaxIHaveMessages || st.asked >= params_.MaxIHaveLength) return want;
  std::unordered_set<std::string> asked;
  for (const auto& ih : ihave) {
    if (!joined(ih.topic)) continue;
    for (const auto& id : ih.ids) {
      std::string s(id.begin(), id.end());
      if (seen.Contains(s) || !asked.insert(s).second) continue;
      want.push_back(id);
    }
  }
  if (want.empty()) return want;
  std::shuffle(want.begin(), want.end(), rng);
  want.resize(std::min(want.size(), params_.MaxIHaveLength - st.asked));
  st.asked += want.size();
  return want;
}

void GossipExchange::DontWant(const PeerID& peer, const std::vector<std::vector<Bytes>>& ids) {
  if (ids.empty()) return;
  auto& dw = peers_[peer].dontWant;
  for (const auto& list : ids)
    for (const auto& id : list) {
      if (dw.size() >= params_.MaxIDontWant) return;
      dw[std::string(id.begin(), id.end())] = tick_ + 3;
    }
}

bool GossipExchange::Unwanted(const PeerID& peer, const std::string& id) const {
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.dontWant.count(id);
}

void GossipExchange::Tick() {
  tick_++;
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& st = it->second;
    st.ihaves = 0;
    st.asked = 0;
    std::erase_if(st.dontWant, [&](const auto& kv) { return kv.second <= tick_; });
    it = st.dontWant.empty() ? peers_.erase(it) : std::next(it);
  }
}

}  // namespace tallyrig::p2p
