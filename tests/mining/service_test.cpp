#include "mining/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "chain/pow.h"
#include "support/log_capture.h"

namespace tallyrig {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;

chain::WorkItem Item(const std::string& id) { return chain::WorkItem{id, "validation", {}, 0}; }

std::vector<std::string> Ids(const std::vector<chain::WorkItem>& items) {
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(it.ID);
  return ids;
}

TEST(MempoolTest, OrderDedupeAndRemoval) {
  mining::IndexerMempool mp;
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

// A full mempool refuses new work and keeps what waits; the node's own
// heartbeat still gets in, in place of the newest other work.
TEST(MempoolTest, CapInItemsAndBytes) {
  using R = mining::IndexerMempool::AddResult;
  chain::WorkItem beat{"ping-1",
                       mining::IndexerMempool::kHeartbeatType,
                       {{"msg", Value("Keeping the chain alive")}},
                       0};
  mining::IndexerMempool by_items(mining::MempoolLimits{3, 1u << 20});
  EXPECT_EQ(by_items.Add(Item("a")), R::kAdded);
  EXPECT_EQ(by_items.Add(Item("b")), R::kAdded);
  EXPECT_EQ(by_items.Add(Item("a")), R::kDuplicate);
  EXPECT_EQ(by_items.Add(Item("c")), R::kAdded);
  EXPECT_EQ(by_items.Add(Item("d")), R::kFull);
  EXPECT_THAT(Ids(by_items.GetItems(10)), ElementsAre("a", "b", "c"));
  EXPECT_EQ(by_items.Add(beat), R::kAdded);
  EXPECT_THAT(Ids(by_items.GetItems(10)), ElementsAre("a", "b", "ping-1"));
  // Heartbeats are never evicted for one another: with no other work left
  // to make room, even a heartbeat waits its turn.
  by_items.RemoveItems({"a", "b"});
  for (const char* id : {"ping-2", "ping-3"}) {
    chain::WorkItem more = beat;
    more.ID = id;
    EXPECT_EQ(by_items.Add(more), R::kAdded);
  }
  chain::WorkItem fourth = beat;
  fourth.ID = "ping-4";
  EXPECT_EQ(by_items.Add(fourth), R::kFull);
  EXPECT_EQ(by_items.Dropped(), 3u);  // d, c evicted, ping-4

  // By bytes: room for exactly three plain items; a large one is refused
  // while small ones still fit, and removal gives the room back.
  const size_t one = mining::IndexerMempool::Cost(Item("x1"));
  mining::IndexerMempool by_bytes(mining::MempoolLimits{100, 3 * one});
  for (const char* id : {"x1", "x2", "x3"}) EXPECT_EQ(by_bytes.Add(Item(id)), R::kAdded);
  EXPECT_EQ(by_bytes.Bytes(), 3 * one);
  EXPECT_EQ(by_bytes.Add(Item("x4")), R::kFull);
  by_bytes.RemoveItems({"x2"});
  EXPECT_EQ(by_bytes.Bytes(), 2 * one);
  chain::WorkItem big = Item("big");
  big.Data["blob"] = Value(std::string(one, 'z'));
  EXPECT_EQ(by_bytes.Add(big), R::kFull);
  EXPECT_EQ(by_bytes.Add(Item("x5")), R::kAdded);
  EXPECT_THAT(Ids(by_bytes.GetItems(10)), ElementsAre("x1", "x3", "x5"));
  // A heartbeat larger than one item evicts as many as it needs, newest
  // first.
  chain::WorkItem fat_beat = beat;
  fat_beat.Data["pad"] = Value(std::string(one / 2, 'p'));  // costs between one and two items
  EXPECT_EQ(by_bytes.Add(fat_beat), R::kAdded);
  EXPECT_THAT(Ids(by_bytes.GetItems(10)), ElementsAre("x1", "ping-1"));
  EXPECT_LE(by_bytes.Bytes(), 3 * one);
}

// Records what the service hands to its callbacks, in order.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<std::pair<chain::IndexerBlock, int64_t>> stored;
  std::function<void(int64_t)> onStore;  // runs on the mining task, outside mu

  void Wire(mining::ProofOfIndexingService& s) {
    s.SetBlockStorage([this](const chain::IndexerBlock& b, int64_t h, bool own) {
      {
        std::lock_guard l(mu);
        calls.push_back(fmt::format("store {} {}", h, own));
        stored.emplace_back(b, h);
        cv.notify_all();
      }
      if (onStore) onStore(h);
      return true;
    });
    s.SetBlockAnnouncer([this](const chain::IndexerBlock&, int64_t h) {
      std::lock_guard l(mu);
      calls.push_back(fmt::format("announce {}", h));
    });
    s.OnBlock([this](const mining::BlockMinedEvent& e) {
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
  mining::ProofOfIndexingService s("1Addr", 4, std::chrono::seconds(15), 5, 10);
  ValueMap st = s.Status();
  EXPECT_EQ(*st["blocks_mined"].AsInt(), 0);
  EXPECT_EQ(*st["mempool_size"].AsInt(), 0);
  EXPECT_EQ(*st["is_mining"].AsBool(), false);
  EXPECT_EQ(*st["last_block"].AsString(), "0000000000000000");
  EXPECT_EQ(*st["miner_address"].AsString(), "1Addr");
  EXPECT_EQ(*st["difficulty"].AsInt(), 4);
  EXPECT_NE(st["hash_rate"].AsDouble(), nullptr);
  EXPECT_EQ(st.count("network"), 0u);
  EXPECT_EQ(*st["recent_hash_rate"].AsDouble(), 0.0);
  EXPECT_EQ(st.size(), 8u);

  s.SetDifficultyAdjuster(std::make_shared<chain::DifficultyAdjuster>(2, 144, std::chrono::minutes(10)));
  st = s.Status();
  EXPECT_EQ(*st["difficulty"].AsInt(), 2);
  ASSERT_NE(st["network"].AsMap(), nullptr);
  EXPECT_EQ(*st["network"].AsMap()->at("adjustment_period").AsInt(), 144);
}

// The paced search (-1) and full speed with one and with three threads
// behave alike towards the mempool and the callbacks.
class SearchModeTest : public testing::TestWithParam<int64_t> {};
INSTANTIATE_TEST_SUITE_P(Threads, SearchModeTest, testing::Values(-1, 1, 3));

TEST_P(SearchModeTest, MinesBatchesInOrderWithCallbacks) {
  LogCapture logs;
  mining::ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 5, 10);
  s.SetSearchThreads(GetParam());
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
  s.SubmitWork("w00", "validation", {});  // duplicate: logged, not queued
  EXPECT_EQ(logs.Count("[mining] Work submitted: validation w00"), 2);
  EXPECT_EQ(s.MempoolSize(), 4);
  EXPECT_EQ(logs.Count("Starting miner"), 0);

  s.SubmitWork("w04", "validation", {});
  ASSERT_TRUE(logs.WaitFor("[mining] Starting miner..."));
  ASSERT_TRUE(rec.WaitBlocks(1));
  for (int i = 5; i < 17; ++i) s.SubmitWork(fmt::format("w{:02d}", i), "validation", {});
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
  std::string prev = chain::kZeroHash;
  for (size_t i = 0; i < rec.stored.size(); ++i) {
    const chain::IndexerBlock& b = rec.stored[i].first;
    EXPECT_EQ(rec.stored[i].second, static_cast<int64_t>(i + 1));
    EXPECT_EQ(b.Header.PrevHash, prev);
    EXPECT_EQ(b.Header.Version, 1);
    EXPECT_EQ(b.Header.Bits, 1);
    EXPECT_EQ(b.Header.MinerAddress, "1Addr");
    EXPECT_EQ(b.Header.MerkleRoot, chain::CalculateMerkleRoot(b.Items));
    EXPECT_EQ(b.Hash, chain::CalculateBlockHash(b.Header));
    EXPECT_TRUE(chain::CheckDifficulty(b.Hash, 1));
    prev = b.Hash;
  }
  EXPECT_EQ(FormatValue(rec.stored[0].first.Items[1].Data), "map[i:1]");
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

// Blocks found many a second (a young network's low difficulty, work
// flooding in): each block's lines are written whole or not at all, thirty
// blocks' worth in 10 s, and the lines that callbacks write about the block
// follow the same choice. Storage and callbacks are never skipped.
TEST(ServiceTest, ManyBlocksASecondLogThirtyWholeBlocksPerTenSeconds) {
  LogCapture logs;
  FakeClock clock;
  mining::ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 1, 1, clock);
  s.SetSearchThreads(1);
  Recorder rec;
  rec.Wire(s);
  s.OnBlock([](const mining::BlockMinedEvent& e) { LogItemf("[daemon] Block mined: {}", e.Block.Hash.substr(0, 16)); });
  s.Start();
  for (int i = 0; i < 100; ++i) s.SubmitWork(fmt::format("w{:03d}", i), "validation", {});
  ASSERT_TRUE(rec.WaitBlocks(100));
  ASSERT_TRUE(logs.WaitFor("[mining] Block mined (no broadcaster configured), merkle root: ", 30));
  ASSERT_TRUE(logs.WaitFor("Miner stopped (waiting for more work)"));
  EXPECT_EQ(rec.stored.size(), 100u);
  EXPECT_EQ(logs.Count("[mining] BLOCK FOUND! Hash: "), 30);
  EXPECT_EQ(logs.Count("[daemon] Block mined: "), 30);
  EXPECT_EQ(logs.Count("[mining] Block mined (no broadcaster configured), merkle root: "), 30);
  // The same thirty blocks: each logged one's hash appears in both lines.
  for (const auto& [b, h] : rec.stored) {
    const bool found = logs.Count("[mining] BLOCK FOUND! Hash: " + b.Hash) == 1;
    EXPECT_EQ(found, logs.Count("[daemon] Block mined: " + b.Hash.substr(0, 16)) == 1) << h;
  }
  // A new interval: the next block's lines appear, after one summary.
  clock.Advance(std::chrono::seconds(10));
  s.SubmitWork("late", "validation", {});
  ASSERT_TRUE(rec.WaitBlocks(101));
  ASSERT_TRUE(logs.WaitFor("[mining] BLOCK FOUND! Hash: " + rec.stored.back().first.Hash, 1));
  s.Stop();
  EXPECT_EQ(logs.Count("[mining] Suppressed "), 1);
}

TEST(ServiceTest, ContinuesRestoredChainWithAdjuster) {
  LogCapture logs;
  mining::ProofOfIndexingService s("1Addr", 9, Nanos::zero(), 1, 10);
  auto adj = std::make_shared<chain::DifficultyAdjuster>(1, 144, std::chrono::minutes(10));
  s.SetDifficultyAdjuster(adj);
  s.SetBlocksMined(7);
  const std::string tip(64, 'a');
  s.SetLastBlockHash(tip);
  Recorder rec;
  rec.Wire(s);
  s.Start();
  s.SubmitWork("x", "validation", {});
  ASSERT_TRUE(rec.WaitBlocks(1));
  s.Stop();
  EXPECT_EQ(rec.stored[0].second, 8);
  EXPECT_EQ(rec.stored[0].first.Header.PrevHash, tip);
  // Bits follow the adjuster (difficulty 1), not the configured 9.
  EXPECT_EQ(rec.stored[0].first.Header.Bits, 1);
  EXPECT_TRUE(chain::CheckTarget(rec.stored[0].first.Hash, chain::TargetFromDifficulty(1)));
  EXPECT_EQ(*adj->Stats()["total_network_blocks"].AsInt(), 1);
}

// A block the store refuses (a full disk) is as if never found: not
// announced, not claimed, not counted by the adjuster; the next block takes
// its height and parent and carries its items.
TEST(ServiceTest, BlockNotStoredIsTakenBack) {
  LogCapture logs;
  mining::ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 1, 10);
  auto adj = std::make_shared<chain::DifficultyAdjuster>(1, 144, std::chrono::minutes(10));
  s.SetDifficultyAdjuster(adj);
  s.SetStoreRetryPause(milliseconds(20));
  s.SetBlocksMined(7);
  const std::string tip(64, 'a');
  s.SetLastBlockHash(tip);
  std::mutex mu;
  std::condition_variable cv;
  int refusals = 3;
  std::vector<std::string> calls;
  std::vector<std::pair<chain::IndexerBlock, int64_t>> stored;
  s.SetBlockStorage([&](const chain::IndexerBlock& b, int64_t h, bool) {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("store {}", h));
    if (refusals > 0) {
      --refusals;
      return false;
    }
    stored.emplace_back(b, h);
    cv.notify_all();
    return true;
  });
  s.SetBlockAnnouncer([&](const chain::IndexerBlock&, int64_t h) {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("announce {}", h));
  });
  s.Start();
  s.SubmitWork("x", "validation", {});
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return !stored.empty(); }));
    refusals = 1;  // a disk that fills again at once: no second pair of lines
  }
  s.SubmitWork("y", "validation", {});
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return stored.size() == 2; }));
  }
  s.Stop();
  EXPECT_THAT(calls, ElementsAre("store 8", "store 8", "store 8", "store 8", "announce 8", "store 9", "store 9",
                                 "announce 9"));
  EXPECT_EQ(stored[1].first.Header.PrevHash, stored[0].first.Hash);
  EXPECT_EQ(stored[0].first.Header.PrevHash, tip);
  EXPECT_THAT(Ids(stored[0].first.Items), ElementsAre("x"));
  EXPECT_EQ(*adj->Stats()["total_network_blocks"].AsInt(), 2);
  EXPECT_EQ(*s.Status()["blocks_mined"].AsInt(), 9);
  EXPECT_EQ(logs.Count("could not be stored, so it is not announced; retrying every 20ms"), 1);
  EXPECT_EQ(logs.Count("[mining] Blocks are stored again; mining goes on"), 1);
  EXPECT_EQ(logs.Count("BLOCK FOUND!"), 2);  // the refused retries are quiet
}

TEST(ServiceTest, HeartbeatFillsToMinItemsOnly) {
  LogCapture logs;
  // Batch size 0 mines nothing, so the mempool shows what the heartbeat adds.
  mining::ProofOfIndexingService s("1Addr", 1, milliseconds(2), 3, 0);
  s.Start();
  ASSERT_TRUE(logs.WaitFor("[mining] Work submitted: heartbeat ping-", 3));
  ASSERT_TRUE(logs.WaitFor("Miner stopped"));
  // Two ticks may fall in one millisecond (a late tick is followed by one on
  // schedule), and then share an ID: the mempool keeps one, so it can take a
  // fourth tick to fill it. Once full, many more ticks pass and add nothing.
  const int submitted = logs.Count("[mining] Work submitted: heartbeat ping-");
  EXPECT_FALSE(logs.WaitFor("[mining] Work submitted: heartbeat ping-", submitted + 1, milliseconds(100)))
      << testing::PrintToString(logs.Lines());
  s.Stop();
  EXPECT_EQ(s.MempoolSize(), 3);
  EXPECT_EQ(logs.Count("[mining] WARNING: batch_size 0 is not positive; no blocks will be mined"), 1);
  EXPECT_EQ(logs.Count("Mining block with"), 0);
}

TEST(ServiceTest, HeartbeatItemsAreMined) {
  LogCapture logs;
  mining::ProofOfIndexingService s("1Addr", 1, milliseconds(2), 2, 10);
  Recorder rec;
  rec.Wire(s);
  s.Start();
  ASSERT_TRUE(rec.WaitBlocks(2));
  s.Stop();
  const chain::WorkItem& it = rec.stored[0].first.Items[0];
  EXPECT_EQ(it.Type, "heartbeat");
  EXPECT_EQ(it.ID.rfind("ping-", 0), 0u);
  EXPECT_EQ(FormatEntry(it.Data, "msg"), "Keeping the chain alive");
  ASSERT_EQ(it.Data.count("ts"), 1u);
  EXPECT_NE(it.Data.at("ts").AsInt(), nullptr);
  EXPECT_EQ(rec.stored[1].first.Header.PrevHash, rec.stored[0].first.Hash);
}

TEST(ServiceTest, NonPositiveSettingsAreLoggedOnce) {
  LogCapture logs;
  mining::ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 0, 10);
  Recorder rec;
  rec.Wire(s);
  s.Start();
  EXPECT_EQ(logs.Count("[mining] Heartbeat disabled: heartbeat_interval 0s is not positive"), 1);
  EXPECT_EQ(logs.Count("[mining] min_items 0 is below 1; using 1"), 1);
  // min_items 0 acts as 1: one item starts the miner.
  s.SubmitWork("solo", "validation", {});
  ASSERT_TRUE(rec.WaitBlocks(1));
  s.Stop();
  EXPECT_EQ(logs.Count("Work submitted: heartbeat"), 0);
}

TEST(ServiceTest, SubmitAfterStopMinesNothing) {
  LogCapture logs;
  mining::ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 1, 10);
  s.Start();
  s.Stop();
  s.SubmitWork("late", "validation", {});
  EXPECT_EQ(logs.Count("Mining block with"), 0);
  EXPECT_EQ(logs.Count("[mining] Stopped"), 1);
}

// Full speed, a difficulty no search meets and a clock that stands still
// (no attempt runs out of time): Stop ends every thread within the chunk it
// is in. The hashes counted after the stop signal went up are at most one
// chunk per thread.
TEST(FullSpeedTest, StopEndsAllThreadsWithinOneChunk) {
  constexpr int64_t kThreads = 3;
  FakeClock clock;
  mining::ProofOfIndexingService s("1Addr", 62, Nanos::zero(), 1, 10, clock);
  clock.Advance(std::chrono::seconds(1));  // hash_rate is then the hash count
  s.SetSearchThreads(kThreads);
  auto hashes = [&] { return static_cast<int64_t>(*s.Status()["hash_rate"].AsDouble()); };

  std::mutex mu;
  std::vector<std::string> lines;
  int64_t atStop = -1;
  SetLogSink([&](std::string_view line) {
    // Runs on the caller of Stop, right after the signal went up.
    if (line.find("[mining] Stopped") != std::string_view::npos) atStop = hashes();
    std::lock_guard l(mu);
    lines.emplace_back(line);
  });
  s.Start();
  s.SubmitWork("x", "validation", {});
  for (int i = 0; i < 2000 && hashes() < 50 * 1000; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_GE(hashes(), 50 * 1000);
  const auto t0 = std::chrono::steady_clock::now();
  s.Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  SetLogSink(nullptr);

  EXPECT_LE(hashes() - atStop, kThreads * 1000);
  EXPECT_EQ(hashes() % 1000, 0);
  // One attempt covers up to 10^9 nonces here; it did not run to its end.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(*s.Status()["is_mining"].AsBool());
  std::lock_guard l(mu);
  auto count = [&](const char* needle) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& x) { return x.find(needle) != x.npos; });
  };
  EXPECT_EQ(count("[mining] Full-speed search: 3 threads"), 1);
  EXPECT_EQ(count("Block not found"), 0);
  EXPECT_EQ(count("BLOCK FOUND"), 0);
  EXPECT_EQ(count("[mining] Miner stopped (waiting for more work)"), 1);
}

// Every chunk of every thread is counted. Chunk k covers nonces 1000k ..
// 1000k+999, so a block found at nonce n means chunks 0 .. n/1000 were all
// taken and counted; the other threads may each add the chunk they were in
// and one they had just begun.
TEST(FullSpeedTest, HashesCountedAcrossThreads) {
  constexpr int64_t kThreads = 3;
  LogCapture logs;
  FakeClock clock;
  mining::ProofOfIndexingService s("1Addr", 4, Nanos::zero(), 4, 1, clock);
  clock.Advance(std::chrono::seconds(1));
  s.SetSearchThreads(kThreads);
  Recorder rec;
  rec.Wire(s);
  s.Start();
  for (const char* id : {"a", "b", "c", "d"}) s.SubmitWork(id, "validation", {});
  ASSERT_TRUE(rec.WaitBlocks(4));
  ASSERT_TRUE(logs.WaitFor("Miner stopped"));
  s.Stop();

  int64_t low = 0, high = 0;
  std::string prev = chain::kZeroHash;
  for (const auto& [b, height] : rec.stored) {
    EXPECT_EQ(b.Hash, chain::CalculateBlockHash(b.Header));
    EXPECT_TRUE(chain::CheckDifficulty(b.Hash, 4)) << b.Hash;
    EXPECT_EQ(b.Header.PrevHash, prev);
    prev = b.Hash;
    // The winning thread searched its chunk in order: no earlier nonce of
    // that chunk passes (the clock stands still, so the timestamp is the
    // same for all of them).
    const int64_t chunk = b.Header.Nonce / 1000;
    chain::BlockHeader probe = b.Header;
    for (probe.Nonce = chunk * 1000; probe.Nonce < b.Header.Nonce; ++probe.Nonce)
      ASSERT_FALSE(chain::CheckDifficulty(chain::CalculateBlockHash(probe), 4)) << probe.Nonce;
    low += (chunk + 1) * 1000;
    high += (chunk + 1 + 2 * (kThreads - 1)) * 1000;
  }
  const int64_t counted = static_cast<int64_t>(*s.Status()["hash_rate"].AsDouble());
  EXPECT_GE(counted, low);
  EXPECT_LE(counted, high);
  EXPECT_EQ(counted % 1000, 0);
  EXPECT_THAT(rec.calls,
              ElementsAre("store 1 true", "announce 1", "onBlock 1", "store 2 true", "announce 2", "onBlock 1",
                          "store 3 true", "announce 3", "onBlock 1", "store 4 true", "announce 4", "onBlock 1"));
  EXPECT_EQ(logs.Count("BLOCK FOUND"), 4);
}

// A full-speed attempt that finds nothing ends after a second of the
// service's clock and starts over on the same batch with a fresh header.
TEST(FullSpeedTest, FruitlessAttemptEndsAfterASecond) {
  LogCapture logs;
  FakeClock clock;
  mining::ProofOfIndexingService s("1Addr", 62, Nanos::zero(), 1, 10, clock);
  s.SetSearchThreads(2);
  s.Start();
  s.SubmitWork("x", "validation", {});
  ASSERT_TRUE(logs.WaitFor("[mining] Mining block with 1 items. Difficulty: 62"));
  EXPECT_FALSE(logs.WaitFor("Block not found", 1, milliseconds(200)));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(logs.WaitFor("[mining] Block not found after max chunks, retrying..."));
  ASSERT_TRUE(logs.WaitFor("[mining] Mining block with 1 items. Difficulty: 62", 2));
  s.Stop();
}

// "recent_hash_rate" looks back about ten seconds; "hash_rate" stays the
// average over the service's life.
TEST(FullSpeedTest, RecentRateAndLifetimeAverage) {
  LogCapture logs;
  FakeClock clock;
  mining::ProofOfIndexingService s("1Addr", 62, Nanos::zero(), 1, 10, clock);
  s.SetSearchThreads(1);
  clock.Advance(std::chrono::seconds(100));  // idle before any work
  s.Start();
  s.SubmitWork("x", "validation", {});
  // The clock stands still while the thread searches: all its hashes fall
  // at t = 100 s; the rate sample taken with its first chunk holds 1000.
  auto rates = [&] {
    ValueMap st = s.Status();
    return std::pair{*st["hash_rate"].AsDouble(), *st["recent_hash_rate"].AsDouble()};
  };
  for (int i = 0; i < 2000 && rates().first * 100 < 20 * 1000; ++i) std::this_thread::sleep_for(milliseconds(5));
  s.Stop();
  const double hashes = rates().first * 100;
  ASSERT_GE(hashes, 20 * 1000);

  clock.Advance(std::chrono::seconds(5));
  EXPECT_DOUBLE_EQ(rates().first, hashes / 105);
  EXPECT_DOUBLE_EQ(rates().second, (hashes - 1000) / 5);
  // Twenty seconds without work: the rate fades.
  clock.Advance(std::chrono::seconds(20));
  EXPECT_DOUBLE_EQ(rates().first, hashes / 125);
  EXPECT_DOUBLE_EQ(rates().second, (hashes - 1000) / 25);
}

// A thread count beyond reason is cut to the ceiling, with one line; 0
// means one per core.
TEST(FullSpeedTest, ThreadCountSetting) {
  struct {
    int64_t setting;
    int64_t threads;
    bool capped;
  } cases[] = {{0, std::max<int64_t>(1, std::thread::hardware_concurrency()), false},
               {5, 5, false},
               {100000, mining::ProofOfIndexingService::kMaxSearchThreads, true}};
  for (const auto& c : cases) {
    LogCapture logs;
    mining::ProofOfIndexingService s("1Addr", 62, Nanos::zero(), 1, 10);
    s.SetSearchThreads(c.setting);
    s.Start();
    s.Stop();
    EXPECT_EQ(logs.Count(fmt::format("[mining] Full-speed search: {} threads", c.threads)), 1) << c.setting;
    EXPECT_EQ(logs.Count("[mining] threads 100000 is above 256; using 256"), c.capped ? 1 : 0);
  }
  LogCapture logs;
  mining::ProofOfIndexingService paced("1Addr", 62, Nanos::zero(), 1, 10);
  paced.Start();
  paced.Stop();
  EXPECT_EQ(logs.Count("Full-speed search"), 0);
}

TEST(FormatHashRateTest, Units) {
  struct {
    double rate;
    const char* text;
  } cases[] = {{0, "0 H/s"},           {999, "999 H/s"},      {1500, "1.5 KH/s"},
               {999949, "999.9 KH/s"}, {2345678, "2.3 MH/s"}, {17.6e6, "17.6 MH/s"}};
  for (const auto& c : cases) EXPECT_EQ(mining::FormatHashRate(c.rate), c.text) << c.rate;
}

}  // namespace
}  // namespace tallyrig
