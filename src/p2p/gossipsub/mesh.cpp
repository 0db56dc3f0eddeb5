#include "p2p/gossipsub/mesh.h"

#include <algorithm>

namespace tallyrig::p2p {

MeshPlan PlanMesh(const std::vector<MeshCandidate>& members, std::vector<MeshCandidate> candidates,
                  const GossipSubParams& p, std::mt19937_64& rng) {
  MeshPlan plan;
  std::vector<MeshCandidate> mesh;
  for (const auto& m : members) {
    if (m.score < 0) plan.prune.push_back(m.id);
    else mesh.push_back(m);
  }
  std::shuffle(candidates.begin(), candidates.end(), rng);
  auto graft = [&](size_t want, bool outboundOnly) {
    for (auto it = candidates.begin(); it != candidates.end() && want > 0;) {
      if (outboundOnly && !it->outbound) {
        ++it;
        continue;
      }
      plan.graft.push_back(it->id);
      mesh.push_back(*it);
      it = candidates.erase(it);
      want--;
    }
  };
  const auto D = static_cast<size_t>(p.D);
  if (mesh.size() < static_cast<size_t>(p.Dlo)) graft(D - mesh.size(), false);

  if (mesh.size() > static_cast<size_t>(p.Dhi)) {
    std::shuffle(mesh.begin(), mesh.end(), rng);
    const auto dscore = std::min(static_cast<size_t>(std::max(p.Dscore, 0)), D);
    std::stable_sort(mesh.begin(), mesh.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    // The best D_score stay; the rest of the D kept are a random draw.
    std::shuffle(mesh.begin() + static_cast<long>(dscore), mesh.end(), rng);
    std::vector<MeshCandidate> keep(mesh.begin(), mesh.begin() + static_cast<long>(D));
    std::vector<MeshCandidate> rest(mesh.begin() + static_cast<long>(D), mesh.end());
    int outCount = static_cast<int>(std::count_if(keep.begin(), keep.end(), [](const auto& c) { return c.outbound; }));
    for (size_t i = 0; i < rest.size() && outCount < p.Dout; i++) {
      if (!rest[i].outbound) continue;
      for (size_t j = keep.size(); j-- > dscore;) {
        if (!keep[j].outbound) {
          std::swap(keep[j], rest[i]);
          outCount++;
          break;
        }
      }
    }
    for (const auto& r : rest) plan.prune.push_back(r.id);
    mesh = std::move(keep);
  }

  if (mesh.size() >= static_cast<size_t>(p.Dlo)) {
    int outCount = static_cast<int>(std::count_if(mesh.begin(), mesh.end(), [](const auto& c) { return c.outbound; }));
    if (outCount < p.Dout) graft(static_cast<size_t>(p.Dout - outCount), true);
  }
  return plan;
}

std::vector<PeerID> PlanOpportunisticGraft(const std::vector<MeshCandidate>& members,
                                           std::vector<MeshCandidate> candidates, const PeerScoreParams& p,
                                           std::mt19937_64& rng) {
  std::vector<PeerID> graft;
  if (members.size() < 2) return graft;
  std::vector<double> scores;
  for (const auto& m : members) scores.push_back(m.score);
  auto mid = scores.begin() + static_cast<long>(scores.size() / 2);
  std::nth_element(scores.begin(), mid, scores.end());
  const double median = *mid;
  if (median >= p.OpportunisticGraftThreshold) return graft;
  std::shuffle(candidates.begin(), candidates.end(), rng);
  for (const auto& c : candidates) {
    if (graft.size() >= static_cast<size_t>(std::max(p.OpportunisticGraftPeers, 0))) break;
    if (c.score > median) graft.push_back(c.id);
  }
  return graft;
}

}  // namespace tallyrig::p2p
