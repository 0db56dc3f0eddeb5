// Start step 6: the libp2p identity persists across restarts, and a stored
// value that cannot be decoded leaves the node on a fresh ephemeral identity
// every start without being replaced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "daemon/daemon.h"
#include "support/temp_dir_test.h"
#include "util/log.h"

namespace tallyrig {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public TempDirTest {
 protected:
  IdentityTest() : TempDirTest("identity") {}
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
  // Starts and stops one daemon; returns its peer ID and the log lines.
  std::pair<std::string, std::vector<std::string>> RunOnce(std::string* stored = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
    }
    daemon::Daemon d(cfg_, std::stop_source());
    EXPECT_TRUE(d.Start().ok());
    std::string id = d.GossipPeerID();
    if (stored) *stored = d.DB().GetConfig("libp2p_identity_key").value_or("");
    d.Stop();
    std::lock_guard<std::mutex> lock(mu_);
    return {id, lines_};
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  config::Config cfg_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(IdentityTest, PersistsAcrossRestarts) {
  std::string stored;
  auto [first, l1] = RunOnce(&stored);
  EXPECT_EQ(first.rfind("12D3KooW", 0), 0u) << first;
  EXPECT_TRUE(Has(l1, "[gossip] Generated and saved new libp2p identity"));
  // 136 hex digits are 68 bytes: the four-byte prefix checked next, then 64 bytes of key.
  EXPECT_EQ(stored.size(), 136u);
  EXPECT_EQ(stored.rfind("08011240", 0), 0u);
  EXPECT_TRUE(Has(l1, "[gossip] libp2p peer ID: " + first));

  auto [second, l2] = RunOnce();
  // An equal peer ID shows that the stored key was used, as a newly generated one would give
  // another ID.
  EXPECT_EQ(second, first);
  EXPECT_TRUE(Has(l2, "[gossip] Loaded persisted libp2p identity"));
  EXPECT_FALSE(Has(l2, "[gossip] Generated and saved new libp2p identity"));
}

TEST_F(IdentityTest, UndecodableValueRunsEphemeralAndStays) {
  {
    db::Database db;
    ASSERT_TRUE(db.Open(cfg_.DBPath()).ok());
    ASSERT_TRUE(db.SetConfig("libp2p_identity_key", "zz").ok());
    db.Close();
  }
  std::string stored;
  auto [first, l1] = RunOnce(&stored);
  EXPECT_TRUE(Has(l1, "[gossip] WARNING: Failed to load/create identity: hex decode identity: "));
  EXPECT_EQ(stored, "zz");
  auto [second, l2] = RunOnce(&stored);
  EXPECT_TRUE(Has(l2, "[gossip] WARNING: Failed to load/create identity: hex decode identity: "));
  EXPECT_NE(second, first);
  EXPECT_EQ(stored, "zz");
  EXPECT_FALSE(first.empty());
}

}  // namespace
}  // namespace tallyrig
