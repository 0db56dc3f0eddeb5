// The real tallyrigd mines, stores its own blocks with correct hashes and
// links, and continues its chain after a restart. Run in a private network
// namespace (see CMakeLists.txt); the path of the binary is argv[1].
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chain/block.h"
#include "chain/pow.h"
#include "db/db.h"

namespace tallyrig {
namespace {

// Starts a real daemon process twice on one temporary home directory and inspects the SQL-side
// result between and after the runs. Each run is a Node, which forks the binary, sends its stderr
// to a log file and is steered by polling that log. Once SIGINT has ended the process, OwnBlocks
// opens the database it left and recomputes hashes and commitments. The first run's blocks then
// serve as the expected prefix for the second, whose next block must link to the saved tip.
std::string gBinary;

class Node {
 public:
  Node(const std::string& home, const std::string& log) : log_(log) {
    pid_ = fork();
    // The child drops inherited settings, so the outcome depends on the YAML file under the given
    // home and not on the shell that runs the test.
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      for (const char* v : {"TALLYRIG_WALLET_KEY", "TALLYRIG_WALLET_ADDRESS", "ZOR_TOKEN_ID", "TALLYRIG_DATA_DIR",
                            "TALLYRIG_MINT_ENDPOINT", "TALLYRIG_ARC_URL", "TALLYRIG_ARC_API_KEY", "TALLYRIG_BHS_URL",
                            "TALLYRIG_BHS_API_KEY"})
        unsetenv(v);
      freopen("/dev/null", "r", stdin);
      freopen("/dev/null", "w", stdout);
      freopen(log.c_str(), "w", stderr);
      execl(gBinary.c_str(), gBinary.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the exit handlers it
      // copied from the test process.
      _exit(127);
    }
  }
  ~Node() {
    // Interrupt sets pid_ to -1 once it has reaped the child, so an ID the system may have reused
    // is not signalled here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  int Count(const std::string& needle) const {
    std::string s = Log();
    int n = 0;
    // Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
  }
  // Rereads the whole log every 50 ms. A daemon that dies early is not noticed, so the wait then
  // lasts the full timeout.
  bool WaitFor(const std::string& needle, int n = 1, int seconds = 60) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(needle) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // SIGINT, then the exit status (-1 when it did not end in time).
  int Interrupt() {
    kill(pid_, SIGINT);
    // 600 polls of 50 ms give about 30 seconds. On timeout pid_ stays set, which leaves the kill
    // to the destructor.
    for (int i = 0; i < 600; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal also yields -1, so a result of 0 proves an orderly exit.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Own blocks by height; checks each one's hash and its items' commitment.
std::map<int64_t, db::PoIBlock> OwnBlocks(const std::string& dbPath) {
  db::Database db;
  EXPECT_TRUE(db.Open(dbPath).ok());
  auto rows = db.GetRecentPoIBlocks(-1, 0);
  EXPECT_TRUE(rows.ok());
  std::map<int64_t, db::PoIBlock> out;
  for (const auto& b : rows.ok() ? *rows : std::vector<db::PoIBlock>{}) {
    if (!b.IsOwn) continue;
    chain::BlockHeader h{b.Version, b.PrevHash, b.MerkleRoot, b.Timestamp, b.Bits, b.Nonce, b.MinerAddress};
    EXPECT_EQ(chain::CalculateBlockHash(h), b.Hash) << b.Height;
    EXPECT_TRUE(chain::CheckDifficulty(b.Hash, b.Bits)) << b.Height;
    EXPECT_EQ(b.Bits, 1);
    EXPECT_EQ(b.MinerAddress, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT");
    EXPECT_TRUE(b.TargetHex.has_value());
    EXPECT_TRUE(b.ItemsJSON.has_value());
    if (b.ItemsJSON) {
      auto items = nlohmann::json::parse(*b.ItemsJSON);
      std::vector<chain::WorkItem> ws;
      // The commitment covers the IDs alone.
      for (const auto& it : items) ws.push_back(chain::WorkItem{it["id"], it["type"], {}, it["timestamp"]});
      EXPECT_EQ(static_cast<int64_t>(ws.size()), b.ItemCount);
      EXPECT_EQ(chain::CalculateMerkleRoot(ws), b.MerkleRoot);
      EXPECT_EQ(ws.at(0).Type, "heartbeat");
    }
    EXPECT_TRUE(out.emplace(b.Height, b).second) << "two own blocks at height " << b.Height;
  }
  auto target = db.GetConfig("difficulty_target");
  EXPECT_TRUE(target.ok());
  if (target.ok()) {
    EXPECT_EQ(target->size(), 64u);
  }
  db.Close();
  return out;
}

TEST(MiningProcess, MinesStoresAndContinuesAfterRestart) {
  char tmpl[] = "/tmp/tallyrig-mining-proc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string work = tmpl;
  const std::string home = work + "/home";
  std::filesystem::create_directories(home + "/.tallyrig");
  {
    std::ofstream cfg(home + "/.tallyrig/tallyrig.yaml");
    cfg << "gossip:\n  port: 0\n  enable_dht: false\n"
           "api:\n  port: 0\n"
           "headers:\n  bhs_url: \"http://127.0.0.1:9\"\n  sync_on_boot: false\n"
           "wallet:\n  address: 1BoatSLRHtKNngkdXEeobR76b53LETtpyT\n"
           "mining:\n  enabled: true\n  difficulty: 1\n  heartbeat_interval: 20ms\n  min_items: 2\n"
           "  broadcast_mode: none\n";
  }
  const std::string dbPath = home + "/.tallyrig/tallyrig.db";

  std::map<int64_t, db::PoIBlock> first;
  {
    Node n(home, work + "/run1.log");
    ASSERT_TRUE(n.WaitFor("[daemon] Block mined: ", 3)) << n.Log();
    EXPECT_EQ(n.Count("Restored chain"), 0);
    EXPECT_EQ(n.Interrupt(), 0) << n.Log();
    first = OwnBlocks(dbPath);
  }
  ASSERT_GE(first.size(), 3u);
  std::string prev = chain::kZeroHash;
  int64_t h = 1;
  for (const auto& [height, b] : first) {
    EXPECT_EQ(height, h++);
    EXPECT_EQ(b.PrevHash, prev) << height;
    prev = b.Hash;
  }
  const db::PoIBlock tip = first.rbegin()->second;

  // The restarted node mines at full speed on two threads.
  std::ofstream(home + "/.tallyrig/tallyrig.yaml", std::ios::app) << "  threads: 2\n";
  {
    Node n(home, work + "/run2.log");
    ASSERT_TRUE(n.WaitFor("[daemon] Block mined: ", 1)) << n.Log();
    EXPECT_EQ(n.Count("[mining] Full-speed search: 2 threads"), 1) << n.Log();
    EXPECT_EQ(n.Count(fmt::format("[daemon] Restored chain: height={}, tip={}, own_blocks={}, difficulty=", tip.Height,
                                  tip.Hash.substr(0, 16), first.size())),
              1)
        << n.Log();
    EXPECT_EQ(n.Interrupt(), 0) << n.Log();
  }
  std::map<int64_t, db::PoIBlock> second = OwnBlocks(dbPath);
  ASSERT_GT(second.size(), first.size());
  const db::PoIBlock& next = second.at(tip.Height + 1);
  EXPECT_EQ(next.PrevHash, tip.Hash);
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace tallyrig

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own flags from argv, so the binary's path is at index 1
  // even when flags were passed.
  if (argc < 2) {
    fprintf(stderr, "usage: %s <path to tallyrigd>\n", argv[0]);
    return 2;
  }
  tallyrig::gBinary = argv[1];
  return RUN_ALL_TESTS();
}
