// The router's view of topics: per topic, the peers that announced it, our
// mesh (topics we joined) and our fanout (topics we publish to without
// joining, kept while we keep publishing). Mesh and fanout members are
// always peers of the topic: a peer that leaves a topic or goes leaves
// all three. Which peers to graft and prune at a heartbeat is PlanMesh's
// decision (mesh.h), applied here; the GRAFT and PRUNE messages
// and the backoffs are the router's. Not thread-safe: the router's lock
// guards it.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "p2p/gossipsub/mesh.h"
#include "p2p/peer_id.h"

namespace tallyrig::p2p {

class TopicMeshes {
 public:
  using Clock = std::chrono::steady_clock;
  using PeerSet = std::set<PeerID>;

  // A remote peer's subscriptions.
  void Subscribed(const std::string& topic, const PeerID& p) { peers_[topic].insert(p); }
  void Unsubscribed(const std::string& topic, const PeerID& p);
  // The peer is gone: out of the topics it announced and every mesh and fanout.
  void RemovePeer(const PeerID& p, const std::set<std::string>& topics);
  // The peers that announced the topic; null when none did.
  const PeerSet* Peers(const std::string& topic) const;

  // Our mesh of a joined topic, or null.
  PeerSet* Mesh(const std::string& topic);
  const PeerSet* Mesh(const std::string& topic) const;
  PeerSet* Fanout(const std::string& topic);
  const PeerSet* Fanout(const std::string& topic) const;

  // Joining starts the mesh from up to d of the fanout's peers; the fanout
  // goes.
  PeerSet& Join(const std::string& topic, size_t d);
  // The mesh we had (empty when we had none).
  PeerSet Leave(const std::string& topic);
  // A publication to a topic we are not in: its fanout, kept from now.
  PeerSet& Published(const std::string& topic, Clock::time_point now);

  // The heartbeat's mesh step: members that left the topic go silently,
  // then the plan is applied.
  void DropDeparted(const std::string& topic);
  void Apply(const std::string& topic, const MeshPlan& plan);
  // Fanouts not published to for ttl go; the rest lose departed peers.
  // Returns the topics whose fanouts remain.
  std::vector<std::string> ExpireFanouts(Clock::time_point now, std::chrono::seconds ttl);
  // A peer whose queue stays full leaves every mesh and fanout; returns
  // the topics of the meshes it left.
  std::vector<std::string> Evict(const PeerID& p);

  std::vector<std::string> JoinedTopics() const;
  void Clear();

 private:
  void dropDeparted(const std::string& topic, PeerSet& set) const;

  std::map<std::string, PeerSet> peers_;
  std::map<std::string, PeerSet> mesh_;
  std::map<std::string, PeerSet> fanout_;
  std::map<std::string, Clock::time_point> lastPub_;
};

}  // namespace tallyrig::p2p
