#include "p2p/gossipsub/score.h"

#include <algorithm>

namespace tallyrig::p2p {
namespace {

bool IsLoopback(const std::string& ip) { return ip.rfind("127.", 0) == 0 || ip == "::1"; }

double Decayed(double v, double factor, double toZero) {
  v *= factor;
  return v < toZero ? 0 : v;
}

}  // namespace

void PeerScore::ipCount(const std::string& ip, int delta) {
  if (ip.empty()) return;
  auto& n = ips_[ip];
  n += delta;
  if (n <= 0) ips_.erase(ip);
}

void PeerScore::AddPeer(const PeerID& peer, const std::string& ip) {
  auto [it, inserted] = peers_.try_emplace(peer);
  if (!inserted && it->second.connected) return;
  it->second.connected = true;
  it->second.ip.clear();
  SetIP(peer, ip);
}

void PeerScore::SetIP(const PeerID& peer, const std::string& ip) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.connected || ip.empty() || it->second.ip == ip) return;
  ipCount(it->second.ip, -1);
  it->second.ip = ip;
  ipCount(ip, +1);
}

void PeerScore::RemovePeer(const PeerID& peer, Clock::time_point now) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.connected) return;
  ipCount(it->second.ip, -1);
  it->second.connected = false;
  it->second.ip.clear();
  // Only a bad record is worth keeping: a good one is earned again.
  if (Score(peer) >= 0) {
    peers_.erase(it);
    return;
  }
  it->second.retainUntil = now + p_.RetainScore;
  retained_.emplace_back(it->second.retainUntil, peer);
  while (retained_.size() > p_.MaxRetained) {
    auto old = peers_.find(retained_.front().second);
    if (old != peers_.end() && !old->second.connected) peers_.erase(old);
    retained_.pop_front();
  }
}

void PeerScore::FirstDelivery(const PeerID& peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end()) it->second.firstDeliveries = std::min(it->second.firstDeliveries + 1, p_.FirstDeliveryCap);
}

void PeerScore::InvalidMessage(const PeerID& peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end()) it->second.invalid += 1;
}

void PeerScore::BehaviourPenalty(const PeerID& peer, double count) {
  auto it = peers_.find(peer);
  if (it != peers_.end()) it->second.behaviour += count;
}

void PeerScore::Promise(const PeerID& peer, const std::vector<std::string>& ids, Clock::time_point now,
                        std::mt19937_64& rng) {
  if (ids.empty() || !peers_.count(peer)) return;
  const std::string& id = ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
  promises_[id].push_back({peer, now + p_.IWantFollowup});
}

void PeerScore::Delivered(const std::string& id) { promises_.erase(id); }

void PeerScore::Refresh(Clock::time_point now) {
  for (auto it = promises_.begin(); it != promises_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const Promised& pr) {
      if (pr.deadline > now) return false;
      BehaviourPenalty(pr.peer, 1);
      return true;
    });
    it = list.empty() ? promises_.erase(it) : std::next(it);
  }
  for (auto& [id, c] : peers_) {
    c.firstDeliveries = Decayed(c.firstDeliveries, p_.FirstDeliveryDecay, p_.DecayToZero);
    c.invalid = Decayed(c.invalid, p_.InvalidMessageDecay, p_.DecayToZero);
    c.behaviour = Decayed(c.behaviour, p_.BehaviourPenaltyDecay, p_.DecayToZero);
  }
  while (!retained_.empty() && retained_.front().first <= now) {
    auto it = peers_.find(retained_.front().second);
    if (it != peers_.end() && !it->second.connected && it->second.retainUntil <= now) peers_.erase(it);
    retained_.pop_front();
  }
}

double PeerScore::Score(const PeerID& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return 0;
  const Counters& c = it->second;
  double s = p_.FirstDeliveryWeight * c.firstDeliveries;
  s += p_.InvalidMessageWeight * c.invalid * c.invalid;
  if (!c.ip.empty() && !(p_.IPColocationExemptLoopback && IsLoopback(c.ip))) {
    auto n = ips_.find(c.ip);
    if (n != ips_.end() && n->second > p_.IPColocationThreshold) {
      double surplus = n->second - p_.IPColocationThreshold;
      s += p_.IPColocationWeight * surplus * surplus;
    }
  }
  if (c.behaviour > p_.BehaviourPenaltyThreshold) {
    double excess = c.behaviour - p_.BehaviourPenaltyThreshold;
    s += p_.BehaviourPenaltyWeight * excess * excess;
  }
  return s;
}

}  // namespace tallyrig::p2p
