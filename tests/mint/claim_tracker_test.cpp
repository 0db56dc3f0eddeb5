#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bsv_fake_http.h"
#include "db/db.h"
#include "db/statement.h"
#include "mint/claim_tracker.h"
#include "sdk_merkle_vector.h"
#include "support/log_capture.h"
#include "support/temp_dir_test.h"
#include "util/encoding.h"

namespace tallyrig {
namespace {

using testing::FakeHttp;

std::string Reverse(const std::string& hex) {
  Bytes b = *HexDecode(hex);
  std::reverse(b.begin(), b.end());
  return HexEncode(b);
}

// The header store as the tracker sees it, internal byte order.
class FakeHeaders : public mint::HeaderRoots {
 public:
  Result<std::optional<Header>> HeaderAt(int64_t height) override {
    std::lock_guard l(mu_);
    auto it = headers_.find(height);
    if (it == headers_.end()) return std::optional<Header>();
    return std::optional<Header>(it->second);
  }
  int64_t HighestHeight() override {
    std::lock_guard l(mu_);
    return headers_.empty() ? -1 : headers_.rbegin()->first;
  }
  void Put(int64_t height, std::string hash, std::string root) {
    std::lock_guard l(mu_);
    headers_[height] = Header{std::move(hash), std::move(root)};
  }

 private:
  std::mutex mu_;
  std::map<int64_t, Header> headers_;
};

constexpr int64_t kHeight = 900001;
const std::string kHeaderHash = "00000000000000000abcdef0123456789abcdef0123456789abcdef012345678";  // display

std::string Mined(const std::string& path, int64_t height = kHeight) {
  return fmt::format(R"({{"txid":"x","txStatus":"MINED","blockHash":"{}","blockHeight":{},"merklePath":"{}"}})",
                     kHeaderHash, height, path);
}

class ClaimTrackerTest : public TempDirTest {
 protected:
  ClaimTrackerTest() : TempDirTest("claims") {}
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(db_.Open((dir_ / "t.db").string()).ok());
    ASSERT_TRUE(arc_.ok());
  }
  void TearDown() override {
    tracker_.reset();
    db_.Close();
    TempDirTest::TearDown();
  }

  // An own block claimed with txid, stored now.
  void Claimed(const std::string& hash, const std::string& txid) {
    db::PoIBlock b;
    b.Hash = hash;
    b.Height = ++height_;
    b.PrevHash = "p";
    b.MerkleRoot = "r";
    b.MinerAddress = "1M";
    b.IsOwn = true;
    ASSERT_TRUE(db_.InsertPoIBlock(b).ok());
    ASSERT_TRUE(db_.UpdateBlockMintTxid(hash, txid).ok());
    Status st = db_.WithConnection([&](sqlite3* c) {
      return db::Statement(c, fmt::format("UPDATE poi_blocks SET created_at = {} WHERE hash = '{}'", Now(), hash))
          .Exec();
    });
    ASSERT_TRUE(st.ok());
  }
  int64_t Now() const { return UnixSeconds(clock_.Now()); }
  void Answer(const std::string& txid, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[txid] = FakeHttp::Answer{status, std::move(body)};
  }
  db::MintClaim Claim(const std::string& txid) { return db_.GetMintClaim(txid)->value(); }
  mint::ClaimTracker& Tracker() {
    if (!tracker_) tracker_ = std::make_unique<mint::ClaimTracker>(db_, headers_, arc_.URL(), "sekrit-key", clock_);
    return *tracker_;
  }
  // Takes the claims stored so far into tracking: due in a minute.
  void Track() { ASSERT_EQ(Tracker().RunOnce({}), 0); }
  // Moves the clock past the first check and runs one pass.
  int64_t Pass(std::chrono::seconds advance = std::chrono::seconds(61)) {
    clock_.Advance(advance);
    return Tracker().RunOnce({});
  }
  void HeaderWithRoot(const std::string& displayRoot) {
    headers_.Put(kHeight, Reverse(kHeaderHash), Reverse(displayRoot));
  }

  FakeHttp::Answer answer(const FakeHttp::Request& r) {
    std::lock_guard l(mu_);
    const std::string prefix = "/v1/tx/";
    if (r.method != "GET" || r.target.rfind(prefix, 0) != 0) return {400, "{}"};
    auto it = answers_.find(r.target.substr(prefix.size()));
    if (it == answers_.end()) return {404, R"({"status":404,"title":"Not found"})"};
    return it->second;
  }

  db::Database db_;
  FakeClock clock_;
  FakeHeaders headers_;
  std::mutex mu_;
  std::map<std::string, FakeHttp::Answer> answers_;
  FakeHttp arc_{[this](const FakeHttp::Request& r) { return answer(r); }};
  std::unique_ptr<mint::ClaimTracker> tracker_;
  int64_t height_ = 0;
  LogCapture logs_;
};

TEST_F(ClaimTrackerTest, EachAnswerBecomesItsOutcome) {
  Bytes flipped = *HexDecode(kPath2);
  flipped.back() ^= 0x01;
  const std::string wrongRoot(64, 'e');
  struct Case {
    const char* name;
    std::string txid;
    int http;
    std::string body;
    const char* status;
    bool checkedAgain;
  } cases[] = {
      {"mined and proved", kTxIDs[2], 200, Mined(kPath2), "confirmed", false},
      {"the other path of the block", kTxIDs[4], 200, Mined(kPath4), "confirmed", false},
      {"one flipped byte in the path", kTxIDs[3], 200, Mined(HexEncode(flipped)), "mismatch", true},
      {"a path of another transaction", kTxIDs[0], 200, Mined(kPath2), "mismatch", true},
      {"ARC's height is not the path's", kTxIDs[1], 200, Mined(kPath2, kHeight + 1), "mismatch", true},
      {"a path that does not parse", std::string(64, 'a'), 200, Mined("00"), "mismatch", true},
      {"rejected", std::string(64, 'b'), 200, R"({"txStatus":"REJECTED","extraInfo":"bad\nline"})", "rejected", false},
      {"double spend", std::string(64, 'c'), 200, R"({"txStatus":"DOUBLE_SPEND_ATTEMPTED"})", "double_spent", true},
      {"seen, not mined", std::string(64, 'd'), 200, R"({"txStatus":"SEEN_ON_NETWORK"})", "pending", true},
      {"mined without a path", std::string(63, 'd') + "0", 200, R"({"txStatus":"MINED","blockHeight":900001})",
       "pending", true},
      {"unknown to ARC", std::string(64, 'f'), 0, "", "pending", true},
      {"a server error", std::string(63, 'f') + "0", 500, "oops", "pending", true},
      {"an unreadable answer", std::string(63, 'f') + "1", 200, "{\"txStatus\":7}", "pending", true},
  };
  HeaderWithRoot(kRoot);
  int n = 0;
  for (const auto& c : cases) {
    Claimed("b" + std::to_string(n++), c.txid);
    if (c.http != 0) Answer(c.txid, c.http, c.body);
  }
  Track();
  EXPECT_EQ(Pass(), static_cast<int64_t>(std::size(cases)));
  const int64_t checkedAt = Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::MintClaim got = Claim(c.txid);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Attempts, 1);
    EXPECT_EQ(got.CheckedAt, checkedAt);
    EXPECT_EQ(got.NextCheckAt.has_value(), c.checkedAgain);
    if (got.Status == "confirmed") {
      EXPECT_EQ(got.BSVBlockHeight, kHeight);
      EXPECT_EQ(got.BSVBlockHash, kHeaderHash);
      EXPECT_EQ(got.ProvedAt, checkedAt);
    } else {
      EXPECT_FALSE(got.ProvedAt.has_value());
    }
  }
  // ARC's texts stay on their line.
  EXPECT_EQ(logs_.Count("rejected (ARC rejected it: \"bad\\nline\")"), 1);
  // The mismatches are said plainly, with the transaction in full.
  EXPECT_EQ(logs_.Count("NOT confirmed"), 4);
  EXPECT_EQ(logs_.Count("NOT confirmed: ARC's proof does not match our headers (merkle path gives root"), 1);
  EXPECT_EQ(logs_.Count("Claim " + kTxIDs[3] + " NOT confirmed"), 1);

  // Every request asked for one transaction, with the key as a bearer
  // token, which no log line shows.
  auto reqs = arc_.Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (const auto& r : reqs) EXPECT_EQ(r.header("authorization"), "Bearer sekrit-key");
  for (const auto& l : logs_.Lines()) EXPECT_EQ(l.find("sekrit"), std::string::npos) << l;

  // A header that disagrees turns a proof into a mismatch, never confirmed.
  Claimed("late", std::string(64, '9'));
  Answer(std::string(64, '9'), 200, Mined(kPath2));
  HeaderWithRoot(wrongRoot);
  Track();
  Pass();
  EXPECT_EQ(Claim(std::string(64, '9')).Status, "mismatch");
}

TEST_F(ClaimTrackerTest, UnprovedUntilTheHeadersReachTheBlockThenConfirmed) {
  Claimed("b1", kTxIDs[2]);
  Answer(kTxIDs[2], 200, Mined(kPath2));
  headers_.Put(kHeight - 1, std::string(64, '1'), std::string(64, '2'));
  Track();
  ASSERT_EQ(Pass(), 1);
  db::MintClaim c = Claim(kTxIDs[2]);
  EXPECT_EQ(c.Status, "unproved");
  EXPECT_EQ(c.BSVBlockHeight, kHeight);
  ASSERT_TRUE(c.NextCheckAt.has_value());
  EXPECT_GT(*c.NextCheckAt, Now() + 60);
  // Headers that stop short of the block change nothing.
  EXPECT_EQ(Pass(std::chrono::seconds(1)), 0);
  // The sync brings the block's header: checked at once, not on schedule.
  HeaderWithRoot(kRoot);
  EXPECT_EQ(Pass(std::chrono::seconds(1)), 1);
  EXPECT_EQ(Claim(kTxIDs[2]).Status, "confirmed");
  EXPECT_EQ(Claim(kTxIDs[2]).Attempts, 2);
}

TEST_F(ClaimTrackerTest, BacksOffFromAMinuteToAnHourAndStopsAfterAWeek) {
  const std::string tx(64, 'd');
  Claimed("b1", tx);
  Answer(tx, 200, R"({"txStatus":"SEEN_ON_NETWORK"})");
  const int64_t created = Now();
  Track();
  EXPECT_EQ(Pass(std::chrono::seconds(59)), 0);  // the first check waits a minute
  int64_t waited = 0;
  std::vector<int64_t> waits;
  for (int i = 0; i < 400; ++i) {
    clock_.Advance(std::chrono::seconds(waited == 0 ? 1 : waited));
    if (Tracker().RunOnce({}) != 1) break;
    db::MintClaim c = Claim(tx);
    if (!c.NextCheckAt) break;
    waited = *c.NextCheckAt - Now();
    waits.push_back(waited);
  }
  ASSERT_GE(waits.size(), 8u);
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 7),
            (std::vector<int64_t>{120, 240, 480, 960, 1920, 3600, 3600}));
  db::MintClaim last = Claim(tx);
  EXPECT_FALSE(last.NextCheckAt.has_value());
  EXPECT_GE(*last.CheckedAt - created, 7 * 24 * 3600);
  EXPECT_LT(*last.CheckedAt - created, 7 * 24 * 3600 + 3600);
  EXPECT_EQ(last.Status, "pending");
  EXPECT_EQ(logs_.Count("no longer checked"), 1);
  const size_t asked = arc_.Requests().size();
  Pass(std::chrono::hours(48));
  EXPECT_EQ(arc_.Requests().size(), asked);
}

TEST_F(ClaimTrackerTest, AClaimOlderThanTheFirstWaitIsCheckedOnTheFirstPass) {
  // Blocks claimed while the node ran without the tracker (or before a
  // restart) have waited long enough already.
  Claimed("b1", kTxIDs[2]);
  Answer(kTxIDs[2], 200, Mined(kPath2));
  HeaderWithRoot(kRoot);
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(Tracker().RunOnce({}), 1);
  EXPECT_EQ(Claim(kTxIDs[2]).Status, "confirmed");
}

TEST_F(ClaimTrackerTest, AnARCThatDoesNotAnswerEndsThePassWithOneLine) {
  // A port nothing listens on: the first request fails, the others of the
  // pass are not made, and the log says so once.
  std::string url;
  {
    FakeHttp gone([](const FakeHttp::Request&) { return FakeHttp::Answer{}; });
    url = gone.URL();
  }
  tracker_ = std::make_unique<mint::ClaimTracker>(db_, headers_, url, "", clock_);
  for (int i = 0; i < 3; i++) Claimed("b" + std::to_string(i), std::string(64, static_cast<char>('a' + i)));
  Track();
  EXPECT_EQ(Pass(), 1);
  int asked = 0;
  for (int i = 0; i < 3; i++) asked += Claim(std::string(64, static_cast<char>('a' + i))).Attempts;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(logs_.Count("ARC status request failed"), 1);
  // The one that was tried waits its turn; the others go next time.
  EXPECT_EQ(Pass(std::chrono::seconds(1)), 1);
  EXPECT_EQ(logs_.Count("ARC status request failed"), 2);
}

TEST_F(ClaimTrackerTest, ATransactionIDThatIsNotOneIsNeverPutInARequest) {
  Claimed("b1", "../../v1/policy?x=");
  Track();
  ASSERT_EQ(Pass(), 1);
  EXPECT_TRUE(arc_.Requests().empty());
  db::MintClaim c = Claim("../../v1/policy?x=");
  EXPECT_EQ(c.Status, "pending");
  EXPECT_FALSE(c.NextCheckAt.has_value());
}

TEST_F(ClaimTrackerTest, StopEndsTheTaskWhileARCHoldsTheRequest) {
  std::atomic<bool> release{false};
  std::atomic<int> asked{0};
  FakeHttp slow([&](const FakeHttp::Request&) {
    asked++;
    for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return FakeHttp::Answer{200, R"({"txStatus":"MINED"})"};
  });
  ASSERT_TRUE(slow.ok());
  Claimed("b1", kTxIDs[2]);
  mint::ClaimTrackerConfig cfg;
  cfg.FirstCheck = std::chrono::seconds(0);
  cfg.Tick = std::chrono::milliseconds(20);
  mint::ClaimTracker t(db_, headers_, slow.URL(), "", SystemClock(), cfg);
  t.Start();
  for (int i = 0; i < 200 && asked == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(asked, 1);
  auto start = std::chrono::steady_clock::now();
  t.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  release = true;
  // The cut-short check stored nothing: it is asked again next time.
  EXPECT_EQ(Claim(kTxIDs[2]).Attempts, 0);
  EXPECT_EQ(logs_.Count("Claim tracker started"), 1);
}

TEST_F(ClaimTrackerTest, WakeLooksAtANewClaimWithoutWaitingForTheTick) {
  mint::ClaimTrackerConfig cfg;
  cfg.FirstCheck = std::chrono::seconds(0);
  cfg.Tick = std::chrono::hours(1);
  Answer(kTxIDs[2], 200, Mined(kPath2));
  HeaderWithRoot(kRoot);
  mint::ClaimTracker t(db_, headers_, arc_.URL(), "", SystemClock(), cfg);
  t.Start();
  ASSERT_TRUE(logs_.WaitFor("Claim tracker started"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Claimed("b1", kTxIDs[2]);
  t.Wake();
  EXPECT_TRUE(logs_.WaitFor("confirmed at BSV height 900001", 1, std::chrono::seconds(10)));
  t.Stop();
}

}  // namespace
}  // namespace tallyrig
