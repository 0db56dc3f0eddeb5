#include "mining/chain.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir_test.h"

namespace tallyrig {
namespace {

using std::chrono::minutes;
using ::testing::Contains;
using ::testing::HasSubstr;

class ChainTest : public TempDirTest {
 protected:
  ChainTest() : TempDirTest("chain") {}
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(db_.Open((dir_ / "tallyrig.db").string()).ok());
    // Durability is not under test; hundreds of inserts should not fsync.
    ASSERT_TRUE(db_.WithConnection([](sqlite3* c) {
                     sqlite3_exec(c, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
                     return Ok();
                   })
                    .ok());
  }
  void TearDown() override {
    db_.Close();
    TempDirTest::TearDown();
  }

  db::PoIBlock Row(int64_t height, bool own, int64_t ts) {
    db::PoIBlock b;
    b.Hash = fmt::format("{:064x}", height * 1000 + (own ? 1 : 2));
    b.Height = height;
    b.PrevHash = chain::kZeroHash;
    b.MerkleRoot = chain::kZeroHash;
    b.MinerAddress = "1Peer";
    b.Timestamp = ts;
    b.Bits = 3;
    b.Version = 1;
    b.IsOwn = own;
    return b;
  }

  db::Database db_;
  // No test advances this clock, so ages and spans computed from Now() are exact.
  FakeClock clock_{FromUnixMillis(1700000000000)};
};

TEST_F(ChainTest, FreshDatabaseRestoresNothing) {
  LogCapture logs;
  ASSERT_TRUE(db_.SetConfig(mining::kDifficultyTargetKey, std::string(64, '0')).ok());  // without a tip: ignored
  mining::ProofOfIndexingService s("1Addr", 3, Nanos::zero(), 5, 10, clock_);
  chain::DifficultyAdjuster adj(3, 144, minutes(10));
  mining::RestoreChain(db_, s, adj, 144, minutes(10), clock_);
  EXPECT_EQ(logs.Count("Restored chain"), 0);
  EXPECT_EQ(*s.Status()["last_block"].AsString(), "0000000000000000");
  EXPECT_EQ(adj.Difficulty(), 3);
}

TEST_F(ChainTest, PeerBlocksOnlyAndBadTarget) {
  LogCapture logs;
  for (int h = 1; h <= 3; ++h) ASSERT_TRUE(db_.InsertPoIBlock(Row(h, false, 1700000000000 - h)).ok());
  ASSERT_TRUE(db_.SetConfig(mining::kDifficultyTargetKey, "not-hex").ok());
  mining::ProofOfIndexingService s("1Addr", 3, Nanos::zero(), 5, 10, clock_);
  auto adj = std::make_shared<chain::DifficultyAdjuster>(3, 144, minutes(10));
  mining::RestoreChain(db_, s, *adj, 144, minutes(10), clock_);
  // Peer heights are the peers' claims: without an own block the chain
  // starts afresh.
  EXPECT_THAT(logs.Lines(), Contains("[daemon] Restored chain: height=0, tip=, own_blocks=0, difficulty=3"));
  EXPECT_EQ(*s.Status()["last_block"].AsString(), "0000000000000000");
  EXPECT_EQ(*adj->Stats()["total_network_blocks"].AsInt(), 0);  // target not restored: nor the rest

  // The first own block has height 1 and links to no peer block.
  s.SetDifficultyAdjuster(adj);
  s.SetBlockStorage(mining::MakeBlockStorage(db_, adj));
  s.Start();
  s.SubmitWork("a", "validation", {});
  s.SubmitWork("b", "validation", {});
  s.SubmitWork("c", "validation", {});
  s.SubmitWork("d", "validation", {});
  s.SubmitWork("e", "validation", {});
  ASSERT_TRUE(logs.WaitFor("BLOCK FOUND"));
  s.Stop();
  auto own = db_.GetRecentPoIBlocks(-1, 0);
  ASSERT_TRUE(own.ok());
  int found = 0;
  for (const auto& b : *own) {
    if (!b.IsOwn) continue;
    ++found;
    EXPECT_EQ(b.Height, 1);
    EXPECT_EQ(b.PrevHash, chain::kZeroHash);
  }
  EXPECT_EQ(found, 1);
}

TEST_F(ChainTest, RestoresTargetCountsAndRecentWindow) {
  LogCapture logs;
  const int64_t now = UnixMillis(clock_.Now());
  // 300 blocks in the last 24 hours (7 own), plus 5 older than the window.
  for (int h = 1; h <= 300; ++h) {
    ASSERT_TRUE(db_.InsertPoIBlock(Row(h, h <= 7, now - (300 - h) * 4 * 60 * 1000)).ok());
  }
  for (int h = 301; h <= 305; ++h) ASSERT_TRUE(db_.InsertPoIBlock(Row(h, false, now - 25LL * 3600 * 1000)).ok());
  const std::string hex = "00000" + std::string(59, 'f');
  ASSERT_TRUE(db_.SetConfig(mining::kDifficultyTargetKey, hex).ok());
  mining::ProofOfIndexingService s("1Addr", 3, Nanos::zero(), 5, 10, clock_);
  chain::DifficultyAdjuster adj(3, 144, minutes(10));
  mining::RestoreChain(db_, s, adj, 144, minutes(10), clock_);
  EXPECT_EQ(adj.TargetHex(), hex);
  ValueMap st = adj.Stats();
  EXPECT_EQ(*st["total_network_blocks"].AsInt(), 305);
  EXPECT_EQ(*st["blocks_in_period"].AsInt(), 144);
  EXPECT_EQ(*s.Status()["blocks_mined"].AsInt(), 7);
  // The own tip, not the higher peer blocks.
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("[daemon] Restored chain: height=7, ")));
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr(", own_blocks=7, difficulty=5")));
  // The next block retargets over 145 entries: the latest 144 are 4 minutes
  // apart (143 x 4 min), plus one 4 minutes after the last.
  adj.RecordBlock(clock_.Now() + minutes(4));
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("[difficulty] ADJUSTMENT: 145 blocks in 9h36m0s (expected 24h0m0s)")));
}

// A kill between storing a block and the target persister (which runs after
// the announcement) must not leave a restart with the target from before
// that block: a retarget the block completed would be lost, and the
// restarted node would mine and judge peers at the old difficulty.
TEST_F(ChainTest, TargetStoredWithTheBlockSurvivesACrashBeforeItIsPersisted) {
  LogCapture logs;
  auto adj = std::make_shared<chain::DifficultyAdjuster>(4, 144, minutes(10));
  ASSERT_TRUE(db_.SetConfig(mining::kDifficultyTargetKey, adj->TargetHex()).ok());  // persisted after the block before
  adj->SetTarget(chain::TargetFromDifficulty(6));                                   // the block just found retargeted
  chain::IndexerBlock block;
  block.Header = chain::BlockHeader{1,  chain::kZeroHash, std::string(64, 'e'), UnixMillis(clock_.Now()), 6,
                                    77, "1Miner"};
  block.Hash = chain::CalculateBlockHash(block.Header);
  ASSERT_TRUE(mining::MakeBlockStorage(db_, adj)(block, 1, true));
  // (killed here)
  mining::ProofOfIndexingService s("1Addr", 4, Nanos::zero(), 5, 10, clock_);
  chain::DifficultyAdjuster restored(4, 144, minutes(10));
  mining::RestoreChain(db_, s, restored, 144, minutes(10), clock_);
  EXPECT_EQ(restored.TargetHex(), adj->TargetHex());
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr(", own_blocks=1, difficulty=6")));
}

TEST_F(ChainTest, FarFutureStoredTimesNeitherOverflowNorInvertTheRetarget) {
  LogCapture logs;
  const int64_t now = UnixMillis(clock_.Now());
  // Three blocks one minute apart, then rows a peer could store before block
  // times were bounded: 8e18 ms (beyond the nanosecond clock), INT64_MAX,
  // and 3 hours ahead.
  for (int h = 1; h <= 3; ++h) ASSERT_TRUE(db_.InsertPoIBlock(Row(h, false, now - (4 - h) * 60 * 1000)).ok());
  ASSERT_TRUE(db_.InsertPoIBlock(Row(4, false, 8'000'000'000'000'000'000)).ok());
  ASSERT_TRUE(db_.InsertPoIBlock(Row(5, false, INT64_MAX)).ok());
  ASSERT_TRUE(db_.InsertPoIBlock(Row(6, false, now + 3 * 3600 * 1000)).ok());
  const std::string hex = "0000" + std::string(60, 'f');
  ASSERT_TRUE(db_.SetConfig(mining::kDifficultyTargetKey, hex).ok());
  mining::ProofOfIndexingService s("1Addr", 3, Nanos::zero(), 5, 10, clock_);
  chain::DifficultyAdjuster adj(3, 5, minutes(10));
  mining::RestoreChain(db_, s, adj, 5, minutes(10), clock_);
  ValueMap st = adj.Stats();
  EXPECT_EQ(*st["total_network_blocks"].AsInt(), 6);
  EXPECT_EQ(*st["blocks_in_period"].AsInt(), 3);
  // Four blocks in four minutes where forty were planned: harder, by the
  // largest step, and the log line reads whole positive seconds.
  adj.RecordBlock(clock_.Now());
  adj.RecordBlock(clock_.Now() + minutes(1));
  EXPECT_THAT(
      logs.Lines(),
      Contains("[difficulty] ADJUSTMENT: 5 blocks in 4m0s (expected 40m0s). Ratio: 0.25x. Difficulty: 4 \u2192 4"));
  EXPECT_EQ(adj.GetTarget(), *chain::ParseTargetHex(hex) / 4);
}

TEST_F(ChainTest, StorageTargetAndMintLink) {
  LogCapture logs;
  auto adj = std::make_shared<chain::DifficultyAdjuster>(4, 144, minutes(10));
  chain::IndexerBlock block;
  block.Header = chain::BlockHeader{1, chain::kZeroHash, std::string(64, 'e'), 1700000000123, 4, 77, "1Miner"};
  block.Hash = chain::CalculateBlockHash(block.Header);
  block.Items = {chain::WorkItem{"ping-1", "heartbeat", {{"ts", 5}, {"msg", "Keeping the chain alive"}}, 9}};
  auto store = mining::MakeBlockStorage(db_, adj);
  store(block, 8, true);
  adj->SetTarget(chain::TargetFromDifficulty(6));
  store(block, 9, true);  // same hash: ignored, first row kept, nothing logged
  auto row = db_.GetPoIBlockByHash(block.Hash);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Height, 8);
  EXPECT_EQ(row->PrevHash, chain::kZeroHash);
  EXPECT_EQ(row->MerkleRoot, std::string(64, 'e'));
  EXPECT_EQ(row->MinerAddress, "1Miner");
  EXPECT_EQ(row->Timestamp, 1700000000123);
  EXPECT_EQ(row->Bits, 4);
  EXPECT_EQ(row->Nonce, 77);
  EXPECT_EQ(row->Version, 1);
  EXPECT_EQ(row->ItemCount, 1);
  EXPECT_TRUE(row->IsOwn);
  EXPECT_EQ(row->TargetHex, chain::FormatTargetHex(chain::TargetFromDifficulty(4)));
  EXPECT_EQ(row->ItemsJSON,
            R"([{"id":"ping-1","type":"heartbeat","data":{"msg":"Keeping the chain alive","ts":5},"timestamp":9}])");
  EXPECT_FALSE(row->MintTxid.has_value());
  EXPECT_FALSE(row->SourcePeer.has_value());

  // A block without items stores no items JSON.
  chain::IndexerBlock empty = block;
  empty.Items.clear();
  empty.Header.Nonce = 78;
  empty.Hash = chain::CalculateBlockHash(empty.Header);
  store(empty, 10, true);
  EXPECT_FALSE(db_.GetPoIBlockByHash(empty.Hash)->ItemsJSON.has_value());

  mining::MakeTargetPersister(db_, adj)(mining::BlockMinedEvent{block, clock_.Now()});
  EXPECT_EQ(*db_.GetConfig(mining::kDifficultyTargetKey), chain::FormatTargetHex(chain::TargetFromDifficulty(6)));
  EXPECT_THAT(logs.Lines(), Contains(fmt::format("[daemon] Block mined: {} (1 items)", block.Hash.substr(0, 16))));

  auto link = mining::MakeMintLinker(db_);
  link(mint::MintClaimedEvent{"txid1", 25, block.Header.MerkleRoot, block.Hash});
  link(mint::MintClaimedEvent{"txid2", 0, "", ""});  // no block: nothing linked
  EXPECT_EQ(db_.GetPoIBlockByHash(block.Hash)->MintTxid, "txid1");
  EXPECT_THAT(logs.Lines(), Contains("[daemon] Mint claimed! txid=txid1 amount=25"));
  EXPECT_EQ(logs.Count("Failed"), 0);

  // A closed database: every failure is logged and nothing crashes.
  db_.Close();
  empty.Header.Nonce = 79;
  empty.Hash = chain::CalculateBlockHash(empty.Header);
  store(empty, 11, true);
  mining::MakeTargetPersister(db_, adj)(mining::BlockMinedEvent{empty, clock_.Now()});
  link(mint::MintClaimedEvent{"txid3", 0, "", empty.Hash});
  EXPECT_EQ(logs.Count("[daemon] Failed to store block " + empty.Hash.substr(0, 16) + ": "), 1);
  EXPECT_EQ(logs.Count("[daemon] Failed to persist difficulty target: "), 1);
  EXPECT_EQ(logs.Count("[daemon] Failed to link mint txid to block: "), 1);
}

}  // namespace
}  // namespace tallyrig
