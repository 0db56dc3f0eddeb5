#include "mining/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "log_capture.h"
#include "mining/pow.h"

namespace tallyrig {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;

WorkItem Item(const std::string& id) { return WorkItem{id, "validation", nullptr, 0}; }

std::vector<std::string> Ids(const std::vector<WorkItem>& items) {
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(it.ID);
  return ids;
}

TEST(MempoolTest, OrderDedupeAndRemoval) {
  IndexerMempool mp;
  for (const char* id : {"a", "b", "a", "c", "d"}) mp.Add(Item(id));
  EXPECT_EQ(mp.Size(), 4);
  EXPECT_THAT(Ids(mp.GetItems(2)), ElementsAre("a", "b"));
  EXPECT_THAT(Ids(mp.GetItems(10)), ElementsAre("a", "b", "c", "d"));
  EXPECT_TRUE(mp.GetItems(0).empty());
  EXPECT_TRUE(mp.GetItems(-1).empty());
  mp.RemoveItems({"b", "zz", "d"});
  EXPECT_THAT(Ids(mp.GetItems(10)), ElementsAre("a", "c"));
  // A removed ID can be queued again, at the end.
  mp.Add(Item("b"));
  EXPECT_THAT(Ids(mp.GetItems(10)), ElementsAre("a", "c", "b"));
}

// Records what the service hands to its callbacks, in order.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<std::pair<IndexerBlock, int64_t>> stored;
  std::function<void(int64_t)> onStore;  // runs on the mining task, outside mu

  void Wire(ProofOfIndexingService& s) {
    s.SetBlockStorage([this](const IndexerBlock& b, int64_t h, bool own) {
      {
        std::lock_guard l(mu);
        calls.push_back(fmt::format("store {} {}", h, own));
        stored.emplace_back(b, h);
        cv.notify_all();
      }
      if (onStore) onStore(h);
    });
    s.SetBlockAnnouncer([this](const IndexerBlock&, int64_t h) {
      std::lock_guard l(mu);
      calls.push_back(fmt::format("announce {}", h));
    });
    s.OnBlock([this](const BlockMinedEvent& e) {
      std::lock_guard l(mu);
      calls.push_back(fmt::format("onBlock {}", e.Block.Items.size()));
      cv.notify_all();
    });
  }
  bool WaitBlocks(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return stored.size() >= n; });
  }
};

TEST(ServiceTest, StatusAfterConstruction) {
  ProofOfIndexingService s("1Addr", 4, std::chrono::seconds(15), 5, 10);
  ValueMap st = s.Status();
  EXPECT_EQ(*st["blocks_mined"].AsInt(), 0);
  EXPECT_EQ(*st["mempool_size"].AsInt(), 0);
  EXPECT_EQ(*st["is_mining"].AsBool(), false);
  EXPECT_EQ(*st["last_block"].AsString(), "0000000000000000");
  EXPECT_EQ(*st["miner_address"].AsString(), "1Addr");
  EXPECT_EQ(*st["difficulty"].AsInt(), 4);
  EXPECT_NE(st["hash_rate"].AsDouble(), nullptr);
  EXPECT_EQ(st.count("network"), 0u);
  EXPECT_EQ(st.size(), 7u);

  s.SetDifficultyAdjuster(std::make_shared<DifficultyAdjuster>(2, 144, std::chrono::minutes(10)));
  st = s.Status();
  EXPECT_EQ(*st["difficulty"].AsInt(), 2);
  ASSERT_NE(st["network"].AsMap(), nullptr);
  EXPECT_EQ(*st["network"].AsMap()->at("adjustment_period").AsInt(), 144);
}

TEST(ServiceTest, MinesBatchesInOrderWithCallbacks) {
  LogCapture logs;
  ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 5, 10);
  Recorder rec;
  rec.Wire(s);
  // Hold the miner inside the first block's storage so that 12 items wait.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rec.onStore = [released](int64_t h) {
    if (h == 1) released.wait_for(std::chrono::seconds(20));
  };
  s.Start();
  for (int i = 0; i < 4; ++i) s.SubmitWork(fmt::format("w{:02d}", i), "validation", {{"i", i}});
  s.SubmitWork("w00", "validation", nullptr);  // duplicate: logged, not queued
  EXPECT_EQ(logs.Count("[mining] Work submitted: validation w00"), 2);
  EXPECT_EQ(s.MempoolSize(), 4);
  EXPECT_EQ(logs.Count("Starting miner"), 0);

  s.SubmitWork("w04", "validation", nullptr);
  ASSERT_TRUE(logs.WaitFor("[mining] Starting miner..."));
  ASSERT_TRUE(rec.WaitBlocks(1));
  for (int i = 5; i < 17; ++i) s.SubmitWork(fmt::format("w{:02d}", i), "validation", nullptr);
  EXPECT_EQ(logs.Count("Starting miner"), 1);  // the running task takes them
  release.set_value();
  ASSERT_TRUE(rec.WaitBlocks(3));
  ASSERT_TRUE(logs.WaitFor("Miner stopped (waiting for more work)"));
  ASSERT_TRUE(logs.WaitFor("[mining] Block mined (no broadcaster configured), merkle root: ", 3));
  s.Stop();

  // Block 1: the five first items. Then 12 waiting: the 10 oldest, then the
  // remaining 2, although fewer than MinItems.
  ASSERT_EQ(rec.stored.size(), 3u);
  EXPECT_THAT(Ids(rec.stored[0].first.Items), ElementsAre("w00", "w01", "w02", "w03", "w04"));
  EXPECT_EQ(rec.stored[1].first.Items.size(), 10u);
  EXPECT_EQ(rec.stored[1].first.Items.front().ID, "w05");
  EXPECT_THAT(Ids(rec.stored[2].first.Items), ElementsAre("w15", "w16"));
  std::string prev = kZeroHash;
  for (size_t i = 0; i < rec.stored.size(); ++i) {
    const IndexerBlock& b = rec.stored[i].first;
    EXPECT_EQ(rec.stored[i].second, static_cast<int64_t>(i + 1));
    EXPECT_EQ(b.Header.PrevHash, prev);
    EXPECT_EQ(b.Header.Version, 1);
    EXPECT_EQ(b.Header.Bits, 1);
    EXPECT_EQ(b.Header.MinerAddress, "1Addr");
    EXPECT_EQ(b.Header.MerkleRoot, CalculateMerkleRoot(b.Items));
    EXPECT_EQ(b.Hash, CalculateBlockHash(b.Header));
    EXPECT_TRUE(CheckDifficulty(b.Hash, 1));
    prev = b.Hash;
  }
  EXPECT_EQ(rec.stored[0].first.Items[1].Data, nlohmann::json({{"i", 1}}));
  EXPECT_THAT(rec.calls, ElementsAre("store 1 true", "announce 1", "onBlock 5", "store 2 true", "announce 2",
                                     "onBlock 10", "store 3 true", "announce 3", "onBlock 2"));
  EXPECT_EQ(s.MempoolSize(), 0);
  ValueMap st = s.Status();
  EXPECT_EQ(*st["blocks_mined"].AsInt(), 3);
  EXPECT_EQ(*st["last_block"].AsString(), prev.substr(0, 16));
  EXPECT_EQ(logs.Count("[mining] Mining block with 10 items. Difficulty: 1"), 1);
  EXPECT_EQ(logs.Count("[mining] BLOCK FOUND! Hash: " + prev), 1);
  EXPECT_EQ(logs.Count("[mining] Block mined (no broadcaster configured), merkle root: "), 3);
}

TEST(ServiceTest, ContinuesRestoredChainWithAdjuster) {
  LogCapture logs;
  ProofOfIndexingService s("1Addr", 9, Nanos::zero(), 1, 10);
  auto adj = std::make_shared<DifficultyAdjuster>(1, 144, std::chrono::minutes(10));
  s.SetDifficultyAdjuster(adj);
  s.SetBlocksMined(7);
  const std::string tip(64, 'a');
  s.SetLastBlockHash(tip);
  Recorder rec;
  rec.Wire(s);
  s.Start();
  s.SubmitWork("x", "validation", nullptr);
  ASSERT_TRUE(rec.WaitBlocks(1));
  s.Stop();
  EXPECT_EQ(rec.stored[0].second, 8);
  EXPECT_EQ(rec.stored[0].first.Header.PrevHash, tip);
  // Bits follow the adjuster (difficulty 1), not the configured 9.
  EXPECT_EQ(rec.stored[0].first.Header.Bits, 1);
  EXPECT_TRUE(CheckTarget(rec.stored[0].first.Hash, TargetFromDifficulty(1)));
  EXPECT_EQ(*adj->Stats()["total_network_blocks"].AsInt(), 1);
}

TEST(ServiceTest, HeartbeatFillsToMinItemsOnly) {
  LogCapture logs;
  // Batch size 0 mines nothing, so the mempool shows what the heartbeat adds.
  ProofOfIndexingService s("1Addr", 1, milliseconds(2), 3, 0);
  s.Start();
  ASSERT_TRUE(logs.WaitFor("[mining] Work submitted: heartbeat ping-", 3));
  ASSERT_TRUE(logs.WaitFor("Miner stopped"));
  // Many more ticks pass; the mempool stays at MinItems.
  EXPECT_FALSE(logs.WaitFor("[mining] Work submitted: heartbeat ping-", 4, milliseconds(100)));
  s.Stop();
  EXPECT_EQ(s.MempoolSize(), 3);
  EXPECT_EQ(logs.Count("[mining] WARNING: batch_size 0 is not positive; no blocks will be mined"), 1);
  EXPECT_EQ(logs.Count("Mining block with"), 0);
}

TEST(ServiceTest, HeartbeatItemsAreMined) {
  LogCapture logs;
  ProofOfIndexingService s("1Addr", 1, milliseconds(2), 2, 10);
  Recorder rec;
  rec.Wire(s);
  s.Start();
  ASSERT_TRUE(rec.WaitBlocks(2));
  s.Stop();
  const WorkItem& it = rec.stored[0].first.Items[0];
  EXPECT_EQ(it.Type, "heartbeat");
  EXPECT_EQ(it.ID.rfind("ping-", 0), 0u);
  EXPECT_EQ(it.Data["msg"], "Keeping the chain alive");
  EXPECT_TRUE(it.Data["ts"].is_number_integer());
  EXPECT_EQ(rec.stored[1].first.Header.PrevHash, rec.stored[0].first.Hash);
}

TEST(ServiceTest, NonPositiveSettingsAreLoggedOnce) {
  LogCapture logs;
  ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 0, 10);
  Recorder rec;
  rec.Wire(s);
  s.Start();
  EXPECT_EQ(logs.Count("[mining] Heartbeat disabled: heartbeat_interval 0s is not positive"), 1);
  EXPECT_EQ(logs.Count("[mining] min_items 0 is below 1; using 1"), 1);
  // min_items 0 acts as 1: one item starts the miner.
  s.SubmitWork("solo", "validation", nullptr);
  ASSERT_TRUE(rec.WaitBlocks(1));
  s.Stop();
  EXPECT_EQ(logs.Count("Work submitted: heartbeat"), 0);
}

TEST(ServiceTest, SubmitAfterStopMinesNothing) {
  LogCapture logs;
  ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 1, 10);
  s.Start();
  s.Stop();
  s.SubmitWork("late", "validation", nullptr);
  EXPECT_EQ(logs.Count("Mining block with"), 0);
  EXPECT_EQ(logs.Count("[mining] Stopped"), 1);
}

}  // namespace
}  // namespace tallyrig
