#include "gossip/block_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chain/pow.h"
#include "db/statement.h"
#include "gossip/handler.h"
#include "gossip/local_pubsub.h"
#include "mining/search/mine.h"
#include "mining/service.h"
#include "test_support.h"

namespace tallyrig::gossip {
namespace {

using testing::LogCapture;
using testing::TempDatabase;

int64_t TotalBlocks(const chain::DifficultyAdjuster& a) { return *a.Stats().at("total_network_blocks").AsInt(); }

// A block of difficulty `bits`, mined for real.
chain::IndexerBlock Mine(int64_t bits, const std::string& prev = chain::kZeroHash) {
  chain::IndexerBlock b;
  b.Items = {chain::WorkItem{"token:t1", "validation", {}, 1}, chain::WorkItem{"heartbeat:1", "heartbeat", {}, 2}};
  b.Header.Version = 1;
  b.Header.PrevHash = prev;
  b.Header.MerkleRoot = chain::CalculateMerkleRoot(b.Items);
  b.Header.Bits = bits;
  b.Header.MinerAddress = "1MinerAddressxxxxxxxxxxxxxxxxxxxx";
  auto sol = mining::MineBlock(b.Header, 1'000'000);
  EXPECT_TRUE(sol.has_value());
  b.Header = sol->Header;
  b.Hash = sol->Hash;
  return b;
}

// An announcement of difficulty `bits` with a header time of the caller's
// choice, searched from nonce `from` on.
BlockAnnouncePayload Forge(int64_t bits, int64_t timestamp, int64_t from) {
  chain::BlockHeader h{
      1, chain::kZeroHash, std::string(64, 'e'), timestamp, bits, from, "1MinerAddressxxxxxxxxxxxxxxxxxxxx"};
  std::string hash = chain::CalculateBlockHash(h);
  while (!chain::CheckDifficulty(hash, bits)) {
    h.Nonce++;
    hash = chain::CalculateBlockHash(h);
  }
  chain::IndexerBlock b;
  b.Header = h;
  b.Hash = hash;
  return MakeBlockAnnouncePayload(b, 1, "00ff");
}

// What one daemon wires around its gossip node when mining is enabled.
struct Peer {
  // The members are built in the order they are declared: the store needs the open database and
  // the handler needs the store. Moving a declaration would hand out a reference to something not
  // yet built.
  Peer(LocalHub& hub, const std::string& nodeID)
      : id(nodeID),
        store(tdb.db),
        handler(nodeID, store),
        adjuster(1, 144, std::chrono::minutes(10)),
        node(nodeID, 4020, 50, false, hub.NewNetwork("peer-" + nodeID)) {
    // Set before Start, so a message that arrives as soon as the node runs already has a receiver.
    node.SetHandler([this](const GossipMessage& m) { handler.HandleMessage(m); });
    EXPECT_TRUE(node.Start().ok());
    // The verdict uses this peer's own adjuster and database, so two peers receiving the same
    // block judge, count and store it independently.
    handler.SetBlockObserver([this](const std::string& sender, const BlockAnnouncePayload& p) {
      AcceptPeerBlock(adjuster, tdb.db, sender, p);
    });
    // Keeps just the work id and drops the type and data. The call may come from another thread
    // than the test's, hence the lock and the wake-up for WaitWork.
    handler.SetWorkSubmitter([this](const std::string& wid, const std::string&, const ValueMap&) {
      std::lock_guard<std::mutex> l(mu);
      work.push_back(wid);
      cv.notify_all();
    });
  }
  // Waits (bounded) for n work items.
  std::vector<std::string> WaitWork(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    // On a timeout this returns whatever has arrived, so a missing item shows up as a failed
    // comparison in the test and not as a hang.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return work.size() >= n; });
    return work;
  }
  std::vector<std::string> Work() {
    std::lock_guard<std::mutex> l(mu);
    return work;
  }

  std::string id;
  TempDatabase tdb;
  DatabaseRecordStore store;
  Handler handler;
  chain::DifficultyAdjuster adjuster;
  Node node;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> work;
};

class BlockExchange : public ::testing::Test {
 protected:
  BlockExchange() : hub(LocalHub::Create()) {
    for (int i = 0; i < 3; i++)
      peers.push_back(std::make_unique<Peer>(*hub, "node-" + std::to_string(i) + "-0123456789abcdef"));
  }
  LogCapture logs;
  std::shared_ptr<LocalHub> hub;
  std::vector<std::unique_ptr<Peer>> peers;
};

TEST_F(BlockExchange, AnnouncedTokenBecomesStoredTokenAndWorkElsewhere) {
  AnnounceTokenPayload t;
  t.TokenID = "tok-net";
  t.CurrentSupply = 7;
  ASSERT_TRUE(peers[0]->node.Publish(NewMessage(msgtype::kAnnounceToken, peers[0]->id, t, 60)).ok());
  ASSERT_TRUE(logs.WaitFor("[gossip] Token discovered: tok-net (supply: 7)", 2));
  for (int i : {1, 2}) {
    auto tokens = peers[i]->tdb.db.GetAllTokens();
    ASSERT_TRUE(tokens.ok());
    ASSERT_EQ(tokens->size(), 1u);
    EXPECT_EQ((*tokens)[0].TokenID, "tok-net");
  }
  // Work may be submitted after the log line waited for above, hence the bounded wait. The work id
  // is the token id with "token:" in front.
  EXPECT_EQ(peers[1]->WaitWork(1), std::vector<std::string>{"token:tok-net"});
  EXPECT_EQ(peers[2]->WaitWork(1), std::vector<std::string>{"token:tok-net"});
  // The publisher does not act on its own announcement: it gets neither work nor a token row from
  // it.
  EXPECT_TRUE(peers[0]->Work().empty());
  EXPECT_EQ(peers[0]->tdb.db.GetAllTokens()->size(), 0u);
}

TEST_F(BlockExchange, MinedBlockIsAcceptedRecordedAndStoredByTheOthers) {
  chain::IndexerBlock b = Mine(2);
  AnnounceBlock(&peers[0]->node, peers[0]->id, peers[0]->adjuster, b, 1);
  EXPECT_EQ(logs.Count("[daemon] Block announced to network: " + b.Hash.substr(0, 16) + " (height 1)"), 1u);
  const std::string accepted = "[daemon] Accepted peer block: " + b.Hash.substr(0, 16) +
                               " from node-0-012345678 (difficulty 2)";
  ASSERT_TRUE(logs.WaitFor(accepted, 2));
  EXPECT_EQ(logs.Count("[gossip] Block from node-0-012345678: " + b.Hash.substr(0, 16) +
                       " (height 1, difficulty 2, 2 items)"),
            2u);
  for (int i : {1, 2}) {
    // The row is written after the acceptance line: wait for it.
    auto stored = peers[i]->tdb.db.GetPoIBlockByHash(b.Hash);
    for (int n = 0; !stored.ok() && n < 200; n++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stored = peers[i]->tdb.db.GetPoIBlockByHash(b.Hash);
    }
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_FALSE(stored->IsOwn);
    EXPECT_EQ(stored->SourcePeer, peers[0]->id);
    EXPECT_EQ(stored->TargetHex, peers[0]->adjuster.TargetHex());
    EXPECT_EQ(stored->Timestamp, b.Header.Timestamp);
    EXPECT_EQ(stored->Nonce, b.Header.Nonce);
    EXPECT_EQ(stored->ItemCount, 2);
    EXPECT_EQ(stored->Height, 1);
    EXPECT_FALSE(stored->ItemsJSON.has_value());
    EXPECT_FALSE(stored->MintTxid.has_value());
    EXPECT_EQ(TotalBlocks(peers[i]->adjuster), 1);
  }
  EXPECT_EQ(TotalBlocks(peers[0]->adjuster), 0);
  EXPECT_FALSE(peers[0]->tdb.db.GetPoIBlockByHash(b.Hash).ok());

  // A tampered copy travels the same way and is turned away.
  BlockAnnouncePayload p = MakeBlockAnnouncePayload(b, 1, "00ff");
  p.Nonce++;
  ASSERT_TRUE(peers[2]->node.Publish(NewBlockAnnounce(peers[2]->id, p)).ok());
  ASSERT_TRUE(logs.WaitFor("[daemon] REJECTED block from node-2-012345678: hash mismatch (got " +
                               chain::CalculateBlockHash(chain::BlockHeader{1, chain::kZeroHash, b.Header.MerkleRoot,
                                                                            b.Header.Timestamp, 2, b.Header.Nonce + 1,
                                                                            b.Header.MinerAddress})
                                   .substr(0, 16) +
                               ", claimed " + b.Hash.substr(0, 16) + ")",
                           2));
  EXPECT_EQ(TotalBlocks(peers[1]->adjuster), 1);
}

// Blocks from a full-speed miner (three search threads) travel like any
// other: every peer recomputes and accepts them, in the order mined.
TEST_F(BlockExchange, FullSpeedBlocksAreAcceptedByThePeers) {
  auto adj = std::make_shared<chain::DifficultyAdjuster>(2, 144, std::chrono::minutes(10));
  mining::ProofOfIndexingService s("1MinerAddressxxxxxxxxxxxxxxxxxxxx", 2, Nanos::zero(), 1, 1);
  s.SetSearchThreads(3);
  s.SetDifficultyAdjuster(adj);
  std::mutex mu;
  std::vector<chain::IndexerBlock> mined;
  s.SetBlockAnnouncer([&](const chain::IndexerBlock& b, int64_t height) {
    AnnounceBlock(&peers[0]->node, peers[0]->id, *adj, b, height);
    std::lock_guard<std::mutex> l(mu);
    mined.push_back(b);
  });
  s.Start();
  for (const char* id : {"token:a", "token:b", "token:c"}) s.SubmitWork(id, "validation", {});
  ASSERT_TRUE(logs.WaitFor("[mining] Miner stopped (waiting for more work)", 1, std::chrono::seconds(60)));
  s.Stop();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(mined.size(), 3u);
  for (size_t i = 0; i < mined.size(); ++i) {
    const chain::IndexerBlock& b = mined[i];
    EXPECT_EQ(b.Header.PrevHash, i == 0 ? chain::kZeroHash : mined[i - 1].Hash);
    EXPECT_TRUE(logs.WaitFor("[daemon] Accepted peer block: " + b.Hash.substr(0, 16) +
                                 " from node-0-012345678 (difficulty 2)",
                             2));
    for (int p : {1, 2}) {
      auto stored = peers[p]->tdb.db.GetPoIBlockByHash(b.Hash);
      for (int n = 0; !stored.ok() && n < 200; n++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stored = peers[p]->tdb.db.GetPoIBlockByHash(b.Hash);
      }
      ASSERT_TRUE(stored.ok()) << stored.error().message();
      EXPECT_EQ(stored->Nonce, b.Header.Nonce);
    }
  }
  for (int p : {1, 2}) EXPECT_EQ(TotalBlocks(peers[p]->adjuster), 3);
  EXPECT_EQ(logs.CountPrefix("[daemon] REJECTED"), 0u);
}

TEST(AcceptPeerBlock, Verdicts) {
  LogCapture logs;
  TempDatabase tdb;
  chain::DifficultyAdjuster adj(3, 144, std::chrono::minutes(10));
  chain::IndexerBlock b = Mine(2);
  const std::string sender = "sender-node-id-0123456789";
  const BlockAnnouncePayload good = MakeBlockAnnouncePayload(b, 4, "00ffff");
  int zeros = static_cast<int>(b.Hash.find_first_not_of('0'));

  struct Case {
    const char* name;
    void (*edit)(BlockAnnouncePayload&);
    bool accepted;
  };
  const Case cases[] = {
      {"changed nonce", [](BlockAnnouncePayload& p) { p.Nonce++; }, false},
      {"changed miner", [](BlockAnnouncePayload& p) { p.MinerAddress += "x"; }, false},
      {"changed version", [](BlockAnnouncePayload& p) { p.Version = 2; }, false},
      {"upper-case claim",
       [](BlockAnnouncePayload& p) {
         for (auto& c : p.Hash) c = static_cast<char>(std::toupper(c));
       },
       false},
      {"claimed target ignored", [](BlockAnnouncePayload& p) { p.TargetHex = "zz"; }, true},
  };
  for (const auto& c : cases) {
    BlockAnnouncePayload p = good;
    c.edit(p);
    int64_t before = TotalBlocks(adj);
    AcceptPeerBlock(adj, tdb.db, sender, p);
    EXPECT_EQ(TotalBlocks(adj), before + (c.accepted ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(logs.CountPrefix("[daemon] REJECTED block from sender-node-id-0: hash mismatch (got "), 4u);

  // Short claimed hash is shown whole.
  BlockAnnouncePayload shortClaim = good;
  shortClaim.Hash = "abc";
  AcceptPeerBlock(adj, tdb.db, "s1", shortClaim);
  EXPECT_EQ(logs.Count("[daemon] REJECTED block from s1: hash mismatch (got " + b.Hash.substr(0, 16) +
                       ", claimed abc)"),
            1u);

  // A correct hash with fewer leading zeros than claimed: rejected, nothing
  // recorded or stored.
  chain::BlockHeader greedyHeader = b.Header;
  greedyHeader.Bits = 20;
  BlockAnnouncePayload greedy = good;
  greedy.Bits = 20;
  greedy.Hash = chain::CalculateBlockHash(greedyHeader);
  ASSERT_FALSE(chain::CheckDifficulty(greedy.Hash, 20));
  int64_t before = TotalBlocks(adj);
  AcceptPeerBlock(adj, tdb.db, sender, greedy);
  EXPECT_EQ(logs.Count("[daemon] REJECTED block from sender-node-id-0: difficulty not met (bits=20)"), 1u);
  EXPECT_EQ(TotalBlocks(adj), before);
  EXPECT_FALSE(tdb.db.GetPoIBlockByHash(greedy.Hash).ok());

  // The same block in two envelopes (here from two senders): stored once,
  // counted once; the first stored copy wins. The block accepted in the
  // table above is not counted again either.
  before = TotalBlocks(adj);
  // A second later than the block accepted above: block times must rise
  // past the median of the recorded ones.
  BlockAnnouncePayload twice = Forge(2, UnixMillis(SystemClock().Now()) + 1000, 0);
  AcceptPeerBlock(adj, tdb.db, sender, twice);
  twice.TargetHex = "second";
  AcceptPeerBlock(adj, tdb.db, "another", twice);
  AcceptPeerBlock(adj, tdb.db, "third", good);
  EXPECT_EQ(TotalBlocks(adj), before + 1);
  auto stored = tdb.db.GetPoIBlockByHash(twice.Hash);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->SourcePeer, sender);
  EXPECT_EQ(stored->TargetHex, "00ff");
  EXPECT_EQ(logs.CountPrefix("[daemon] Accepted peer block: " + twice.Hash.substr(0, 16)), 1u);
  EXPECT_GE(zeros, 2);

  // A closed database: the failure is logged and nothing is counted.
  tdb.db.Close();
  before = TotalBlocks(adj);
  BlockAnnouncePayload p = Forge(2, UnixMillis(SystemClock().Now()) + 2000, 1);
  AcceptPeerBlock(adj, tdb.db, sender, p);
  EXPECT_EQ(TotalBlocks(adj), before);
  EXPECT_EQ(logs.CountPrefix("[daemon] Failed to store peer block " + p.Hash.substr(0, 16) + ": "), 1u);
}

// The two steering attacks through the receive path: right after a
// retarget, a peer announces a block stamped 1 and then, at once, a
// period's worth of blocks with one time ten minutes ahead, while honest
// blocks come every five minutes. The target ends where the honest blocks
// alone put it.
TEST(AcceptPeerBlock, SteeringTimesLeaveTheTargetToHonestBlocks) {
  LogCapture logs;
  auto run = [](bool attacked) {
    TempDatabase tdb;
    FakeClock clock(FromUnixMillis(1'800'000'000'000));
    chain::DifficultyAdjuster adj(3, 144, std::chrono::minutes(10));
    int64_t nonce = 0;
    auto announce = [&](int64_t timestamp) {
      BlockAnnouncePayload p = Forge(chain::DifficultyFloor(adj), timestamp, nonce);
      nonce = p.Nonce + 1;
      AcceptPeerBlock(adj, tdb.db, "sender-node-id-0123456789", p, clock);
    };
    int64_t attackers = 0;
    for (int i = 0; i < 300; i++) {
      clock.Advance(std::chrono::minutes(5));
      announce(UnixMillis(clock.Now()));
      if (attacked && i == 144) {
        const int64_t before = TotalBlocks(adj);
        announce(1);
        const int64_t fixed = UnixMillis(clock.Now()) + 10 * 60'000;
        for (int k = 0; k < 144; k++) announce(fixed);
        attackers = TotalBlocks(adj) - before;
      }
    }
    return std::pair{adj.GetTarget(), attackers};
  };
  const chain::Target honest = run(false).first;
  const auto [attacked, entered] = run(true);
  // Only the few fixed-time blocks that came before the median reached
  // them entered; the one stamped 1 did not.
  EXPECT_LE(entered, 6);
  EXPECT_LE(attacked * 100, honest * 102);
  EXPECT_GE(attacked * 100, honest * 98);
}

TEST(AcceptPeerBlock, RefusesCheapOrImplausibleBlocks) {
  LogCapture logs;
  TempDatabase tdb;
  FakeClock clock(FromUnixMillis(1'800'000'000'000));
  const int64_t now = UnixMillis(clock.Now());
  const int64_t hour = 3'600'000;
  chain::DifficultyAdjuster adj(3, 144, std::chrono::minutes(10));
  ASSERT_EQ(chain::DifficultyFloor(adj), 2);

  struct Case {
    int64_t bits, timestamp, height;
    Verdict verdict;
    const char* rejection;  // null: accepted
  };
  const Case cases[] = {
      {0, now, 1, Verdict::kReject, "difficulty below floor (bits=0, floor=2)"},
      {-5, now, 1, Verdict::kReject, "difficulty below floor (bits=-5, floor=2)"},
      {1, now, 1, Verdict::kReject, "difficulty below floor (bits=1, floor=2)"},
      {2, now + 3 * hour, 1, Verdict::kIgnore, "timestamp out of range (timestamp=1800010800000)"},
      {2, 0, 1, Verdict::kIgnore, "timestamp out of range (timestamp=0)"},
      {2, -1, 1, Verdict::kIgnore, "timestamp out of range (timestamp=-1)"},
      {2, INT64_MAX, 1, Verdict::kIgnore, "timestamp out of range (timestamp=9223372036854775807)"},
      {2, now, 0, Verdict::kReject, "height out of range (height=0)"},
      {2, now, -7, Verdict::kReject, "height out of range (height=-7)"},
      {2, now, (int64_t{1} << 53) + 1, Verdict::kIgnore, "height out of range (height=9007199254740993)"},
      {2, now + 2 * hour, int64_t{1} << 53, Verdict::kIgnore, "height too far ahead (height=9007199254740992, own=0)"},
      {3, 1, 1, Verdict::kIgnore, "timestamp too old (timestamp=1)"},
      {3, now - 2 * hour - 1, 1, Verdict::kIgnore, "timestamp too old (timestamp=1799992799999)"},
      // Heights are each miner's own count: a million ahead of ours is
      // still an honest peer's.
      {2, now, 1'000'000, Verdict::kAccept, nullptr},
      {2, now + 1, 1'000'001, Verdict::kIgnore, "height too far ahead (height=1000001, own=0)"},
      // The window is not yet full: a block of the same moment (a race)
      // still enters...
      {2, now, 2, Verdict::kAccept, nullptr},
      // ...and once it is, the accepted blocks' time is the median.
      {2, now, 5, Verdict::kIgnore,
       "timestamp not after median of recent blocks (timestamp=1800000000000, median=1800000000000)"},
      {2, now + 2 * hour, 6, Verdict::kAccept, nullptr},
  };
  int64_t nonce = 0;
  for (const auto& c : cases) {
    if (c.height == 5)
      while (TotalBlocks(adj) < static_cast<int64_t>(chain::kMedianTimeSpan)) adj.RecordBlock(FromUnixMillis(now));
    BlockAnnouncePayload p = Forge(c.bits, c.timestamp, nonce);
    nonce = p.Nonce + 1;
    p.Height = c.height;
    const int64_t before = TotalBlocks(adj);
    EXPECT_EQ(CheckPeerBlock(adj, "sender-node-id-0123456789", p, 0, clock.Now()), c.verdict)
        << (c.rejection ? c.rejection : "accepted");
    AcceptPeerBlock(adj, tdb.db, "sender-node-id-0123456789", p, clock);
    const bool stored = tdb.db.GetPoIBlockByHash(p.Hash).ok();
    if (c.rejection) {
      // Logged by the check and again by the acceptance.
      EXPECT_EQ(logs.Count(std::string("[daemon] REJECTED block from sender-node-id-0: ") + c.rejection), 2u)
          << c.rejection;
      EXPECT_EQ(TotalBlocks(adj), before) << c.rejection;
      EXPECT_FALSE(stored) << c.rejection;
    } else {
      EXPECT_EQ(TotalBlocks(adj), before + 1) << c.timestamp;
      EXPECT_TRUE(stored) << c.timestamp;
    }
  }

  // The floor follows the adjuster but never drops below 1.
  for (auto [initial, floor] : {std::pair{1, 1}, {2, 1}, {5, 4}, {16, 15}}) {
    chain::DifficultyAdjuster a(initial, 144, std::chrono::minutes(10));
    EXPECT_EQ(chain::DifficultyFloor(a), floor) << initial;
  }
}

// Blocks of difficulty 0 cost one hash each. However many arrive, the
// target does not move: they are refused before they are counted.
TEST(AcceptPeerBlock, FreeBlocksCannotRaiseTheDifficulty) {
  LogCapture logs;
  TempDatabase tdb;
  chain::DifficultyAdjuster adj(3, 4, std::chrono::minutes(10));
  const std::string target = adj.TargetHex();
  const int64_t now = UnixMillis(SystemClock().Now());
  for (int i = 0; i < 50; i++) AcceptPeerBlock(adj, tdb.db, "flooder", Forge(0, now - 1000 + i, i));
  EXPECT_EQ(adj.TargetHex(), target);
  EXPECT_EQ(TotalBlocks(adj), 0);
  EXPECT_EQ(*tdb.db.GetPoIBlockCount(), 0);
}

// Peer blocks ease the target across a digit while the miner searches: the
// block it then finds must claim the difficulty its hash has, or every peer
// refuses it.
// The paced search and the full-speed one (two threads, each reading the
// target for every chunk).
class OwnBlocks : public ::testing::TestWithParam<int64_t> {};
INSTANTIATE_TEST_SUITE_P(SearchThreads, OwnBlocks, ::testing::Values(-1, 2));

TEST_P(OwnBlocks, ClaimTheDifficultyOfTheTargetTheyMeet) {
  LogCapture logs;
  TempDatabase tdb;
  // A full-speed search starts a digit higher, so that it cannot find its
  // first block before the peer blocks below arrive.
  const int64_t start = GetParam() > 0 ? 6 : 5;
  auto adj = std::make_shared<chain::DifficultyAdjuster>(start, 2, std::chrono::seconds(1));
  // Two retargets by the largest step (blocks 25 minutes apart where a
  // second was planned, all within the two hours a peer block's time may
  // lie behind): 16 times easier, one digit down. Searched beforehand.
  const int64_t now = UnixMillis(SystemClock().Now());
  std::vector<BlockAnnouncePayload> easing;
  for (int i = 4; i >= 1; i--) easing.push_back(Forge(start - 1, now - i * 1'500'000, 0));

  mining::ProofOfIndexingService s("1Addr", start, Nanos::zero(), 1, 1);
  s.SetSearchThreads(GetParam());
  s.SetDifficultyAdjuster(adj);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<chain::IndexerBlock> mined;
  s.SetBlockStorage([&](const chain::IndexerBlock& b, int64_t, bool) {
    std::lock_guard<std::mutex> l(mu);
    mined.push_back(b);
    cv.notify_all();
    return true;
  });
  s.Start();
  for (const char* id : {"a", "b", "c"}) s.SubmitWork(id, "validation", {});
  ASSERT_TRUE(logs.WaitFor("[mining] Mining block with 1 items. Difficulty: " + std::to_string(start), 1));
  for (const auto& p : easing) AcceptPeerBlock(*adj, tdb.db, "peer", p);
  ASSERT_EQ(adj->Difficulty(), start - 1);
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return mined.size() >= 3; }));
  }
  s.Stop();
  std::lock_guard<std::mutex> l(mu);
  for (const auto& b : mined) {
    EXPECT_TRUE(chain::CheckDifficulty(b.Hash, b.Header.Bits)) << b.Hash << " bits " << b.Header.Bits;
    EXPECT_EQ(b.Hash, chain::CalculateBlockHash(b.Header));
  }
  // The search took up the eased target. Its own blocks retarget it in
  // turn: two found more than the planned second apart (a busy machine)
  // ease it by another digit, since it sits exactly on a digit's edge.
  EXPECT_LE(mined.back().Header.Bits, start - 1);
}

TEST(AnnounceBlock, NoNodeOrUnstartedNode) {
  LogCapture logs;
  chain::DifficultyAdjuster adj(3, 144, std::chrono::minutes(10));
  chain::IndexerBlock b = Mine(1);
  AnnounceBlock(nullptr, "n", adj, b, 1);
  EXPECT_TRUE(logs.Lines().empty());
  auto hub = LocalHub::Create();
  Node node("n", 4020, 50, false, hub->NewNetwork("p"));
  AnnounceBlock(&node, "n", adj, b, 1);
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{
                "[daemon] Failed to publish block announce: unknown topic for message type BLOCK_ANNOUNCE"});
  BlockAnnouncePayload p = MakeBlockAnnouncePayload(b, 3, adj.TargetHex());
  EXPECT_EQ(p.TargetHex, std::string(3, '0') + std::string(61, 'f'));
  EXPECT_EQ(p.Hash, b.Hash);
  EXPECT_EQ(p.Height, 3);
  EXPECT_EQ(p.ItemCount, 2);
}

}  // namespace
}  // namespace tallyrig::gossip
