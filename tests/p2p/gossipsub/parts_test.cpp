// The GossipSub router's parts on their own: the message cache's windows,
// the mesh decision of one heartbeat, the topic table's meshes and fanouts,
// and gossip's per-peer limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "p2p/crypto.h"
#include "p2p/gossipsub/cache.h"
#include "p2p/gossipsub/gossip.h"
#include "p2p/gossipsub/mesh.h"
#include "p2p/gossipsub/score.h"
#include "p2p/gossipsub/topics.h"

namespace tallyrig::p2p {
namespace {

PeerID NewPeer() { return PeerID::FromPublicKey(PrivateKey::GenerateEd25519()->GetPublic()); }

TEST(MessageCache, GossipsRecentWindowsAndForgetsOldOnes) {
  MessageCache c(/*historyLength=*/3, /*historyGossip=*/2);
  EXPECT_TRUE(c.Insert("a", "t", Bytes{1}));
  EXPECT_FALSE(c.Insert("a", "t", Bytes{2}));
  EXPECT_TRUE(c.Insert("x", "other", Bytes{3}));
  c.Shift();
  c.Insert("b", "t", Bytes{4});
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
  EXPECT_EQ(c.GetForPeer("gone", q, 3), nullptr);
}

TEST(PlanMesh, KeepsBoundsOutboundQuotaAndBestScores) {
  GossipSubParams params;  // D 6, Dlo 5, Dhi 12, Dscore 4, Dout 2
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
    std::function<void(const MeshPlan&)> more;
  };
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
      {"negative score pruned",
       join(peers(6, false, 0), bad),
       {},
       0,
       1,
       [&](const MeshPlan& p) { EXPECT_TRUE(in(p.prune, bad[0].id)); }},
      {"above D_high: best scores and outbound peers kept",
       join(join(best4, out2), peers(9, false, 0)),
       {},
       0,
       9,
       [&](const MeshPlan& p) {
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

TEST(PeerScore, PenaltiesCrossTheThresholdsAndDecay) {
  PeerScoreParams params;
  using Clock = PeerScore::Clock;
  const auto t0 = Clock::now();
  std::mt19937_64 rng(1);
  struct Case {
    const char* name;
    std::function<void(PeerScore&, const PeerID&)> act;
    double min, max;  // expected score range
  };
  const std::vector<Case> cases = {
      {"fresh peer", [](PeerScore&, const PeerID&) {}, 0, 0},
      {"first deliveries, capped",
       [](PeerScore& s, const PeerID& p) {
         for (int i = 0; i < 50; i++) s.FirstDelivery(p);
       },
       20, 20},
      {"ten invalid: bad, not yet graylisted",
       [](PeerScore& s, const PeerID& p) {
         for (int i = 0; i < 10; i++) s.InvalidMessage(p);
       },
       -14001, -13999},
      {"eleven invalid: graylisted",
       [](PeerScore& s, const PeerID& p) {
         for (int i = 0; i < 11; i++) s.InvalidMessage(p);
       },
       -1e9, params.GraylistThreshold},
      {"six penalties are free", [](PeerScore& s, const PeerID& p) { s.BehaviourPenalty(p, 6); }, 0, 0},
      {"eight penalties", [](PeerScore& s, const PeerID& p) { s.BehaviourPenalty(p, 8); }, -63.7, -63.5},
      {"broken promises count as penalties",
       [&](PeerScore& s, const PeerID& p) {
         for (int i = 0; i < 8; i++) s.Promise(p, {"id" + std::to_string(i)}, t0, rng);
         s.Refresh(t0 + params.IWantFollowup + std::chrono::milliseconds(1));
       },
       -63.6, -50},  // 8 broken, then one decay step
      {"kept promises cost nothing",
       [&](PeerScore& s, const PeerID& p) {
         for (int i = 0; i < 8; i++) s.Promise(p, {"id" + std::to_string(i)}, t0, rng);
         for (int i = 0; i < 8; i++) s.Delivered("id" + std::to_string(i));
         s.Refresh(t0 + params.IWantFollowup * 2);
       },
       0, 0},
      {"invalid messages decay to nothing in ten minutes",
       [&](PeerScore& s, const PeerID& p) {
         for (int i = 0; i < 11; i++) s.InvalidMessage(p);
         for (int i = 0; i < 600; i++) s.Refresh(t0);
       },
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScore s(params);
    PeerID p = NewPeer();
    s.AddPeer(p, "10.0.0.1");
    c.act(s, p);
    EXPECT_GE(s.Score(p), c.min);
    EXPECT_LE(s.Score(p), c.max);
  }
}

TEST(PeerScore, ColocationAndRetainedRecords) {
  PeerScoreParams params;
  params.IPColocationThreshold = 2;
  PeerScore s(params);
  std::vector<PeerID> lan, local;
  for (int i = 0; i < 4; i++) {
    lan.push_back(NewPeer());
    s.AddPeer(lan.back(), "10.0.0.7");
    local.push_back(NewPeer());
    s.AddPeer(local.back(), "127.0.0.1");
  }
  EXPECT_DOUBLE_EQ(s.Score(lan[0]), params.IPColocationWeight * 4);  // two beyond the threshold
  EXPECT_EQ(s.Score(local[0]), 0);                                   // loopback exempt
  s.RemovePeer(lan[3], PeerScore::Clock::now());
  s.RemovePeer(lan[2], PeerScore::Clock::now());
  EXPECT_EQ(s.Score(lan[0]), 0);

  // A bad record survives a reconnection, a good one does not.
  PeerID bad = NewPeer(), good = NewPeer();
  const auto now = PeerScore::Clock::now();
  for (auto& p : {bad, good}) s.AddPeer(p, "10.0.0.9");
  for (int i = 0; i < 11; i++) s.InvalidMessage(bad);
  for (int i = 0; i < 5; i++) s.FirstDelivery(good);
  for (auto& p : {bad, good}) s.RemovePeer(p, now);
  for (auto& p : {bad, good}) s.AddPeer(p, "10.0.0.9");
  EXPECT_LT(s.Score(bad), params.GraylistThreshold);
  EXPECT_EQ(s.Score(good), 0);
  // ... until the retention time has passed.
  s.RemovePeer(bad, now);
  s.Refresh(now + params.RetainScore + std::chrono::seconds(1));
  s.AddPeer(bad, "10.0.0.9");
  EXPECT_EQ(s.Score(bad), 0);
}

TEST(PlanMesh, OpportunisticGraftOnlyWhenTheMedianIsPoor) {
  PeerScoreParams params;  // threshold 2, two peers
  std::mt19937_64 rng(3);
  auto with = [](std::vector<double> scores) {
    std::vector<MeshCandidate> v;
    for (double s : scores) v.push_back({NewPeer(), false, s});
    return v;
  };
  auto cands = with({0, 5, 10, 20});
  EXPECT_EQ(PlanOpportunisticGraft(with({0, 0, 1, 0, 3}), cands, params, rng).size(), 2u);
  auto picked = PlanOpportunisticGraft(with({0, 0, 0}), with({0, 0, 7}), params, rng);
  EXPECT_EQ(picked.size(), 1u);  // only one scores above the median
  EXPECT_TRUE(PlanOpportunisticGraft(with({5, 5, 6}), cands, params, rng).empty());
  EXPECT_TRUE(PlanOpportunisticGraft(with({0}), cands, params, rng).empty());
}

TEST(TopicMeshes, MeshAndFanoutHoldOnlyPeersOfTheTopic) {
  using Clock = TopicMeshes::Clock;
  TopicMeshes t;
  PeerID a = NewPeer(), b = NewPeer(), c = NewPeer();
  for (const auto& p : {a, b, c}) t.Subscribed("t", p);
  t.Subscribed("u", a);
  const auto t0 = Clock::now();
  auto& f = t.Published("t", t0);
  f.insert({a, b, c});
  // Joining takes at most d of the fanout's peers into the mesh; the fanout goes.
  ASSERT_EQ(t.Join("t", 2).size(), 2u);
  EXPECT_EQ(t.Fanout("t"), nullptr);

  // Leaving a topic, or going, takes a peer out of mesh and fanout.
  t.Published("u", t0).insert(a);
  t.Unsubscribed("t", a);
  t.Unsubscribed("t", b);
  t.Subscribed("t", b);
  t.Apply("t", MeshPlan{{b}, {}});
  EXPECT_FALSE(t.Mesh("t")->count(a));
  t.RemovePeer(a, {"u"});
  EXPECT_TRUE(t.Fanout("u")->empty());
  EXPECT_EQ(t.Peers("u"), nullptr);
  EXPECT_EQ(t.Evict(b), std::vector<std::string>{"t"});

  // A fanout lasts while it is published to and then goes.
  EXPECT_EQ(t.ExpireFanouts(t0 + std::chrono::seconds(59), std::chrono::seconds(60)), std::vector<std::string>{"u"});
  EXPECT_TRUE(t.ExpireFanouts(t0 + std::chrono::seconds(61), std::chrono::seconds(60)).empty());
  EXPECT_EQ(t.Fanout("u"), nullptr);
}

TEST(GossipExchange, IHaveLimitsPerHeartbeatAndIDontWantExpiry) {
  GossipSubParams params;
  params.MaxIHaveMessages = 2;
  params.MaxIHaveLength = 5;
  params.MaxIDontWant = 3;
  GossipExchange g(params);
  SeenIDs seen(std::chrono::seconds(60), 100);
  seen.Mark("old", SeenIDs::Clock::now());
  std::mt19937_64 rng(5);
  auto joined = [](const std::string& topic) { return topic == "t"; };
  auto ihave = [](const std::string& topic, std::vector<std::string> ids) {
    ControlIHavePB ih{topic, {}};
    for (auto& id : ids) ih.ids.emplace_back(id.begin(), id.end());
    return std::vector<ControlIHavePB>{ih};
  };
  PeerID p = NewPeer(), q = NewPeer();
  // Seen IDs, repeats and topics we are not in are not asked for.
  EXPECT_EQ(g.Wanted(p, ihave("t", {"a", "old", "a", "b"}), joined, seen, rng).size(), 2u);
  EXPECT_TRUE(g.Wanted(q, ihave("other", {"a"}), joined, seen, rng).empty());
  // The second IHAVE may ask for the rest of the five; a third gets nothing.
  EXPECT_EQ(g.Wanted(p, ihave("t", {"c", "d", "e", "f", "g"}), joined, seen, rng).size(), 3u);
  EXPECT_TRUE(g.Wanted(p, ihave("t", {"h"}), joined, seen, rng).empty());
  g.Tick();
  EXPECT_EQ(g.Wanted(p, ihave("t", {"h"}), joined, seen, rng).size(), 1u);

  auto ids = [](std::vector<std::string> v) {
    std::vector<Bytes> out;
    for (auto& s : v) out.emplace_back(s.begin(), s.end());
    return std::vector<std::vector<Bytes>>{out};
  };
  g.DontWant(p, ids({"x", "y", "z", "beyond the cap"}));
  EXPECT_TRUE(g.Unwanted(p, "x"));
  EXPECT_FALSE(g.Unwanted(p, "beyond the cap"));
  EXPECT_FALSE(g.Unwanted(q, "x"));
  g.Tick();
  g.Tick();
  EXPECT_TRUE(g.Unwanted(p, "z"));
  g.Tick();
  EXPECT_FALSE(g.Unwanted(p, "z"));
  EXPECT_EQ(g.Tracked(), 0u);  // nothing kept for peers with nothing pending
}

}  // namespace
}  // namespace tallyrig::p2p
