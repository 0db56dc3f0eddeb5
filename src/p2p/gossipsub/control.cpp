// The router's mesh side: control messages (IHAVE, IWANT, GRAFT, PRUNE,
// IDONTWANT), joining and leaving topics, and the heartbeat.
#include <algorithm>

#include "p2p/gossipsub/mesh.h"
#include "p2p/gossipsub/peer.h"
#include "p2p/gossipsub/router.h"

namespace tallyrig::p2p {

// ------------------------------------------------------------ control

void GossipSub::handleIHaveLocked(Peer& p, const std::vector<ControlIHavePB>& ihave, RpcPB& resp) {
  if (ihave.empty() || score_.Score(p.id) < params_.Score.GossipThreshold) return;
  auto joined = [this](const std::string& topic) REQUIRES(mu_) { return topics_.Mesh(topic) != nullptr; };
  std::vector<Bytes> want = gossip_.Wanted(p.id, ihave, joined, seen_, rng_);
  if (want.empty()) return;
  std::vector<std::string> promised;
  for (const auto& id : want) promised.emplace_back(id.begin(), id.end());
  score_.Promise(p.id, promised, Clock::now(), rng_);
  resp.control.iwant.push_back(std::move(want));
}

void GossipSub::handleIWantLocked(Peer& p, const std::vector<std::vector<Bytes>>& iwant) {
  if (iwant.empty() || score_.Score(p.id) < params_.Score.GossipThreshold) return;
  // Answers go out as RPCs of concatenated publish fields, each frame kept
  // within the size limit.
  Bytes frame;
  for (const auto& ids : iwant)
    for (const auto& id : ids) {
      const Bytes* enc = cache_.GetForPeer(std::string(id.begin(), id.end()), p.id, params_.GossipRetransmission);
      if (!enc) continue;
      Bytes f = PublishFrame(*enc);
      if (!frame.empty() && frame.size() + f.size() > params_.MaxMessageSize) {
        sendFrameLocked(p, std::move(frame));
        frame.clear();
      }
      frame.insert(frame.end(), f.begin(), f.end());
    }
  if (!frame.empty()) sendFrameLocked(p, std::move(frame));
}

void GossipSub::handleIDontWantLocked(Peer& p, const std::vector<std::vector<Bytes>>& idontwant) {
  gossip_.DontWant(p.id, idontwant);
}

void GossipSub::handleGraftLocked(Peer& p, const std::vector<std::string>& graft, RpcPB& resp) {
  for (const auto& topic : graft) {
    auto* mesh = topics_.Mesh(topic);
    if (!mesh) {
      // Not subscribed: refuse without peer exchange.
      resp.control.prune.push_back(makePruneLocked(p.id, topic, false, params_.PruneBackoff));
      continue;
    }
    if (mesh->count(p.id)) continue;
    if (inBackoffLocked(p.id, topic)) {
      // Grafting during a backoff is a protocol violation: penalised,
      // refused again, and the backoff starts over.
      score_.BehaviourPenalty(p.id, 1);
      addBackoffLocked(p.id, topic, params_.PruneBackoff);
      resp.control.prune.push_back(makePruneLocked(p.id, topic, false, params_.PruneBackoff));
      continue;
    }
    if (score_.Score(p.id) < 0) {
      addBackoffLocked(p.id, topic, params_.PruneBackoff);
      resp.control.prune.push_back(makePruneLocked(p.id, topic, false, params_.PruneBackoff));
      continue;
    }
    if (mesh->size() >= static_cast<size_t>(params_.Dhi) && !p.outbound) {
      addBackoffLocked(p.id, topic, params_.PruneBackoff);
      resp.control.prune.push_back(makePruneLocked(p.id, topic, true, params_.PruneBackoff));
      continue;
    }
    mesh->insert(p.id);
  }
}

void GossipSub::handlePruneLocked(Peer& p, const std::vector<ControlPrunePB>& prune, std::vector<PeerID>& px) {
  for (const auto& pr : prune) {
    // A topic we are not in has no mesh to leave: no backoff is kept for it,
    // or PRUNEs naming made-up topics would fill the table.
    auto* mesh = topics_.Mesh(pr.topic);
    if (!mesh) continue;
    mesh->erase(p.id);
    std::chrono::seconds backoff = params_.PruneBackoff;
    if (pr.backoff) backoff = std::chrono::seconds(std::min<uint64_t>(*pr.backoff, 3600));
    addBackoffLocked(p.id, pr.topic, backoff);
    if (!p.v11() || score_.Score(p.id) < params_.Score.AcceptPXThreshold) continue;
    size_t taken = 0;
    for (const auto& raw : pr.peers) {
      if (taken >= params_.PrunePeers || pendingPX_ >= params_.MaxPendingPXDials) break;
      auto id = PeerID::FromBytes(raw);
      if (!id.ok() || *id == host_.ID() || peers_.count(*id)) continue;
      if (std::find(px.begin(), px.end(), *id) != px.end()) continue;
      taken++;
      pendingPX_++;
      px.push_back(std::move(id).value());
    }
  }
}

ControlPrunePB GossipSub::makePruneLocked(const PeerID& to, const std::string& topic, bool px,
                                          std::chrono::seconds backoff) {
  ControlPrunePB pr;
  pr.topic = topic;
  auto it = peers_.find(to);
  if (it == peers_.end() || !it->second->v11()) return pr;
  pr.backoff = static_cast<uint64_t>(backoff.count());
  if (px) {
    auto others = pickLocked(topic, params_.PrunePeers, [&](const Peer& q) REQUIRES(mu_) {
      return q.id != to && q.meshsub() && score_.Score(q.id) >= 0;
    });
    for (const auto& o : others) pr.peers.push_back(o.bytes());
  }
  return pr;
}

void GossipSub::addBackoffLocked(const PeerID& p, const std::string& topic, std::chrono::seconds d) {
  backoff_.Add(p, topic, Clock::now() + d);
}

bool GossipSub::inBackoffLocked(const PeerID& p, const std::string& topic) const {
  return backoff_.Active(p, topic, Clock::now());
}

// ------------------------------------------------------------ subscriptions

uint64_t GossipSub::Subscribe(const std::string& topic, SubscriptionHandler fn) {
  MutexLock lk(mu_);
  if (stopped_) return 0;
  auto [id, first] = subs_.Add(topic, std::move(fn));
  if (first) joinLocked(topic);
  return id;
}

void GossipSub::Unsubscribe(uint64_t id) {
  MutexLock lk(mu_);
  auto left = subs_.Remove(id);
  if (left && !stopped_) leaveLocked(*left);
}

void GossipSub::SetValidator(const std::string& topic, TopicValidator v) {
  MutexLock lk(mu_);
  subs_.SetValidator(topic, std::move(v));
}

void GossipSub::joinLocked(const std::string& topic) {
  RpcPB sub;
  sub.subscriptions.push_back({true, topic});
  for (auto& [id, p] : peers_) sendLocked(id, sub);
  // The mesh starts from the fanout peers, topped up to D.
  auto& m = topics_.Join(topic, static_cast<size_t>(params_.D));
  topUpLocked(topic, m, [&](const Peer& p) REQUIRES(mu_) {
    return p.meshsub() && !m.count(p.id) && !inBackoffLocked(p.id, topic) && score_.Score(p.id) >= 0;
  });
  RpcPB graft;
  graft.control.graft.push_back(topic);
  for (const auto& p : m) sendLocked(p, graft);
}

void GossipSub::leaveLocked(const std::string& topic) {
  RpcPB unsub;
  unsub.subscriptions.push_back({false, topic});
  for (auto& [id, p] : peers_) sendLocked(id, unsub);
  for (const auto& p : topics_.Leave(topic)) {
    RpcPB prune;
    prune.control.prune.push_back(makePruneLocked(p, topic, true, params_.UnsubscribeBackoff));
    addBackoffLocked(p, topic, params_.UnsubscribeBackoff);
    sendLocked(p, prune);
  }
}

std::vector<PeerID> GossipSub::pickLocked(const std::string& topic, size_t n,
                                          const std::function<bool(const Peer&)>& ok) {
  std::vector<PeerID> out;
  const auto* tp = topics_.Peers(topic);
  if (!tp || n == 0) return out;
  for (const auto& id : *tp) {
    auto it = peers_.find(id);
    if (it != peers_.end() && ok(*it->second)) out.push_back(id);
  }
  std::shuffle(out.begin(), out.end(), rng_);
  if (out.size() > n) out.resize(n);
  return out;
}

void GossipSub::topUpLocked(const std::string& topic, std::set<PeerID>& set,
                            const std::function<bool(const Peer&)>& ok) {
  if (set.size() >= static_cast<size_t>(params_.D)) return;
  auto add = pickLocked(topic, params_.D - set.size(), ok);
  set.insert(add.begin(), add.end());
}

RpcPB GossipSub::helloLocked() const {
  RpcPB r;
  for (auto& topic : subs_.Topics()) r.subscriptions.push_back({true, std::move(topic)});
  return r;
}

// ------------------------------------------------------------ heartbeat

void GossipSub::heartbeatLocked(OutMap& out, std::vector<PeerID>& disconnect) {
  ticks_++;
  const auto now = Clock::now();
  score_.Refresh(now);
  gossip_.Tick();
  for (const auto& [id, p] : peers_)
    if (score_.Score(id) < params_.Score.GraylistThreshold) disconnect.push_back(id);
  dropSlowPeersLocked(disconnect);
  backoff_.Expire(now);
  for (const auto& topic : topics_.JoinedTopics()) {
    maintainMeshLocked(topic, out);
    emitGossipLocked(topic, *topics_.Mesh(topic), out);
  }
  maintainFanoutLocked(out);
  cache_.Shift();
  seen_.Expire(now);
}

void GossipSub::meshCandidatesLocked(const std::string& topic, const std::set<PeerID>& mesh,
                                     std::vector<MeshCandidate>& members, std::vector<MeshCandidate>& candidates) {
  for (const auto& id : mesh) {
    auto it = peers_.find(id);
    members.push_back({id, it != peers_.end() && it->second->outbound, score_.Score(id)});
  }
  const auto* tp = topics_.Peers(topic);
  if (!tp) return;
  const auto now = Clock::now();
  for (const auto& id : *tp) {
    auto it = peers_.find(id);
    if (it == peers_.end() || mesh.count(id) || !it->second->meshsub() || backoff_.Active(id, topic, now)) continue;
    double score = score_.Score(id);
    if (score >= 0) candidates.push_back({id, it->second->outbound, score});
  }
}

void GossipSub::maintainMeshLocked(const std::string& topic, OutMap& out) {
  topics_.DropDeparted(topic);
  std::vector<MeshCandidate> members, candidates;
  meshCandidatesLocked(topic, *topics_.Mesh(topic), members, candidates);
  MeshPlan plan = PlanMesh(members, candidates, params_, rng_);
  const int every = params_.Score.OpportunisticGraftTicks;
  if (every > 0 && ticks_ % static_cast<uint64_t>(every) == 0 && plan.prune.empty() && plan.graft.empty())
    plan.graft = PlanOpportunisticGraft(members, std::move(candidates), params_.Score, rng_);
  topics_.Apply(topic, plan);
  for (const auto& p : plan.prune) {
    addBackoffLocked(p, topic, params_.PruneBackoff);
    out[p].control.prune.push_back(makePruneLocked(p, topic, true, params_.PruneBackoff));
  }
  for (const auto& p : plan.graft) out[p].control.graft.push_back(topic);
}

void GossipSub::maintainFanoutLocked(OutMap& out) {
  for (const auto& topic : topics_.ExpireFanouts(Clock::now(), params_.FanoutTTL)) {
    auto& f = *topics_.Fanout(topic);
    topUpLocked(topic, f, [&](const Peer& p) REQUIRES(mu_) {
      return p.meshsub() && !f.count(p.id) && score_.Score(p.id) >= params_.Score.PublishThreshold;
    });
    emitGossipLocked(topic, f, out);
  }
}

void GossipSub::emitGossipLocked(const std::string& topic, const std::set<PeerID>& exclude, OutMap& out) {
  std::vector<std::string> ids = cache_.GossipIDs(topic);
  if (ids.empty()) return;
  auto peers = pickLocked(topic, SIZE_MAX, [&](const Peer& p) REQUIRES(mu_) {
    return p.meshsub() && !exclude.count(p.id) && score_.Score(p.id) >= params_.Score.GossipThreshold;
  });
  gossip_.Announce(topic, ids, std::move(peers), out, rng_);
}

void GossipSub::flushLocked(OutMap& out) {
  for (auto& [p, rpc] : out) sendLocked(p, rpc);
}

void GossipSub::dropSlowPeersLocked(std::vector<PeerID>& disconnect) {
  const auto now = Clock::now();
  for (auto& [id, p] : peers_) {
    if (!p->fullSince) continue;
    const auto full = now - *p->fullSince;
    if (full >= params_.QueueFullDisconnect) {
      disconnect.push_back(id);
      stats_.slow_peers++;
    } else if (full >= params_.QueueFullPrune) {
      for (const auto& topic : topics_.Evict(id)) addBackoffLocked(id, topic, params_.PruneBackoff);
    }
  }
}

}  // namespace tallyrig::p2p
