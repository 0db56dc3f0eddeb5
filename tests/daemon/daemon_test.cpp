#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "db/statement.h"
#include "support/temp_dir_test.h"
#include "util/log.h"

namespace tallyrig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DaemonTest : public TempDirTest {
 protected:
  DaemonTest() : TempDirTest("daemon") {}
  void SetUp() override {
    TempDirTest::SetUp();
    cfg_ = config::DefaultConfig();
    cfg_.DataDir = dir_.string();
    cfg_.Gossip.Port = 0;
    cfg_.Gossip.BootstrapPeers.clear();
    cfg_.Gossip.EnableDHT = false;
    cfg_.API.Port = 0;
    cfg_.Headers.BHSURL = "http://127.0.0.1:9";
    cfg_.Headers.SyncOnBoot = false;
    cfg_.Mining.Enabled = false;
    SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    TempDirTest::TearDown();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Index of the first line starting with prefix at or after from; -1 if none.
  int Find(const std::string& prefix, int from = 0) {
    auto lines = Lines();
    for (int i = from; i < static_cast<int>(lines.size()); i++)
      if (lines[static_cast<size_t>(i)].rfind(prefix, 0) == 0) return i;
    return -1;
  }

  config::Config cfg_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DaemonTest, StartAndStopInOrder) {
  daemon::Daemon d(cfg_, std::stop_source());
  ASSERT_TRUE(d.Start().ok());
  EXPECT_EQ(d.NodeID().size(), 32u);
  EXPECT_GE(d.Uptime(), 0ns);
  ValueMap hs = d.HeaderSyncStatus();
  EXPECT_EQ(FormatValue(hs["enabled"]), "true");
  EXPECT_EQ(hs.count("chain_tip"), 1u);
  auto [valid, err] = d.ValidateMerkleRoot(std::string(64, 'a'), 1);
  EXPECT_FALSE(valid);
  auto counts = d.GetBlockCounts();
  EXPECT_TRUE(counts.second.ok());
  EXPECT_EQ(counts.first.total, 0);
  EXPECT_EQ(counts.first.own, 0);
  d.Stop();
  int online = Find("[daemon] All systems online");
  ASSERT_GE(online, 0);
  EXPECT_EQ(Find("[daemon] Node ID: " + d.NodeID().substr(0, 16)), Find("[daemon] Node ID: "));
  EXPECT_LT(Find("[db] Opened "), Find("[daemon] Node ID: "));
  int shutting = Find("[daemon] Shutting down...", online);
  int closed = Find("[db] Closed", shutting);
  int complete = Find("[daemon] Shutdown complete", closed);
  EXPECT_GT(shutting, online);
  EXPECT_GT(closed, shutting);
  EXPECT_GT(complete, closed);
  // Mining disabled: no mining lines, and the status map says so.
  for (const auto& l : Lines()) EXPECT_EQ(l.find("[mining]"), std::string::npos) << l;
  ValueMap ms = d.MiningStatus();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(FormatValue(ms["enabled"]), "false");
}

TEST_F(DaemonTest, ClaimTrackerRunsOnlyWithTheNativeBroadcaster) {
  struct Case {
    const char* mode;
    const char* token;
    bool tracked;
  } cases[] = {{"native", "tok", true}, {"native", "", false}, {"http", "tok", false}, {"none", "tok", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.token);
    ResetDir();
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
    }
    config::Config cfg = cfg_;
    cfg.Mining.Enabled = true;
    cfg.Mining.BroadcastMode = c.mode;
    cfg.Mining.TokenID = c.token;
    cfg.Mining.MintEndpoint = "http://127.0.0.1:9/mint";
    cfg.Mining.ArcURL = "http://user:pw@127.0.0.1:9";
    cfg.Mining.ArcAPIKey = "arc-secret";
    cfg.Mining.HeartbeatInterval = 1h;
    // The private key 1, a wallet the native broadcaster can sign with.
    cfg.Wallet.Key = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
    daemon::Daemon d(cfg, std::stop_source());
    ASSERT_TRUE(d.Start().ok());
    d.Stop();
    EXPECT_EQ(Find("[mining] Claim tracker started (ARC: http://***@127.0.0.1:9)") >= 0, c.tracked);
    for (const auto& l : Lines()) {
      EXPECT_EQ(l.find("arc-secret"), std::string::npos) << l;
      EXPECT_EQ(l.find("user:pw"), std::string::npos) << l;
    }
  }
}

TEST_F(DaemonTest, DatabaseFailureIsFatalAndWrapped) {
  fs::create_directories(dir_ / "tallyrig.db");  // a directory where the file belongs
  daemon::Daemon d(cfg_, std::stop_source());
  Status st = d.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("db open: ", 0), 0u) << st.error().message();
  EXPECT_EQ(Find("[daemon] All systems online"), -1);
}

TEST_F(DaemonTest, StatusLineCountsActivePeersAndTokens) {
  daemon::Daemon d(cfg_, std::stop_source());
  d.SetStatusInterval(100ms);
  ASSERT_TRUE(d.Start().ok());
  Status st = d.DB().WithConnection([](sqlite3* c) -> Status {
    for (const char* sql :
         {"INSERT INTO peers (peer_id, host, status) VALUES ('a', 'h', 'active')",
          "INSERT INTO peers (peer_id, host, status) VALUES ('b', 'h', 'inactive')",
          "INSERT INTO tokens (token_id) VALUES ('t1')", "INSERT INTO tokens (token_id) VALUES ('t2')"}) {
      TR_TRY(db::Statement(c, sql).Exec());
    }
    return Ok();
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string want =
      "[daemon] Peers: 1 | Tokens: 2 | PnL: 0 SAT | Blocks: <nil> | Mempool: <nil> | Hash rate: <nil>";
  for (int i = 0; i < 100 && Find(want) < 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_GE(Find(want), 0);
  // Stop wakes the task at once and no status read reaches the closed
  // database (the sanitizer build would catch a use after close).
  auto t0 = std::chrono::steady_clock::now();
  d.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  size_t n = Lines().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Lines().size(), n);
}

// The status task runs every retention pass at the node's caps and logs one
// line for each pass that deleted rows, none for one that had nothing to do.
TEST_F(DaemonTest, StatusTaskPrunesEachTableBeyondItsCap) {
  daemon::Daemon d(cfg_, std::stop_source());
  d.SetStatusInterval(200ms);
  ASSERT_TRUE(d.Start().ok());
  // One transaction, so no pass sees the tables half filled.
  Status st = d.DB().WithConnection([](sqlite3* c) -> Status {
    const char* sql = R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100002)
INSERT INTO poi_blocks (hash, height, prev_hash, merkle_root, miner_address, timestamp, bits, nonce, created_at)
  SELECT 'b' || i, i, 'p', 'm', '1M', 0, 1, 0, unixepoch() - 40 * 86400 FROM n;
INSERT INTO tokens (token_id) VALUES ('tk');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001)
INSERT INTO transfers (token_id, to_address, amount, received_from_peer, created_at)
  SELECT 'tk', '1Y', 1, 'p', unixepoch() - 40 * 86400 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10003)
INSERT INTO peers (peer_id, host, last_seen_at) SELECT 'q' || i, 'h', unixepoch() - 40 * 86400 FROM n;
COMMIT;
)SQL";
    char* err = nullptr;
    if (sqlite3_exec(c, sql, nullptr, nullptr, &err) == SQLITE_OK) return Ok();
    Error e(err != nullptr ? err : "sqlite error");
    sqlite3_free(err);
    return e;
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::vector<std::string> want = {"[daemon] Pruned 1 stale gossip transfers",
                                         "[daemon] Pruned 2 stale peer blocks", "[daemon] Pruned 3 stale peers"};
  auto all = [&] { return std::all_of(want.begin(), want.end(), [&](const std::string& w) { return Find(w) >= 0; }); };
  for (int i = 0; i < 250 && !all(); i++) std::this_thread::sleep_for(20ms);
  // Two status lines after the last prune: the pass between them ran.
  auto second_status_after = [&] {
    int first = Find("[daemon] Peers:", Find(want.back()) + 1);
    return first >= 0 && Find("[daemon] Peers:", first + 1) >= 0;
  };
  for (int i = 0; i < 250 && !second_status_after(); i++) std::this_thread::sleep_for(20ms);
  d.Stop();
  for (const auto& w : want) EXPECT_GE(Find(w), 0) << w;
  EXPECT_TRUE(second_status_after());
  int pruned = 0;
  for (const auto& l : Lines()) pruned += l.find("[daemon] Pruned") != std::string::npos;
  EXPECT_EQ(pruned, 3);  // the pass at the caps stays silent
}

TEST_F(DaemonTest, NoStatusLineBeforeTheFirstPeriod) {
  daemon::Daemon d(cfg_, std::stop_source());
  d.SetStatusInterval(10s);
  ASSERT_TRUE(d.Start().ok());
  std::this_thread::sleep_for(200ms);
  d.Stop();
  EXPECT_EQ(Find("[daemon] Peers:"), -1);
}

}  // namespace
}  // namespace tallyrig
