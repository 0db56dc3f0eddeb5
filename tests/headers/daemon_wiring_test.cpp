// The header chain inside the daemon: start, status map, validation, stop
// order, and a store that cannot prepare its table. Runs in a private network
// namespace (the daemon starts its network services).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "daemon/daemon.h"
#include "db/statement.h"
#include "fake_bhs.h"
#include "support/temp_dir_test.h"
#include "util/log.h"

namespace tallyrig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeBHS;

class DaemonHeadersTest : public TempDirTest {
 protected:
  DaemonHeadersTest() : TempDirTest("hdaemon") {}
  void SetUp() override {
    TempDirTest::SetUp();
    cfg_ = config::DefaultConfig();
    cfg_.DataDir = dir_.string();
    cfg_.Mining.Enabled = false;
    cfg_.Gossip.EnableDHT = false;
    cfg_.Gossip.BootstrapPeers.clear();
    cfg_.Wallet.Address = config::kProjectRewardsAddress;
    cfg_.Headers.BHSURL = fake_.URL();
    cfg_.Headers.BHSAPIKey = "daemon-key-0123456";
    cfg_.Headers.PollInterval = 1h;
    SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line.substr(20, line.size() - 21));
      cv_.notify_all();
    });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    TempDirTest::TearDown();
  }
  bool WaitForLine(const std::string& part) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      for (auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t IndexOf(const std::string& line) {
    auto l = Lines();
    return static_cast<size_t>(std::find(l.begin(), l.end(), line) - l.begin());
  }

  FakeBHS fake_{10};
  config::Config cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(DaemonHeadersTest, SyncsReportsValidatesAndStopsBeforeTheDatabaseCloses) {
  daemon::Daemon d(cfg_, std::stop_source());
  ASSERT_TRUE(d.Start().ok());
  ASSERT_TRUE(WaitForLine("[headers] Initial sync complete: 11 headers stored, highest=10"));
  // The pass ends (is_syncing cleared, time taken) right after its last line.
  ValueMap status;
  for (int i = 0; i < 2000; i++) {
    status = d.HeaderSyncStatus();
    if (*status["last_synced_at"].AsInt() != 0) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(status.size(), 6u);
  EXPECT_EQ(FormatValue(Value(status)),
            fmt::format("map[chain_tip:10 enabled:true highest_height:10 is_syncing:false last_synced_at:{} "
                        "total_headers:11]",
                        FormatEntry(status, "last_synced_at")));
  EXPECT_GT(*status["last_synced_at"].AsInt(), 1700000000);

  auto stored_root = fake_.MerkleAt(4);
  std::string internal;
  for (size_t i = 64; i >= 2; i -= 2) internal += stored_root.substr(i - 2, 2);
  auto [valid, st] = d.ValidateMerkleRoot(internal, 4);
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(valid);

  d.Stop();
  size_t stopped = IndexOf("[headers] Sync service stopped");
  size_t closed = IndexOf("[db] Closed");
  EXPECT_LT(stopped, closed);
  EXPECT_LT(closed, Lines().size());
  for (auto& l : Lines()) EXPECT_EQ(l.find("daemon-key-0123456"), std::string::npos) << l;
}

TEST_F(DaemonHeadersTest, StoreThatCannotPrepareItsTableDisablesHeaderSync) {
  {
    // An older table without the merkle_root column: its index cannot be made.
    db::Database db;
    ASSERT_TRUE(db.Open(cfg_.DBPath()).ok());
    ASSERT_TRUE(
        db.WithConnection([](sqlite3* c) {
            return db::Statement(c, "CREATE TABLE block_headers (height INTEGER PRIMARY KEY, hash TEXT)").Exec();
          }).ok());
    db.Close();
  }
  daemon::Daemon d(cfg_, std::stop_source());
  ASSERT_TRUE(d.Start().ok());
  EXPECT_NE(IndexOf("[headers] WARNING: Schema init failed: no such column: merkle_root"), Lines().size());
  EXPECT_EQ(FormatValue(Value(d.HeaderSyncStatus())), "map[enabled:false]");
  auto [valid, st] = d.ValidateMerkleRoot(std::string(64, 'a'), 1);
  EXPECT_FALSE(valid);
  EXPECT_EQ(st.error().message(), "header sync not enabled");
  d.Stop();
  EXPECT_EQ(IndexOf("[headers] Sync service stopped"), Lines().size());
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace tallyrig
