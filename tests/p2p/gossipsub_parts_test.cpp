// The GossipSub router's parts on their own: the message cache's windows
// and the mesh decision of one heartbeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "p2p/crypto.h"
#include "p2p/gossipsub_cache.h"
#include "p2p/gossipsub_mesh.h"

namespace tallyrig::p2p {
namespace {

// Each call makes a new key, so no two peers share an ID and the order of IDs changes from run to
// run; expectations must not depend on it.
PeerID NewPeer() { return PeerID::FromPublicKey(PrivateKey::GenerateEd25519()->GetPublic()); }

TEST(MessageCache, GossipsRecentWindowsAndForgetsOldOnes) {
  // Each Shift moves an ID one window back. "a" goes in before the first shift, so it is announced
  // from windows 0 and 1, only held in window 2, and dropped by the third shift.
  MessageCache c(/*historyLength=*/3, /*historyGossip=*/2);
  EXPECT_TRUE(c.Insert("a", "t", Bytes{1}));
  // The ID alone decides what a duplicate is: the second insert is refused although its payload
  // differs.
  EXPECT_FALSE(c.Insert("a", "t", Bytes{2}));
  EXPECT_TRUE(c.Insert("x", "other", Bytes{3}));
  c.Shift();
  c.Insert("b", "t", Bytes{4});
  // IDs come newest window first, and "x" is left out because it belongs to another topic.
  EXPECT_EQ(c.GossipIDs("t"), (std::vector<std::string>{"b", "a"}));
  c.Shift();
  // "a" is still cached (IWANT answered) but no longer announced.
  EXPECT_EQ(c.GossipIDs("t"), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(c.Contains("a"));
  c.Shift();
  EXPECT_FALSE(c.Contains("a"));
  EXPECT_TRUE(c.Contains("b"));

  // One peer gets a message at most maxTransmissions times.
  PeerID p = NewPeer(), q = NewPeer();
  for (int i = 0; i < 3; i++) ASSERT_NE(c.GetForPeer("b", p, 3), nullptr);
  EXPECT_EQ(c.GetForPeer("b", p, 3), nullptr);
  EXPECT_NE(c.GetForPeer("b", q, 3), nullptr);
  // An uncached message gives null too, so null alone does not tell a spent allowance from a
  // missing message.
  EXPECT_EQ(c.GetForPeer("gone", q, 3), nullptr);
}

TEST(PlanMesh, KeepsBoundsOutboundQuotaAndBestScores) {
  GossipSubParams params;  // D 6, Dlo 5, Dhi 12, Dscore 4, Dout 2
  // The seed is fixed but the peer IDs are not, so the cases check counts and group membership,
  // not which peer was picked.
  std::mt19937_64 rng(7);
  auto peers = [](int n, bool outbound, double score) {
    std::vector<MeshCandidate> v;
    for (int i = 0; i < n; i++) v.push_back({NewPeer(), outbound, score});
    return v;
  };
  auto join = [](std::vector<MeshCandidate> a, const std::vector<MeshCandidate>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto in = [](const std::vector<PeerID>& v, const PeerID& id) { return std::find(v.begin(), v.end(), id) != v.end(); };
  auto inbound3 = peers(3, false, 0);
  auto best4 = peers(4, false, 10);
  auto out2 = peers(2, true, 0);
  auto bad = peers(1, false, -1);
  auto outCands = peers(3, true, 0);
  struct Case {
    const char* name;
    std::vector<MeshCandidate> members, candidates;
    size_t grafts, prunes;
    // Optional extra check; nullptr where the counts say enough.
    std::function<void(const MeshPlan&)> more;
  };
  // The counts follow from the parameters: 3 members are below 5, so 6 - 3 = 3 grafts; 13 are
  // above 12, so 13 - 6 = 7 prunes; 6 inbound members are within bounds but lack the 2 outbound
  // ones, so 2 grafts.
  const std::vector<Case> cases = {
      {"below D_low: up to D", inbound3, peers(10, false, 0), 3, 0, nullptr},
      {"below D_low, few candidates", inbound3, peers(1, false, 0), 1, 0, nullptr},
      {"above D_high: back to D", peers(13, false, 0), {}, 0, 7, nullptr},
      {"within bounds: outbound quota filled from outbound peers", peers(6, false, 0),
       join(outCands, peers(3, false, 0)), 2, 0,
       [&](const MeshPlan& p) {
         for (const auto& g : p.graft)
           EXPECT_TRUE(std::any_of(outCands.begin(), outCands.end(), [&](const auto& o) { return o.id == g; }));
       }},
      {"negative score pruned", join(peers(6, false, 0), bad), {}, 0, 1,
       [&](const MeshPlan& p) { EXPECT_TRUE(in(p.prune, bad[0].id)); }},
      {"above D_high: best scores and outbound peers kept", join(join(best4, out2), peers(9, false, 0)), {}, 0, 9,
       [&](const MeshPlan& p) {
         // Of 4 + 2 + 9 = 15 members, 9 go and 6 stay. Dscore keeps the 4 best and Dout the 2
         // outbound ones, which fills the mesh, so chance has no seat left to give.
         for (const auto& b : best4) EXPECT_FALSE(in(p.prune, b.id));
         for (const auto& o : out2) EXPECT_FALSE(in(p.prune, o.id));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshPlan plan = PlanMesh(c.members, c.candidates, params, rng);
    EXPECT_EQ(plan.graft.size(), c.grafts);
    EXPECT_EQ(plan.prune.size(), c.prunes);
    for (const auto& g : plan.graft)
      EXPECT_TRUE(std::any_of(c.candidates.begin(), c.candidates.end(), [&](const auto& x) { return x.id == g; }));
    if (c.more) c.more(plan);
  }
}

}  // namespace
}  // namespace tallyrig::p2p
