// Mesh maintenance for one topic at a heartbeat, as a pure decision: given
// the mesh and the peers that could join it, which peers to graft and which
// to prune. The router applies the plan (sends GRAFT/PRUNE, sets backoffs).
//
// The rules of GossipSub v1.1: below D_low, graft up to D; above D_high,
// keep D — the D_score best by score, the rest at random, then swap in
// outbound peers until D_out of the kept are outbound; and with at least
// D_low, graft outbound peers while fewer than D_out are. Peers with a
// negative score are pruned whatever the size.
#pragma once

#include <random>
#include <vector>

#include "p2p/gossipsub/params.h"
#include "p2p/peer_id.h"

namespace tallyrig::p2p {

struct MeshCandidate {
  PeerID id;
  bool outbound = false;
  double score = 0;
};

struct MeshPlan {
  std::vector<PeerID> graft;
  std::vector<PeerID> prune;
};

// members: the current mesh. candidates: peers of the topic outside the
// mesh that may be grafted (they speak meshsub, are not backed off and do
// not score below zero).
MeshPlan PlanMesh(const std::vector<MeshCandidate>& members, std::vector<MeshCandidate> candidates,
                  const GossipSubParams& p, std::mt19937_64& rng);

// Opportunistic grafting: when the median score of the mesh is below the
// threshold, up to OpportunisticGraftPeers candidates scoring above that
// median, so that a mesh captured by poor peers takes in better ones.
std::vector<PeerID> PlanOpportunisticGraft(const std::vector<MeshCandidate>& members,
                                           std::vector<MeshCandidate> candidates, const PeerScoreParams& p,
                                           std::mt19937_64& rng);

}  // namespace tallyrig::p2p
