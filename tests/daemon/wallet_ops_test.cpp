#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "support/temp_dir_test.h"
#include "util/log.h"
#include "wallet/wallet.h"

namespace tallyrig {
namespace {

namespace fs = std::filesystem;

// This and the next constant are two encodings that are both expected to load as kKeyOneAddress,
// so the encoding of a key must not change the address it funds from.
constexpr const char* kKeyOneWIF = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
constexpr const char* kKeyOneUncompressed = "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf";
constexpr const char* kKeyOneAddress = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH";
constexpr const char* kOtherAddress = "1GSRavj4XkgmFSNSxmiPJ9tWPS6uX69VfB";

class WalletOpsTest : public TempDirTest {
 protected:
  WalletOpsTest() : TempDirTest("wallet") {}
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
    cfg_.Wallet.Key.clear();
    cfg_.Wallet.Address.clear();
    SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    TempDirTest::TearDown();
  }
  std::vector<std::string> WalletLines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.rfind("[wallet]", 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> AllLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  void StoreWIF(const std::string& wif) {
    db::Database db;
    ASSERT_TRUE(db.Open(cfg_.DBPath()).ok());
    ASSERT_TRUE(db.SetConfig("wallet_wif", wif).ok());
    db.Close();
  }

  config::Config cfg_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

TEST_F(WalletOpsTest, StartTimeResolution) {
  std::string badChecksum = kKeyOneWIF;
  badChecksum.back() = 'm';
  struct Case {
    const char* name;
    std::string key, address, stored;
    Lines lines;
    std::string rewards;      // "*" = the generated wallet's address
    std::string wallet;       // held wallet's address; "" none; "*" generated
    std::string storedAfter;  // "*" = the generated WIF; "-" = absent
  };
  std::vector<Case> cases = {
      {"default address, no key",
       "",
       kOtherAddress,
       "",
       {"[wallet] Mining rewards → 1GSRavj4XkgmFSNSxmiPJ9tWPS6uX69VfB"},
       kOtherAddress,
       "",
       "-"},
      {"uncompressed key and another rewards address",
       kKeyOneUncompressed,
       kOtherAddress,
       "",
       {"[wallet] Loaded key, address: 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH",
        "[wallet] Loaded signing key (funding address: 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH)",
        "[wallet] Mining rewards → 1GSRavj4XkgmFSNSxmiPJ9tWPS6uX69VfB (funding via 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH)"},
       kOtherAddress,
       kKeyOneAddress,
       "-"},
      {"key and its own address",
       kKeyOneWIF,
       kKeyOneAddress,
       "",
       {"[wallet] Loaded key, address: 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH",
        "[wallet] Loaded signing key (funding address: 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH)",
        "[wallet] Mining rewards → 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"},
       kKeyOneAddress,
       kKeyOneAddress,
       "-"},
      {"key only: the stored key is not read",
       kKeyOneWIF,
       "",
       "garbage",
       {"[wallet] Loaded key, address: 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH",
        "[wallet] Loaded signing key (funding address: 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH)"},
       kKeyOneAddress,
       kKeyOneAddress,
       "garbage"},
      {"stored key",
       "",
       "",
       kKeyOneWIF,
       {"[wallet] Loaded key, address: 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH",
        "[wallet] Loaded persisted wallet: 1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"},
       kKeyOneAddress,
       kKeyOneAddress,
       kKeyOneWIF},
      {"bad key and bad stored key: a new key replaces the stored one",
       badChecksum,
       "",
       "0OIl",
       {"[wallet] WIF load failed: decode WIF: checksum mismatch (continuing without signing key)",
        "[wallet] DB WIF load failed: decode WIF: bad character in encoding (will regenerate)",
        "[wallet] Generated and saved new wallet: *"},
       "*",
       "*",
       "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDir();
    if (!c.stored.empty()) StoreWIF(c.stored);
    ClearLines();
    cfg_.Wallet.Key = c.key;
    cfg_.Wallet.Address = c.address;
    daemon::Daemon d(cfg_, std::stop_source());
    ASSERT_TRUE(d.Start().ok());
    auto held = d.CurrentWallet();
    std::string generated = held ? held->Address() : "";
    auto subst = [&](std::string s) {
      if (auto p = s.find('*'); p != std::string::npos) s.replace(p, 1, generated);
      return s;
    };
    Lines want;
    for (const auto& l : c.lines) want.push_back(subst(l));
    EXPECT_EQ(WalletLines(), want);
    EXPECT_EQ(d.RewardsAddress(), subst(c.rewards));
    EXPECT_EQ(held ? held->Address() : "", subst(c.wallet));
    auto stored = d.DB().GetConfig("wallet_wif");
    if (c.storedAfter == "-") {
      EXPECT_FALSE(stored.ok());
    } else {
      ASSERT_TRUE(stored.ok());
      EXPECT_EQ(*stored, c.storedAfter == "*" ? held->WIF() : c.storedAfter);
    }
    if (held) {
      EXPECT_EQ(*d.ExportWIF(), c.key.empty() || c.key == badChecksum ? held->WIF() : c.key);
      ValueMap st = d.WalletStatus();
      EXPECT_EQ(FormatEntry(st, "address"), held->Address());
      EXPECT_EQ(FormatEntry(st, "public_key"), HexEncode(held->PublicKey()));
      EXPECT_EQ(st.size(), 2u);
    } else {
      EXPECT_TRUE(d.WalletStatus().empty());
      auto wif = d.ExportWIF();
      ASSERT_FALSE(wif.ok());
      EXPECT_EQ(wif.error().message(), "no wallet loaded");
    }
    d.Stop();
  }
}

TEST_F(WalletOpsTest, GeneratedWalletIsReloadedOnTheNextStart) {
  std::string address;
  {
    daemon::Daemon d(cfg_, std::stop_source());
    ASSERT_TRUE(d.Start().ok());
    address = d.RewardsAddress();
    ASSERT_EQ(address[0], '1');
    d.Stop();
  }
  ClearLines();
  daemon::Daemon d(cfg_, std::stop_source());
  ASSERT_TRUE(d.Start().ok());
  EXPECT_EQ(d.RewardsAddress(), address);
  Lines lines = WalletLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[wallet] Loaded persisted wallet: " + address);
  d.Stop();
}

TEST_F(WalletOpsTest, RunTimeReplacement) {
  cfg_.Wallet.Address = kOtherAddress;
  daemon::Daemon d(cfg_, std::stop_source());
  ASSERT_TRUE(d.Start().ok());

  Status bad = d.ImportWallet("not a wif");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid WIF: decode WIF: bad character in encoding");
  EXPECT_TRUE(d.WalletStatus().empty());
  EXPECT_FALSE(d.DB().GetConfig("wallet_wif").ok());

  ClearLines();
  ASSERT_TRUE(d.ImportWallet(kKeyOneUncompressed).ok());
  EXPECT_EQ(FormatEntry(d.WalletStatus(), "address"), kKeyOneAddress);
  EXPECT_EQ(*d.ExportWIF(), kKeyOneUncompressed);
  EXPECT_EQ(*d.DB().GetConfig("wallet_wif"), kKeyOneUncompressed);
  EXPECT_EQ(WalletLines().back(), std::string("[wallet] Imported wallet: ") + kKeyOneAddress);

  ASSERT_TRUE(d.GenerateNewWallet().ok());
  std::string fresh = FormatEntry(d.WalletStatus(), "address");
  EXPECT_NE(fresh, kKeyOneAddress);
  EXPECT_EQ(WalletLines().back(), "[wallet] Generated new wallet: " + fresh);
  EXPECT_EQ(*d.DB().GetConfig("wallet_wif"), *d.ExportWIF());
  // A failed import leaves the held and the stored key alone.
  EXPECT_FALSE(d.ImportWallet("").ok());
  EXPECT_EQ(FormatEntry(d.WalletStatus(), "address"), fresh);
  // Blocks keep the rewards address decided at start.
  EXPECT_EQ(d.RewardsAddress(), kOtherAddress);

  for (const auto& l : AllLines()) {
    EXPECT_EQ(l.find(kKeyOneUncompressed), std::string::npos) << l;
    EXPECT_EQ(l.find(*d.ExportWIF()), std::string::npos) << l;
  }

  // After the database is closed a replacement fails and changes nothing.
  d.Stop();
  Status closed = d.GenerateNewWallet();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message().rfind("persist wallet: ", 0), 0u) << closed.error().message();
  EXPECT_EQ(FormatEntry(d.WalletStatus(), "address"), fresh);
}

// Every key the node stops using stays in wallet_key_history, and the
// README's query gets it back from the file after the node has stopped.
TEST_F(WalletOpsTest, ReplacedKeysAreKeptAndRecoverable) {
  // A stored key that no longer loads is replaced at start, and kept too.
  StoreWIF("not a key any more");
  daemon::Daemon d(cfg_, std::stop_source());
  ASSERT_TRUE(d.Start().ok());
  std::string first = *d.ExportWIF();
  std::string firstAddress = FormatEntry(d.WalletStatus(), "address");
  ASSERT_TRUE(d.ImportWallet(kKeyOneWIF).ok());
  ASSERT_TRUE(d.ImportWallet(kKeyOneWIF).ok());  // the same key again: nothing retired
  ASSERT_TRUE(d.GenerateNewWallet().ok());
  std::string second = *d.ExportWIF();
  ASSERT_TRUE(d.GenerateNewWallet().ok());
  std::string current = *d.ExportWIF();
  // The tools' answers are as before: the held key is the new one.
  EXPECT_EQ(*d.DB().GetConfig("wallet_wif"), current);
  auto history = d.DB().GetWalletKeyHistory();
  ASSERT_TRUE(history.ok());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& k : *history) {
    got.emplace_back(k.wif, k.address);
    EXPECT_GT(k.retired_at, 1700000000);
  }
  std::vector<std::pair<std::string, std::string>> want{{"not a key any more", ""},
                                                        {first, firstAddress},
                                                        {kKeyOneWIF, kKeyOneAddress},
                                                        {second, wallet::Wallet::Parse(second)->Address()}};
  EXPECT_EQ(got, want);
  for (const auto& l : AllLines()) EXPECT_EQ(l.find(second), std::string::npos) << l;
  d.Stop();

  // Recovery as the README shows it, on the file alone.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(cfg_.DBPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT wif FROM wallet_key_history WHERE address = ? ORDER BY retired_at DESC LIMIT 1",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, kKeyOneAddress, -1, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), kKeyOneWIF);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(WalletOpsTest, ConcurrentReplacementsLeaveStoredAndHeldInStep) {
  cfg_.Wallet.Address = kOtherAddress;
  daemon::Daemon d(cfg_, std::stop_source());
  ASSERT_TRUE(d.Start().ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      ValueMap st = d.WalletStatus();
      if (st.empty()) continue;
      auto pub = HexDecode(FormatEntry(st, "public_key"));
      wallet::CompressedPubKey k{};
      std::copy(pub->begin(), pub->end(), k.begin());
      if (wallet::P2PKHAddress(k) != FormatEntry(st, "address")) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Status st = (t + i) % 2 == 0 ? d.GenerateNewWallet() : d.ImportWallet(kKeyOneWIF);
        EXPECT_TRUE(st.ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(*d.DB().GetConfig("wallet_wif"), *d.ExportWIF());
  d.Stop();
}

}  // namespace
}  // namespace tallyrig
