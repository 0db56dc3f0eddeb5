#include "p2p/gossipsub/topics.h"

namespace tallyrig::p2p {

void TopicMeshes::Unsubscribed(const std::string& topic, const PeerID& p) {
  if (auto tp = peers_.find(topic); tp != peers_.end()) {
    tp->second.erase(p);
    if (tp->second.empty()) peers_.erase(tp);
  }
  if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(p);
  if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.erase(p);
}

void TopicMeshes::RemovePeer(const PeerID& p, const std::set<std::string>& topics) {
  for (const auto& t : topics) {
    auto tp = peers_.find(t);
    if (tp == peers_.end()) continue;
    tp->second.erase(p);
    if (tp->second.empty()) peers_.erase(tp);
  }
  for (auto& [t, m] : mesh_) m.erase(p);
  for (auto& [t, f] : fanout_) f.erase(p);
}

const TopicMeshes::PeerSet* TopicMeshes::Peers(const std::string& topic) const {
  auto it = peers_.find(topic);
  return it == peers_.end() ? nullptr : &it->second;
}

TopicMeshes::PeerSet* TopicMeshes::Mesh(const std::string& topic) {
  auto it = mesh_.find(topic);
  return it == mesh_.end() ? nullptr : &it->second;
}

const TopicMeshes::PeerSet* TopicMeshes::Mesh(const std::string& topic) const {
  auto it = mesh_.find(topic);
  return it == mesh_.end() ? nullptr : &it->second;
}

TopicMeshes::PeerSet* TopicMeshes::Fanout(const std::string& topic) {
  auto it = fanout_.find(topic);
  return it == fanout_.end() ? nullptr : &it->second;
}

const TopicMeshes::PeerSet* TopicMeshes::Fanout(const std::string& topic) const {
  auto it = fanout_.find(topic);
  return it == fanout_.end() ? nullptr : &it->second;
}

TopicMeshes::PeerSet& TopicMeshes::Join(const std::string& topic, size_t d) {
  auto& m = mesh_[topic];
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& p : f->second)
      if (m.size() < d) m.insert(p);
    fanout_.erase(f);
    lastPub_.erase(topic);
  }
  return m;
}

TopicMeshes::PeerSet TopicMeshes::Leave(const std::string& topic) {
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return {};
  PeerSet left = std::move(m->second);
  mesh_.erase(m);
  return left;
}

TopicMeshes::PeerSet& TopicMeshes::Published(const std::string& topic, Clock::time_point now) {
  lastPub_[topic] = now;
  return fanout_[topic];
}

void TopicMeshes::dropDeparted(const std::string& topic, PeerSet& set) const {
  auto tp = peers_.find(topic);
  std::erase_if(set, [&](const PeerID& p) { return tp == peers_.end() || !tp->second.count(p); });
}

void TopicMeshes::DropDeparted(const std::string& topic) {
  if (auto m = mesh_.find(topic); m != mesh_.end()) dropDeparted(topic, m->second);
}

void TopicMeshes::Apply(const std::string& topic, const MeshPlan& plan) {
  auto& m = mesh_[topic];
  for (const auto& p : plan.prune) m.erase(p);
  m.insert(plan.graft.begin(), plan.graft.end());
}

std::vector<std::string> TopicMeshes::ExpireFanouts(Clock::time_point now, std::chrono::seconds ttl) {
  std::vector<std::string> kept;
  for (auto it = fanout_.begin(); it != fanout_.end();) {
    auto lp = lastPub_.find(it->first);
    if (lp == lastPub_.end() || lp->second + ttl < now) {
      lastPub_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    dropDeparted(it->first, it->second);
    kept.push_back(it->first);
    ++it;
  }
  return kept;
}

std::vector<std::string> TopicMeshes::Evict(const PeerID& p) {
  std::vector<std::string> left;
  for (auto& [topic, m] : mesh_)
    if (m.erase(p)) left.push_back(topic);
  for (auto& [topic, f] : fanout_) f.erase(p);
  return left;
}

std::vector<std::string> TopicMeshes::JoinedTopics() const {
  std::vector<std::string> topics;
  for (const auto& [topic, m] : mesh_) topics.push_back(topic);
  return topics;
}

void TopicMeshes::Clear() {
  peers_.clear();
  mesh_.clear();
  fanout_.clear();
}

}  // namespace tallyrig::p2p
