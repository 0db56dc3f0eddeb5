// Quotas on state-creating messages: exceeded and refilled, shared evenly
// among forwarding peers, bounded per sender, reported once a minute.
#include "gossip/admission.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tallyrig::gossip {
namespace {

using testing::LogCapture;
using Kind = Admission::Kind;

Admission::Settings Small() {
  Admission::Settings s;
  // 60 tokens a minute in all (one a second), 30 per sender; 10 s bursts.
  s.budgets = {Admission::Budget{60, 30, 0}, Admission::Budget{60, 30, 0}, Admission::Budget{6, 6, 0}};
  s.burstSeconds = 10;
  s.maxKeys = 8;
  return s;
}

int AdmitMany(Admission& a, Kind k, const std::string& peer, int n, const std::string& sender = "") {
  int ok = 0;
  for (int i = 0; i < n; i++) ok += a.Admit(k, peer, sender.empty() ? peer + "-s" + std::to_string(i) : sender);
  return ok;
}

TEST(Admission, ExceededThenRefilled) {
  LogCapture logs;
  FakeClock clock;
  Admission a(Small(), clock);
  // A burst of ten seconds' worth: senders not admitted before take its
  // upper half (peerA-s0 to -s5), senders admitted before the rest, then
  // nothing until time passes.
  EXPECT_EQ(AdmitMany(a, Kind::kToken, "peerA", 100), 6);
  EXPECT_EQ(AdmitMany(a, Kind::kToken, "peerA", 5), 4);
  EXPECT_EQ(AdmitMany(a, Kind::kToken, "peerA", 5), 0);
  clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(a.Admit(Kind::kToken, "peerA", "new-sender"), false);
  EXPECT_EQ(AdmitMany(a, Kind::kToken, "peerA", 100), 3);
  // Kinds do not share budgets.
  EXPECT_EQ(AdmitMany(a, Kind::kTransfer, "peerA", 3), 3);
  EXPECT_EQ(a.CountsFor(Kind::kToken).admitted, 13u);
  EXPECT_EQ(a.CountsFor(Kind::kToken).throttled, 198u);
  // One summary line when the minute is over.
  EXPECT_EQ(logs.CountPrefix("[gossip] Throttled"), 0u);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_TRUE(a.Admit(Kind::kToken, "peerA", "x"));
  EXPECT_EQ(logs.Count("[gossip] Throttled 198 messages over quota (tokens: 198, transfers: 0, blocks: 0) from 1 "
                       "peers in the last 1m3s (most from peerA: 198)"),
            1u);
}

// Fifty peers flood; the honest one announcing a token a second still gets
// every one through (its share does not drop below a token a second), and
// all together stay within the budget or the floor times the peers; a
// hundred flooders meet the hard total, which they then share.
TEST(Admission, FloodersShareTheBudgetAndTheHonestPeerKeepsItsShare) {
  FakeClock clock;
  Admission::Settings s = Small();
  // 30 a second, at least 1 a peer, 60 a second in all.
  s.budgets[0] = Admission::Budget{1800, 600, 60, 3600};
  s.maxKeys = 256;
  Admission a(s, clock);
  int honest = 0, flood = 0;
  for (int sec = 0; sec < 120; sec++) {
    for (int p = 0; p < 50; p++) flood += AdmitMany(a, Kind::kToken, "flooder" + std::to_string(p), 20);
    clock.Advance(std::chrono::milliseconds(500));
    honest += a.Admit(Kind::kToken, "honest", "honest-node");
    clock.Advance(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(honest, 120);
  // 51 a second once the first second's bursts are spent.
  EXPECT_LE(flood, 50 * 120 + 1200);
  EXPECT_GE(flood, 50 * 110);
  // The same flood from eight peers: the budget, not the floor, binds.
  Admission b(s, clock);
  flood = 0;
  for (int sec = 0; sec < 120; sec++) {
    for (int p = 0; p < 8; p++) flood += AdmitMany(b, Kind::kToken, "flooder" + std::to_string(p), 50);
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_LE(flood, 30 * 120 + 9 * 300);
  EXPECT_GE(flood, 30 * 100);
  // A hundred flooders: the hard total binds (each gets 0.6 a second).
  Admission c(s, clock);
  flood = 0;
  for (int sec = 0; sec < 120; sec++) {
    for (int p = 0; p < 100; p++) flood += AdmitMany(c, Kind::kToken, "flooder" + std::to_string(p), 5);
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_LE(flood, 60 * 120 + 1000) << flood;  // the rate and the first bursts (a floor of 1 a second: 12,000+)
  EXPECT_GE(flood, 60 * 110) << flood;
}

// An honest peer relays a flood of fresh sender IDs (faster than its share)
// beside its own announcements, a token a second from one sender: every one
// of its own passes, and the relayed flood still gets no more than the share.
TEST(Admission, ARelayOfAFloodKeepsRoomForTheSendersItCarried) {
  FakeClock clock;
  Admission::Settings s = Small();
  s.budgets[0] = Admission::Budget{120, 120, 0, 0};  // 2 a second, 20 in a burst
  Admission a(s, clock);
  int own = 0, flood = 0;
  for (int ms = 0; ms < 60'000; ms += 100) {
    if (ms % 1000 == 0) own += a.Admit(Kind::kToken, "relay", "its-own-node");
    flood += a.Admit(Kind::kToken, "relay", "fresh-" + std::to_string(ms));
    clock.Advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(own, 60);
  EXPECT_LE(flood, 60 + 10);  // the rest of the share, and the upper half of the first burst
  EXPECT_GE(flood, 50);
}

TEST(Admission, OneSenderCannotUseTheWholeBudget) {
  FakeClock clock;
  Admission a(Small(), clock);
  // Through two peers, one sender gets its own budget (half a token a
  // second, 5 in a burst) and no more.
  EXPECT_EQ(AdmitMany(a, Kind::kToken, "peerA", 20, "one-sender") +
                AdmitMany(a, Kind::kToken, "peerB", 20, "one-sender"),
            5);
  EXPECT_TRUE(a.Admit(Kind::kToken, "peerB", "another-sender"));
  // A flood of new sender IDs fills the table, and the peers' shares still
  // bound what gets through: their first bursts and a second's worth a
  // second, over 20 seconds.
  int admitted = 0;
  for (int i = 0; i < 1000; i++) {
    clock.Advance(std::chrono::milliseconds(20));
    admitted += a.Admit(Kind::kTransfer, "peerC" + std::to_string(i % 2), "sender-" + std::to_string(i));
  }
  EXPECT_LE(admitted, 2 * 10 + 20 + 1);
  EXPECT_GE(admitted, 20);
}

TEST(Admission, KindsOfTypes) {
  Kind k;
  EXPECT_TRUE(Admission::KindOf("ANNOUNCE_TOKEN", k));
  EXPECT_EQ(k, Kind::kToken);
  EXPECT_TRUE(Admission::KindOf("TRANSFER_EVENT", k));
  EXPECT_EQ(k, Kind::kTransfer);
  EXPECT_TRUE(Admission::KindOf("BLOCK_ANNOUNCE", k));
  EXPECT_EQ(k, Kind::kBlock);
  for (const char* t : {"PING", "CHAT_MESSAGE", "HELLO", "NEW_TYPE"}) EXPECT_FALSE(Admission::KindOf(t, k)) << t;
}

}  // namespace
}  // namespace tallyrig::gossip
