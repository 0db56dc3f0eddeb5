#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "db/db.h"
#include "db/statement.h"
#include "support/temp_dir_test.h"
#include "util/log.h"

namespace tallyrig {
namespace {

namespace fs = std::filesystem;

class DbTest : public TempDirTest {
 protected:
  DbTest() : TempDirTest("db") {}
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = (dir_ / "tallyrig.db").string();
    SetLogSink([this](std::string_view l) { log_.emplace_back(l.substr(20)); });
    ASSERT_TRUE(db_.Open(path_).ok());
  }
  void TearDown() override {
    db_.Close();
    SetLogSink(nullptr);
    TempDirTest::TearDown();
  }
  // Runs one statement with values bound as text or integers.
  void Exec(const std::string& sql) {
    Status st = db_.WithConnection([&](sqlite3* c) { return db::Statement(c, sql).Exec(); });
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message();
  }
  int64_t QueryInt(const std::string& sql) {
    int64_t v = -1;
    Status st = db_.WithConnection([&](sqlite3* c) -> Status {
      db::Statement s(c, sql);
      TR_ASSIGN(bool row, s.Step());
      if (row) v = s.Int(0);
      return Ok();
    });
    EXPECT_TRUE(st.ok()) << sql;
    return v;
  }
  static db::PoIBlock Block(const std::string& hash, int64_t height, bool own = true, int64_t ts = 1000) {
    db::PoIBlock b;
    b.Hash = hash;
    b.Height = height;
    b.PrevHash = "prev";
    b.MerkleRoot = "root";
    b.MinerAddress = "1Miner";
    b.Timestamp = ts;
    b.Bits = 3;
    b.Nonce = 42;
    b.Version = 1;
    b.ItemCount = 2;
    b.IsOwn = own;
    return b;
  }

  std::string path_;
  db::Database db_;
  std::vector<std::string> log_;
};

TEST_F(DbTest, NewFileHasTheWholeSchemaAndDefaultRows) {
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'"), 14);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'view'"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"),
            29);  // with the four that serve the lists' order
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM config"), 6);
  EXPECT_EQ(QueryInt("PRAGMA foreign_keys"), 1);
  Status st = db_.WithConnection([](sqlite3* c) -> Status {
    db::Statement s(c, "PRAGMA journal_mode");
    TR_ASSIGN(bool row, s.Step());
    if (!row || s.Text(0) != "wal") return Error("journal mode is not wal");
    return Ok();
  });
  EXPECT_TRUE(st.ok()) << st.error().message();
  auto id = db_.GetConfig("node_id");
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
  EXPECT_EQ(*db_.GetConfig("max_speculation_budget_sats"), "100000");
  EXPECT_EQ(*db_.GetConfig("gossip_enabled"), "true");
  // The views are usable, math functions included.
  Exec("INSERT INTO tokens (token_id, name, base_price_sats, current_supply) VALUES ('t', 'T', 500, 3)");
  Exec("INSERT INTO holdings (token_id, balance, total_spent_sats, total_revenue_sats) VALUES ('t', 1, 100, 150)");
  EXPECT_EQ(QueryInt("SELECT current_price_sats FROM v_portfolio"), 250);
  EXPECT_EQ(QueryInt("SELECT pnl_sats FROM v_portfolio"), 50);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM v_active_peers"), 0);
  EXPECT_EQ(log_.front(), "[db] Opened " + path_ + "\n");
}

TEST_F(DbTest, ReopenKeepsRowsAndSecondOpenIsSilent) {
  std::string id = *db_.GetConfig("node_id");
  // Changes a default row, so that the reopening below would expose defaults being written over
  // existing values.
  ASSERT_TRUE(db_.SetConfig("difficulty_target", "ff").ok());
  size_t lines = log_.size();
  EXPECT_TRUE(db_.Open(path_).ok());  // already open: nothing happens
  EXPECT_EQ(log_.size(), lines);
  db_.Close();
  EXPECT_EQ(log_.back(), "[db] Closed\n");
  db_.Close();  // not open: nothing logged
  EXPECT_EQ(log_.size(), lines + 1);
  ASSERT_TRUE(db_.Open(path_).ok());
  // The same node ID and the changed target show that opening an existing file fills in defaults
  // without replacing rows.
  EXPECT_EQ(*db_.GetConfig("node_id"), id);
  EXPECT_EQ(*db_.GetConfig("difficulty_target"), "ff");
}

TEST_F(DbTest, ConfigGetSetAndNotFound) {
  auto missing = db_.GetConfig("wallet_wif");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  ASSERT_TRUE(db_.SetConfig("wallet_wif", "K1").ok());
  EXPECT_EQ(*db_.GetConfig("wallet_wif"), "K1");
  // Sets the time back to 5, so a large value afterwards can only come from the second SetConfig.
  // The bound of 1700000000 is Unix time in seconds.
  Exec("UPDATE config SET updated_at = 5 WHERE key = 'wallet_wif'");
  ASSERT_TRUE(db_.SetConfig("wallet_wif", "K2").ok());
  EXPECT_EQ(*db_.GetConfig("wallet_wif"), "K2");
  EXPECT_GT(QueryInt("SELECT updated_at FROM config WHERE key = 'wallet_wif'"), 1700000000);
  // A row whose value is NULL is reported just like a missing row.
  Exec("INSERT INTO config (key, value) VALUES ('nullval', NULL)");
  EXPECT_TRUE(db_.GetConfig("nullval").error().Is(ErrorKind::kNotFound));
  // Values are bound, never spliced into SQL.
  ASSERT_TRUE(db_.SetConfig("k'); DROP TABLE config; --", "v'\"").ok());
  EXPECT_EQ(*db_.GetConfig("k'); DROP TABLE config; --"), "v'\"");
}

// The file's page limit stands in for a full disk: SQLite answers both with
// SQLITE_FULL. However many writes fail, the log says so once, and once
// when writes go through again; reads are not disturbed.
TEST_F(DbTest, FullDiskIsLoggedOnceAndRecovers) {
  const int64_t pages = QueryInt("PRAGMA page_count");
  Exec("PRAGMA max_page_count = " + std::to_string(pages));
  log_.clear();
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 20; ++i) {
    db::PoIBlock b = Block(fmt::format("full{}", i), i + 1);
    b.ItemsJSON = big;
    Status st = db_.InsertPoIBlock(b);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrorKind::kFull)) << st.error().message();
    Status cfg = db_.SetConfig("difficulty_target", big);
    EXPECT_TRUE(!cfg.ok() && cfg.error().Is(ErrorKind::kFull));
    EXPECT_TRUE(db_.GetConfig("node_id").ok());
  }
  EXPECT_THAT(log_, testing::ElementsAre("[db] Disk full: database or disk is full; writes fail until there is room "
                                         "again (reads go on)\n"));
  Exec("PRAGMA max_page_count = 1000000");
  log_.clear();
  ASSERT_TRUE(db_.InsertPoIBlock(Block("roomy", 1)).ok());
  ASSERT_TRUE(db_.InsertPoIBlock(Block("roomy2", 2)).ok());
  EXPECT_THAT(log_, testing::ElementsAre("[db] Disk has room again; writes resume\n"));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM poi_blocks"), 2);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM poi_blocks WHERE hash LIKE 'full%'"), 0);

  // Full again at once (a big write fails, small ones pass, over and over):
  // no second pair within the minute.
  log_.clear();
  for (int i = 0; i < 5; ++i) {
    Exec("PRAGMA max_page_count = " + std::to_string(QueryInt("PRAGMA page_count")));
    db::PoIBlock b = Block(fmt::format("again{}", i), 10 + i);
    b.ItemsJSON = big;
    ASSERT_FALSE(db_.InsertPoIBlock(b).ok());
    Exec("PRAGMA max_page_count = 1000000");
    ASSERT_TRUE(db_.SetConfig("k", std::to_string(i)).ok());
  }
  EXPECT_THAT(log_, testing::IsEmpty());
}

TEST_F(DbTest, FilesAreOwnerOnlyEvenInALooseDirectory) {
  db_.Close();
  fs::path loose = dir_ / "loose";
  fs::create_directories(loose);
  ::chmod(loose.c_str(), 0755);
  ::umask(022);
  db::Database d;
  std::string p = (loose / "tallyrig.db").string();
  ASSERT_TRUE(d.Open(p).ok());
  ASSERT_TRUE(d.SetConfig("wallet_wif", "secret").ok());
  for (const std::string& f : {p, p + "-wal", p + "-shm"}) {
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
  d.Close();
  // An existing file with a loose mode is tightened on open.
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(d.Open(p).ok());
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  d.Close();
}

TEST_F(DbTest, OpenFailuresLeaveNoConnection) {
  db::Database d;
  Status st = d.Open((dir_ / "missing-dir" / "tallyrig.db").string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unable to open database file");
  EXPECT_FALSE(d.IsOpen());
  EXPECT_TRUE(d.GetConfig("node_id").error().Is(ErrorKind::kClosed));

  // A schema step failing on an old table: an index on a column it lacks.
  std::string old = (dir_ / "old.db").string();
  {
    sqlite3* raw = nullptr;
    sqlite3_open(old.c_str(), &raw);
    sqlite3_exec(raw, "CREATE TABLE tokens (token_id TEXT PRIMARY KEY)", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  st = d.Open(old);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("issuer_address"), std::string::npos) << st.error().message();
  EXPECT_FALSE(d.IsOpen());
}

// A link in place of the database, or of the -wal or -shm file SQLite
// opens beside it, would send the node's keys into whatever file it names:
// the open fails, naming the link, and the target is left as it was.
TEST_F(DbTest, SymlinkedFileIsRefusedAndItsTargetUntouched) {
  struct Case {
    const char* name;
    const char* suffix;
    bool dangling;
  };
  for (const Case& c :
       {Case{"db", "", false}, Case{"dangling-db", "", true}, Case{"wal", "-wal", false}, Case{"shm", "-shm", false}}) {
    SCOPED_TRACE(c.name);
    fs::path sub = dir_ / c.name;
    fs::create_directory(sub);
    std::string db = (sub / "tallyrig.db").string();
    if (*c.suffix != '\0') {
      // A node's database already there, as in a data directory in use.
      db::Database first;
      ASSERT_TRUE(first.Open(db).ok());
      ASSERT_TRUE(first.SetConfig("node_id", "n1").ok());
      first.Close();
    }
    std::string target = (sub / "elsewhere").string();
    if (!c.dangling) std::ofstream(target) << "untouched";
    std::string link = db + c.suffix;
    fs::create_symlink(target, link);
    db::Database d;
    Status st = d.Open(db);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), link + " is a symbolic link; refusing to open it");
    EXPECT_FALSE(d.IsOpen());
    if (c.dangling) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      std::ifstream in(target);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content, "untouched");
    }
  }
}

TEST_F(DbTest, StoringAWalletKeyKeepsTheOneItReplaces) {
  auto address_of = [](const std::string& wif) { return "addr-of-" + wif; };
  ASSERT_TRUE(db_.StoreWalletKey("k1", address_of).ok());
  ASSERT_TRUE(db_.StoreWalletKey("k1", address_of).ok());  // unchanged: nothing retired
  ASSERT_TRUE(db_.StoreWalletKey("k2", address_of).ok());
  ASSERT_TRUE(db_.StoreWalletKey("k3", address_of).ok());
  EXPECT_EQ(*db_.GetConfig("wallet_wif"), "k3");
  auto h = db_.GetWalletKeyHistory();
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].wif, "k1");
  EXPECT_EQ((*h)[0].address, "addr-of-k1");
  EXPECT_EQ((*h)[1].wif, "k2");
  EXPECT_GT((*h)[1].retired_at, 1700000000);
  // A failed write keeps neither half: the history gains no row and the
  // stored key stays.
  Exec(
      "CREATE TRIGGER no_more BEFORE UPDATE ON config WHEN NEW.key = 'wallet_wif' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Status st = db_.StoreWalletKey("k4", address_of);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(*db_.GetConfig("wallet_wif"), "k3");
  EXPECT_EQ(db_.GetWalletKeyHistory()->size(), 2u);
  // And the connection is usable afterwards (no transaction left open).
  Exec("DROP TRIGGER no_more");
  ASSERT_TRUE(db_.StoreWalletKey("k4", address_of).ok());
  EXPECT_EQ(db_.GetWalletKeyHistory()->size(), 3u);
}

TEST_F(DbTest, EveryOperationFailsCleanlyAfterClose) {
  db_.Close();
  EXPECT_TRUE(db_.GetConfig("node_id").error().Is(ErrorKind::kClosed));
  EXPECT_FALSE(db_.SetConfig("a", "b").ok());
  EXPECT_FALSE(db_.InsertToken(db::Token{}).ok());
  EXPECT_FALSE(db_.GetAllTokens().ok());
  EXPECT_FALSE(db_.InsertTransfer(db::Transfer{}).ok());
  EXPECT_FALSE(db_.GetActivePeers().ok());
  EXPECT_FALSE(db_.GetPortfolio().ok());
  EXPECT_FALSE(db_.GetPortfolioSummary().ok());
  EXPECT_FALSE(db_.InsertPoIBlock(Block("h", 1)).ok());
  EXPECT_FALSE(db_.UpdateBlockMintTxid("h", "t").ok());
  EXPECT_FALSE(db_.GetPoIBlockByHash("h").ok());
  EXPECT_FALSE(db_.GetLatestPoIBlock().ok());
  EXPECT_FALSE(db_.GetPoIBlockCount().ok());
  EXPECT_FALSE(db_.GetOwnBlockCount().ok());
  EXPECT_FALSE(db_.GetRecentPoIBlocks(10, 0).ok());
  EXPECT_FALSE(db_.GetBlockTimestampsSince(SystemTime()).ok());
  EXPECT_FALSE(db_.GetChainTip().ok());
}

TEST_F(DbTest, ConcurrentStatementsShareTheConnection) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // The thread and round numbers make each hash unique. That matters because a duplicate
        // hash is dropped silently, and the total of 4 x 50 = 200 would come out short. Heights do
        // repeat across threads.
        if (!db_.InsertPoIBlock(Block("h" + std::to_string(t) + "-" + std::to_string(i), i)).ok()) failures++;
        if (!db_.GetRecentPoIBlocks(5, 0).ok()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(*db_.GetPoIBlockCount(), 200);
}

TEST_F(DbTest, CloseWhileOthersReadNeverTouchesAClosedHandle) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = db_.GetAllTokens();
        if (!r.ok()) {
          // A reader racing with Close may see success or kClosed, and nothing else.
          EXPECT_TRUE(r.error().Is(ErrorKind::kClosed));
        }
      }
    });
  }
  // The first pause lets the readers work on the open database, the second keeps them calling
  // after it has closed. Without either, one side of the race might not run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  db_.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& th : readers) th.join();
}

TEST_F(DbTest, TokensAndTransfers) {
  EXPECT_TRUE(db_.GetAllTokens()->empty());
  db::Token t;
  t.TokenID = "tok1";
  t.Name = "First";
  t.CurrentSupply = 10;
  t.PricingModel = "";
  ASSERT_TRUE(db_.InsertToken(t).ok());
  t.CurrentSupply = 99;
  t.Name = "Changed";
  ASSERT_TRUE(db_.InsertToken(t).ok());  // ignored, first values stay
  auto all = db_.GetAllTokens();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].CurrentSupply, 10);
  EXPECT_EQ((*all)[0].Name, "First");
  EXPECT_EQ((*all)[0].PricingModel, "");  // bound empty text, not the column default
  EXPECT_EQ((*all)[0].BasePriceSats, 0);
  EXPECT_EQ((*all)[0].VerificationStatus, "unverified");
  EXPECT_EQ((*all)[0].DecayFactor, 0);  // not selected
  std::string json = ToJson((*all)[0]);
  EXPECT_EQ(json.rfind("{\"token_id\":\"tok1\",\"name\":\"First\",\"description\":null,", 0), 0u) << json;
  EXPECT_NE(json.find("\"max_supply\":null,\"issuer_share_bps\":0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"verification_status\":\"unverified\",\"discovered_via\":null,\"gossip_peer_id\":null}"),
            std::string::npos);

  db::Transfer tr;
  tr.TokenID = "unknown";
  tr.ToAddress = "1To";
  tr.Amount = 5;
  tr.Txid = "tx1";
  Status st = db_.InsertTransfer(tr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "FOREIGN KEY constraint failed");
  tr.TokenID = "tok1";
  ASSERT_TRUE(db_.InsertTransfer(tr).ok());
  ASSERT_TRUE(db_.InsertTransfer(tr).ok());  // same txid: ignored
  db::Transfer no_txid = tr;
  no_txid.Txid.reset();
  ASSERT_TRUE(db_.InsertTransfer(no_txid).ok());
  ASSERT_TRUE(db_.InsertTransfer(no_txid).ok());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM transfers"), 3);
}

TEST_F(DbTest, ActivePeersAndPortfolio) {
  Exec("INSERT INTO peers (peer_id, host, status, reputation_score) VALUES ('p1', 'h1', 'active', 10)");
  Exec(
      "INSERT INTO peers (peer_id, host, status, reputation_score, last_seen_at) VALUES ('p2', 'h2', 'active', 90, 7)");
  Exec("INSERT INTO peers (peer_id, host, status) VALUES ('p3', 'h3', 'banned')");
  auto peers = db_.GetActivePeers();
  ASSERT_TRUE(peers.ok());
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].PeerID, "p2");
  EXPECT_EQ(ToJson((*peers)[1]),
            "{\"peer_id\":\"p1\",\"host\":\"h1\",\"port\":4020,\"status\":\"active\",\"last_seen_at\":null,"
            "\"reputation_score\":10,\"valid_messages\":0,\"invalid_messages\":0,\"tokens_announced\":null,"
            "\"discovered_via\":null,\"connection_failures\":0}");
  // A NULL in a non-optional column fails the whole read.
  Exec("INSERT INTO peers (peer_id, host, status, reputation_score) VALUES ('p4', 'h4', 'active', NULL)");
  EXPECT_FALSE(db_.GetActivePeers().ok());

  auto empty = db_.GetPortfolioSummary();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->TotalValue + empty->TotalSpent + empty->TotalRevenue + empty->TotalPnL, 0);
  EXPECT_TRUE(db_.GetPortfolio()->empty());

  Exec("INSERT INTO tokens (token_id, name) VALUES ('a', 'Alpha')");
  Exec("INSERT INTO tokens (token_id) VALUES ('b')");
  Exec("INSERT INTO holdings (token_id, balance, total_spent_sats, total_revenue_sats) VALUES ('a', 3, 300, 500)");
  Exec("INSERT INTO holdings (token_id, balance, total_spent_sats, total_revenue_sats) VALUES ('b', 0, 1000, 0)");
  auto sum = db_.GetPortfolioSummary();
  EXPECT_EQ(sum->TotalPnL, 200);
  EXPECT_EQ(sum->TotalValue, 500);
  EXPECT_EQ(sum->TotalSpent, 300);
  EXPECT_EQ(ToJson(*sum), "{\"total_value\":500,\"total_spent\":300,\"total_revenue\":500,\"total_pnl\":200}");
  auto pf = db_.GetPortfolio();
  ASSERT_EQ(pf->size(), 1u);
  EXPECT_EQ(ToJson((*pf)[0]),
            "{\"id\":1,\"token_id\":\"a\",\"balance\":3,\"avg_cost_sats\":null,\"total_spent_sats\":300,"
            "\"total_serves\":0,\"total_revenue_sats\":500,\"is_speculative\":false,\"name\":\"Alpha\"}");
  Exec("UPDATE tokens SET name = NULL WHERE token_id = 'a'");
  EXPECT_EQ(ToJson((*db_.GetPortfolio())[0]).find("\"name\""), std::string::npos);
}

// Each list has one order: the whole list, every page and the cursor's
// batches agree row for row, also where many rows share a rank (a batch
// boundary in the middle of equal keys must neither repeat nor skip one),
// and the counts match the lists.
TEST_F(DbTest, ListsPagesAndCursorsShareOneOrder) {
  // 23 tokens over three discovery seconds, inserted out of order; 17 peers
  // over three scores (and inactive ones the list leaves out); 13 holdings
  // over two revenues (and an empty one).
  for (int i = 0; i < 23; i++) {
    Exec(fmt::format("INSERT INTO tokens (token_id, discovered_at) VALUES ('t{:02}', {})", (i * 7) % 23, 100 + i % 3));
  }
  for (int i = 0; i < 17; i++) {
    Exec(fmt::format("INSERT INTO peers (peer_id, host, status, reputation_score) VALUES ('p{:02}', 'h', '{}', {})", i,
                     i % 4 == 3 ? "banned" : "active", 10 * (i % 3)));
  }
  for (int i = 0; i < 14; i++) {
    Exec(fmt::format("INSERT INTO holdings (token_id, balance, total_revenue_sats) VALUES ('t{:02}', {}, {})", i,
                     i == 5 ? 0 : 1 + i % 4, i % 2 == 0 ? 50 : 7));
  }
  EXPECT_EQ(*db_.CountTokens(), 23);
  EXPECT_EQ(*db_.CountActivePeers(), 13);

  auto check = [](const auto& all, auto page, auto cursor, auto id, const char* what) {
    ASSERT_TRUE(all.ok()) << what;
    std::vector<std::string> want;
    for (const auto& r : *all) want.push_back(id(r));
    for (int64_t limit : {1, 2, 5, 100}) {
      std::vector<std::string> paged;
      for (int64_t offset = 0; offset < static_cast<int64_t>(want.size()) + limit; offset += limit) {
        auto rows = page(limit, offset);
        ASSERT_TRUE(rows.ok()) << what;
        EXPECT_LE(static_cast<int64_t>(rows->size()), limit) << what;
        for (const auto& r : *rows) paged.push_back(id(r));
      }
      EXPECT_EQ(paged, want) << what << " in pages of " << limit;
      auto c = cursor();
      std::vector<std::string> streamed;
      for (;;) {
        auto rows = c->Next(limit);
        ASSERT_TRUE(rows.ok()) << what;
        if (rows->empty()) break;
        for (const auto& r : *rows) streamed.push_back(id(r));
      }
      EXPECT_EQ(streamed, want) << what << " in batches of " << limit;
    }
  };
  auto tokens = db_.GetAllTokens();
  ASSERT_EQ(tokens->size(), 23u);
  // Newest first; equal times in insertion order.
  EXPECT_EQ((*tokens)[0].TokenID, "t14");
  EXPECT_EQ((*tokens)[1].TokenID, "t12");
  check(
      tokens, [&](int64_t l, int64_t o) { return db_.GetTokensPage(l, o); }, [&] { return db_.TokenCursor(); },
      [](const db::Token& t) { return t.TokenID; }, "tokens");
  auto peers = db_.GetActivePeers();
  ASSERT_EQ(peers->size(), 13u);
  EXPECT_EQ((*peers)[0].PeerID, "p02");
  EXPECT_EQ((*peers)[1].PeerID, "p05");
  check(
      peers, [&](int64_t l, int64_t o) { return db_.GetActivePeersPage(l, o); }, [&] { return db_.ActivePeerCursor(); },
      [](const db::Peer& p) { return p.PeerID; }, "peers");
  auto holdings = db_.GetPortfolio();
  ASSERT_EQ(holdings->size(), 13u);
  EXPECT_EQ((*holdings)[0].TokenID, "t00");
  EXPECT_EQ((*holdings)[1].TokenID, "t02");
  check(
      holdings, [&](int64_t l, int64_t o) { return db_.GetPortfolioPage(l, o); }, [&] { return db_.PortfolioCursor(); },
      [](const db::Holding& h) { return h.TokenID; }, "holdings");

  // A cursor that outlives a close fails instead of reading.
  auto c = db_.TokenCursor();
  ASSERT_EQ(c->Next(3)->size(), 3u);
  db_.Close();
  EXPECT_FALSE(c->Next(3).ok());
  EXPECT_FALSE(db_.CountTokens().ok());
}

// A retention pass deletes stale, unverified gossip tokens oldest first,
// down to the rows it keeps, in bounded batches, with their transfers; it
// never touches a token the operator's records refer to, a fresh one or
// one announced again.
TEST_F(DbTest, RetentionPassPrunesStaleGossipTokensOnly) {
  const std::string old = "unixepoch() - 40 * 86400";
  auto token = [&](const std::string& id, const std::string& extra_cols, const std::string& extra_vals,
                   const std::string& at) {
    Exec(fmt::format("INSERT INTO tokens (token_id, discovered_via, discovered_at{}) VALUES ('{}', 'gossip', {}{})",
                     extra_cols, id, at, extra_vals));
  };
  for (int i = 0; i < 6; i++) token(fmt::format("s{}", i), "", "", fmt::format("{} + {}", old, i));
  token("fresh", "", "", "unixepoch()");
  token("verified", ", verification_status", ", 'verified'", old);
  Exec("INSERT INTO tokens (token_id, discovered_at) VALUES ('local', " + old + ")");
  token("held", "", "", old);
  Exec("INSERT INTO holdings (token_id, balance) VALUES ('held', 1)");
  token("issued", ", issuer_address", ", '1Own'", old);
  token("sent", "", "", old);
  Exec("INSERT INTO transfers (token_id, to_address, amount) VALUES ('sent', '1Own', 5)");
  token("mined", "", "", old);
  Exec(
      "INSERT INTO poi_blocks (hash, height, prev_hash, merkle_root, miner_address, timestamp, bits, nonce, is_own, "
      "items_json) VALUES ('b1', 1, 'p', 'm', '1Own', 0, 1, 0, 1, "
      "'[{\"id\":\"token:mined\",\"type\":\"validation\",\"data\":{},\"timestamp\":0}]')");
  token("again", "", "", old);
  db::Token again;
  again.TokenID = "again";
  ASSERT_TRUE(db_.InsertToken(again).ok());  // announced once more
  Exec("INSERT INTO transfers (token_id, from_address, to_address, amount) VALUES ('s0', '1X', '1Y', 5)");
  ASSERT_EQ(*db_.CountTokens(), 14);

  db::Database::RetentionRule rule;
  rule.own_addresses = {"1Own"};
  rule.keep_rows = 12;
  rule.batch_rows = 500;
  const SystemTime now = SystemClock().Now();
  auto first = db_.PruneGossipTokens(rule, now);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, 2);  // only the excess, oldest first
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tokens WHERE token_id IN ('s0', 's1')"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM transfers WHERE token_id = 's0'"), 0);
  EXPECT_EQ(*db_.PruneGossipTokens(rule, now), 0);  // at the cap: nothing to do

  rule.keep_rows = 0;
  rule.batch_rows = 1;
  rule.max_batches = 2;
  EXPECT_EQ(*db_.PruneGossipTokens(rule, now), 2);  // a pass is bounded
  rule.batch_rows = 3;
  rule.max_batches = 10;
  EXPECT_EQ(*db_.PruneGossipTokens(rule, now), 2);  // s4, s5: nothing else is stale
  std::vector<std::string> left;
  auto kept = db_.GetAllTokens();
  ASSERT_TRUE(kept.ok());
  for (const auto& t : *kept) left.push_back(t.TokenID);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"again", "fresh", "held", "issued", "local", "mined", "sent", "verified"}));
  // Forty days on, the re-announced and fresh tokens are stale too.
  EXPECT_EQ(*db_.PruneGossipTokens(rule, now + std::chrono::hours(24 * 41)), 2);
}

// Successive passes over one seeded table: each step's rule, the rows it
// must delete and the labels left after it, so the order of deletion shows.
struct PruneStep {
  int64_t keep_rows, batch_rows, max_batches, deleted;
  std::vector<std::string> left;
};

class RetentionTest : public DbTest {
 protected:
  void RunSteps(const std::function<Result<int64_t>(const db::Database::RetentionRule&, SystemTime)>& prune,
                const std::string& labels_sql, const std::vector<PruneStep>& steps) {
    const SystemTime now = SystemClock().Now();
    for (size_t i = 0; i < steps.size(); i++) {
      db::Database::RetentionRule rule;
      rule.own_addresses = {"1Own", "1Wallet"};
      rule.keep_rows = steps[i].keep_rows;
      rule.batch_rows = steps[i].batch_rows;
      rule.max_batches = steps[i].max_batches;
      auto got = prune(rule, now);
      ASSERT_TRUE(got.ok()) << "step " << i << ": " << got.error().message();
      EXPECT_EQ(*got, steps[i].deleted) << "step " << i;
      std::vector<std::string> left;
      ASSERT_TRUE(db_.WithConnection([&](sqlite3* c) -> Status {
                       db::Statement s(c, labels_sql);
                       for (;;) {
                         TR_ASSIGN(bool row, s.Step());
                         if (!row) return Ok();
                         left.emplace_back(s.Text(0));
                       }
                     })
                      .ok());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, steps[i].left) << "step " << i;
    }
  }
  const std::string old_ = "unixepoch() - 40 * 86400";
};

// Stale, unverified gossip transfers go lowest ID first down to the cap, a
// pass at most batch x batches; the operator's transfers either way, verified
// or locally made ones and fresh ones stay.
TEST_F(RetentionTest, PrunesStaleGossipTransfersOnly) {
  Exec("INSERT INTO tokens (token_id) VALUES ('tk')");
  auto transfer = [&](const std::string& txid, const std::string& from, const std::string& to, const std::string& peer,
                      const std::string& verified, const std::string& at) {
    Exec(
        fmt::format("INSERT INTO transfers (token_id, txid, from_address, to_address, amount, received_from_peer, "
                    "verified_at, created_at) VALUES ('tk', '{}', {}, '{}', 1, {}, {}, {})",
                    txid, from, to, peer, verified, at));
  };
  int i = 0;
  auto at = [&] { return fmt::format("{} + {}", old_, i++); };
  transfer("s0", "'1X'", "1Y", "'p'", "NULL", at());
  transfer("to_own", "'1X'", "1Own", "'p'", "NULL", at());
  transfer("s1", "'1X'", "1Y", "'p'", "NULL", at());
  transfer("from_wallet", "'1Wallet'", "1Y", "'p'", "NULL", at());
  transfer("s2", "NULL", "1Y", "'p'", "NULL", at());
  transfer("verified", "'1X'", "1Y", "'p'", "unixepoch()", at());
  transfer("local", "'1X'", "1Y", "NULL", "NULL", at());
  transfer("s3", "'1X'", "1Y", "'p'", "NULL", at());
  transfer("s4", "'1X'", "1Y", "'p'", "NULL", at());
  transfer("fresh", "'1X'", "1Y", "'p'", "NULL", "unixepoch()");
  const std::vector<std::string> kept = {"fresh", "from_wallet", "local", "to_own", "verified"};
  auto with = [&](std::vector<std::string> v) {
    v.insert(v.end(), kept.begin(), kept.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  RunSteps([&](const auto& r, SystemTime now) { return db_.PruneGossipTransfers(r, now); },
           "SELECT txid FROM transfers",
           {
               {10, 500, 4, 0, with({"s0", "s1", "s2", "s3", "s4"})},  // at the cap
               {8, 500, 4, 2, with({"s2", "s3", "s4"})},               // only the excess, oldest first
               {8, 500, 4, 0, with({"s2", "s3", "s4"})},
               {0, 1, 2, 2, with({"s4"})},  // a pass is bounded
               {0, 3, 10, 1, with({})},     // nothing else is stale
           });
}

// Stale peer blocks go in insertion order while more peer blocks than the
// cap are stored (the node's own blocks neither count nor go); fresh ones
// stay.
TEST_F(RetentionTest, PrunesStalePeerBlocksOnly) {
  int i = 0;
  auto block = [&](const std::string& hash, int own, const std::string& at) {
    Exec(
        fmt::format("INSERT INTO poi_blocks (hash, height, prev_hash, merkle_root, miner_address, timestamp, bits, "
                    "nonce, is_own, created_at) VALUES ('{}', {}, 'p', 'm', '1M', 0, 1, 0, {}, {})",
                    hash, i, own, at));
    i++;
  };
  block("p0", 0, old_ + " + 0");
  block("own0", 1, old_ + " + 1");
  block("p1", 0, old_ + " + 2");
  block("own1", 1, old_ + " + 3");
  block("p2", 0, old_ + " + 4");
  block("p3", 0, old_ + " + 5");
  block("p4", 0, old_ + " + 6");
  block("fresh", 0, "unixepoch()");
  RunSteps([&](const auto& r, SystemTime now) { return db_.PrunePeerBlocks(r, now); }, "SELECT hash FROM poi_blocks",
           {
               {6, 500, 4, 0, {"fresh", "own0", "own1", "p0", "p1", "p2", "p3", "p4"}},  // 6 peer blocks: at the cap
               {4, 500, 4, 2, {"fresh", "own0", "own1", "p2", "p3", "p4"}},
               {0, 1, 2, 2, {"fresh", "own0", "own1", "p4"}},
               {0, 3, 10, 1, {"fresh", "own0", "own1"}},
           });
  EXPECT_EQ(*db_.GetOwnBlockCount(), 2);
}

// Peers unseen for the stale time go longest unseen first (last seen, else
// first stored), whatever order they were stored in and whatever their
// status but connected; peers seen lately or connected stay.
TEST_F(RetentionTest, PrunesLongUnseenPeersOnly) {
  auto peer = [&](const std::string& id, const std::string& status, const std::string& seen,
                  const std::string& created) {
    Exec(
        fmt::format("INSERT INTO peers (peer_id, host, status, last_seen_at, created_at) "
                    "VALUES ('{}', 'h', {}, {}, {})",
                    id, status, seen, created));
  };
  const std::string recent = "unixepoch()";
  peer("q2", "'active'", old_ + " + 2", old_);
  peer("q0", "'unknown'", old_ + " + 0", old_);
  peer("connected", "'connected'", old_, old_);
  peer("q3", "NULL", old_ + " + 3", old_);
  peer("seen", "'active'", recent, old_);  // stored long ago, seen lately
  peer("q1", "'failed'", old_ + " + 1", recent);
  peer("never_seen_new", "'unknown'", "NULL", recent);
  peer("never_seen_old", "'unknown'", "NULL", old_ + " - 100");
  peer("q4", "'active'", old_ + " + 4", old_);
  const std::vector<std::string> kept = {"connected", "never_seen_new", "seen"};
  auto with = [&](std::vector<std::string> v) {
    v.insert(v.end(), kept.begin(), kept.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  RunSteps([&](const auto& r, SystemTime now) { return db_.PruneStalePeers(r, now); }, "SELECT peer_id FROM peers",
           {
               {9, 500, 4, 0, with({"never_seen_old", "q0", "q1", "q2", "q3", "q4"})},
               {7, 500, 4, 2, with({"q1", "q2", "q3", "q4"})},
               {0, 1, 2, 2, with({"q3", "q4"})},
               {0, 3, 10, 2, with({})},
           });
}

TEST_F(DbTest, BlocksStoreQueryAndLink) {
  EXPECT_TRUE(db_.GetChainTip().error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(db_.GetLatestPoIBlock().error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(*db_.GetPoIBlockCount(), 0);
  EXPECT_EQ(*db_.GetOwnBlockCount(), 0);
  EXPECT_TRUE(db_.GetRecentPoIBlocks(10, 0)->empty());
  EXPECT_TRUE(db_.GetBlockTimestampsSince(SystemTime())->empty());

  db::PoIBlock b1 = Block("h1", 1, true, 1000);
  b1.ItemsJSON = "[\"a\"]";
  b1.TargetHex = "0fff";
  ASSERT_TRUE(db_.InsertPoIBlock(b1).ok());
  ASSERT_TRUE(db_.InsertPoIBlock(b1).ok());  // duplicate ignored
  db::PoIBlock b2 = Block("h2", 2, false, 2000);
  b2.SourcePeer = "peerX";
  ASSERT_TRUE(db_.InsertPoIBlock(b2).ok());
  ASSERT_TRUE(db_.InsertPoIBlock(Block("h3", 3, true, 3000)).ok());
  EXPECT_EQ(*db_.GetPoIBlockCount(), 3);
  EXPECT_EQ(*db_.GetOwnBlockCount(), 2);
  auto tip = db_.GetChainTip();
  EXPECT_EQ(tip->hash, "h3");
  EXPECT_EQ(tip->height, 3);

  struct Page {
    int64_t limit, offset;
    std::vector<int64_t> heights;
  } pages[] = {{2, 0, {3, 2}}, {2, 2, {1}}, {-1, 0, {3, 2, 1}}, {10, -5, {3, 2, 1}}, {0, 0, {}}};
  for (const auto& p : pages) {
    auto r = db_.GetRecentPoIBlocks(p.limit, p.offset);
    ASSERT_TRUE(r.ok());
    std::vector<int64_t> got;
    for (const auto& b : *r) got.push_back(b.Height);
    EXPECT_EQ(got, p.heights) << p.limit << "," << p.offset;
  }

  auto since = db_.GetBlockTimestampsSince(FromUnixMillis(2000));
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ(UnixMillis((*since)[0]), 2000);

  ASSERT_TRUE(db_.UpdateBlockMintTxid("nope", "tx").ok());
  ASSERT_TRUE(db_.UpdateBlockMintTxid("h2", "txid2").ok());
  auto got = db_.GetPoIBlockByHash("h2");
  ASSERT_TRUE(got.ok());
  std::string json = ToJson(*got);
  EXPECT_NE(json.find("\"is_own\":false,\"mint_txid\":\"txid2\",\"source_peer\":\"peerX\",\"created_at\":"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("items_json"), std::string::npos);
  EXPECT_EQ(json.find("target_hex"), std::string::npos);
  std::string j1 = ToJson(*db_.GetPoIBlockByHash("h1"));
  EXPECT_EQ(j1.rfind("{\"hash\":\"h1\",\"height\":1,\"prev_hash\":\"prev\",\"merkle_root\":\"root\","
                     "\"miner_address\":\"1Miner\",\"timestamp\":1000,\"bits\":3,\"nonce\":42,\"version\":1,"
                     "\"item_count\":2,\"items_json\":\"[\\\"a\\\"]\",\"is_own\":true,\"target_hex\":\"0fff\","
                     "\"created_at\":",
                     0),
            0u)
      << j1;
  EXPECT_TRUE(db_.GetPoIBlockByHash("zzz").error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(db_.GetLatestPoIBlock()->Hash, "h3");
}

TEST_F(DbTest, MintClaimsTrackOwnMintedBlocksOnceAndKeepTheirOwnRows) {
  // Own blocks with and without a mint transaction, and a peer's block that
  // names one: only the node's own claims are tracked.
  ASSERT_TRUE(db_.InsertPoIBlock(Block("h1", 1)).ok());
  ASSERT_TRUE(db_.InsertPoIBlock(Block("h2", 2)).ok());
  ASSERT_TRUE(db_.InsertPoIBlock(Block("h3", 3)).ok());
  ASSERT_TRUE(db_.InsertPoIBlock(Block("p4", 4, false)).ok());
  Exec("UPDATE poi_blocks SET created_at = 100 WHERE hash = 'h1'");
  Exec("UPDATE poi_blocks SET created_at = 200 WHERE hash = 'h2'");
  ASSERT_TRUE(db_.UpdateBlockMintTxid("h1", "tx1").ok());
  ASSERT_TRUE(db_.UpdateBlockMintTxid("h2", "tx2").ok());
  ASSERT_TRUE(db_.UpdateBlockMintTxid("p4", "tx4").ok());
  const std::string blockBefore = ToJson(*db_.GetPoIBlockByHash("h1"));

  EXPECT_EQ(*db_.TrackNewMintClaims(500, 60, 1), 1);  // the limit holds; oldest block first
  EXPECT_EQ(db_.GetMintClaim("tx1")->value().CreatedAt, 100);
  EXPECT_FALSE(db_.GetMintClaim("tx2")->has_value());
  EXPECT_EQ(*db_.TrackNewMintClaims(600, 60, 10), 1);
  EXPECT_EQ(*db_.TrackNewMintClaims(600, 60, 10), 0);  // each once
  EXPECT_FALSE(db_.GetMintClaim("tx4")->has_value());
  EXPECT_EQ(ToJson(*db_.GetPoIBlockByHash("h1")), blockBefore);

  db::MintClaim c1 = db_.GetMintClaim("tx1")->value();
  EXPECT_EQ(ToJson(c1),
            "{\"txid\":\"tx1\",\"block_hash\":\"h1\",\"status\":\"pending\",\"bsv_block_height\":null,"
            "\"bsv_block_hash\":null,\"created_at\":100,\"checked_at\":null,\"proved_at\":null,"
            "\"next_check_at\":500,\"attempts\":0}");

  // Due: by next_check_at, the longest due first, up to now only.
  auto due = db_.GetDueMintClaims(550, 10);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].Txid, "tx1");
  EXPECT_EQ(db_.GetDueMintClaims(600, 10)->size(), 2u);

  c1.Status = db::claim_status::kConfirmed;
  c1.BSVBlockHeight = 900001;
  c1.BSVBlockHash = "bsvhash";
  c1.CheckedAt = 560;
  c1.ProvedAt = 560;
  c1.NextCheckAt.reset();
  c1.Attempts = 1;
  ASSERT_TRUE(db_.UpdateMintClaim(c1).ok());
  EXPECT_EQ(db_.GetMintClaim("tx1")->value().BSVBlockHeight, 900001);
  EXPECT_EQ(db_.GetDueMintClaims(10000, 10)->size(), 1u);  // a claim no longer checked is never due
  db::MintClaim ghost = c1;
  ghost.Txid = "nope";
  EXPECT_TRUE(db_.UpdateMintClaim(ghost).error().Is(ErrorKind::kNotFound));
  db::MintClaim bad = c1;
  bad.Status = "lost";  // not a status the table knows
  EXPECT_FALSE(db_.UpdateMintClaim(bad).ok());

  // An unproved claim waiting for a later check becomes due at once when
  // the headers reach its block, not before.
  db::MintClaim c2 = db_.GetMintClaim("tx2")->value();
  c2.Status = db::claim_status::kUnproved;
  c2.BSVBlockHeight = 800;
  c2.NextCheckAt = 5000;
  ASSERT_TRUE(db_.UpdateMintClaim(c2).ok());
  EXPECT_EQ(*db_.MakeUnprovedMintClaimsDue(700, 799), 0);
  EXPECT_EQ(*db_.MakeUnprovedMintClaimsDue(700, 800), 1);
  EXPECT_EQ(db_.GetMintClaim("tx2")->value().NextCheckAt, 700);
  EXPECT_EQ(*db_.MakeUnprovedMintClaimsDue(700, 900), 0);

  // Newest first, in pages and through the cursor alike.
  auto page = db_.GetMintClaimsPage(1, 0);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Txid, "tx2");
  EXPECT_EQ((*db_.GetMintClaimsPage(1, 1))[0].Txid, "tx1");
  auto cursor = db_.MintClaimCursor();
  EXPECT_EQ(cursor->Next(1)->at(0).Txid, "tx2");
  EXPECT_EQ(cursor->Next(5)->at(0).Txid, "tx1");
  EXPECT_TRUE(cursor->Next(5)->empty());

  auto some = db_.GetMintClaims({"tx2", "missing", "tx1'; DROP TABLE mint_claims; --"});
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].Txid, "tx2");
  EXPECT_TRUE(db_.GetMintClaims({})->empty());
  EXPECT_FALSE(db_.GetMintClaims(std::vector<std::string>(db::Database::kMaxClaimLookup + 1, "x")).ok());

  auto counts = db_.CountMintClaimsByStatus();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (std::vector<std::pair<std::string, int64_t>>{{"confirmed", 1}, {"unproved", 1}}));
  EXPECT_FALSE(db_.OldestPendingMintClaim()->has_value());
  ASSERT_TRUE(db_.InsertPoIBlock(Block("h5", 5)).ok());
  Exec("UPDATE poi_blocks SET created_at = 300, mint_txid = 'tx5' WHERE hash = 'h5'");
  ASSERT_EQ(*db_.TrackNewMintClaims(310, 60, 10), 1);
  EXPECT_EQ(db_.GetMintClaim("tx5")->value().NextCheckAt, 360);  // a fresh block waits the first minute
  EXPECT_EQ(*db_.OldestPendingMintClaim(), 300);
}

TEST_F(DbTest, ADatabaseFromBeforeClaimsGainsTheTableAtOpen) {
  ASSERT_TRUE(db_.InsertPoIBlock(Block("h1", 1)).ok());
  ASSERT_TRUE(db_.UpdateBlockMintTxid("h1", "tx1").ok());
  Exec("DROP TABLE mint_claims");
  db_.Close();
  ASSERT_TRUE(db_.Open(path_).ok());
  EXPECT_EQ(db_.GetPoIBlockByHash("h1")->MintTxid, "tx1");
  EXPECT_EQ(*db_.TrackNewMintClaims(1, 60, 10), 1);
}

}  // namespace
}  // namespace tallyrig
