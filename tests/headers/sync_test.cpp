#include "headers/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "db/statement.h"
#include "fake_bhs.h"
#include "headers/fetch_window.h"
#include "support/temp_dir_test.h"
#include "util/log.h"

namespace tallyrig::headers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallyrig::testing::FakeBHS;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// TearDown searches every captured log line for this value, so each test on the fixture also
// checks that the key is not logged.
constexpr const char* kKey = "k3y-SECRET-0123456";
constexpr const char* kByHeight = "/api/v1/chain/header/byHeight";
constexpr const char* kState = "/api/v1/chain/header/state/";
constexpr const char* kTip = "/api/v1/chain/tip/longest";
constexpr const char* kVerify = "/api/v1/chain/merkleroot/verify";

// Converts between the service's display form and the stored, byte-reversed form. Input must be
// valid hex, since value() is taken unchecked.
std::string Rev(const std::string& display) { return ReverseHashHex(display).value(); }

// Collects log messages (without the date and time) and lets a test wait
// for one.
class LogCapture {
 public:
  // The sink is called from the service's threads, hence the lock, and the notify wakes a test
  // blocked in WaitFor.
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::string msg(line.size() > 20 ? line.substr(20) : line);
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(msg));
      cv_.notify_all();
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }

  // Returns a copy and keeps the lines, so counts add up over all services a test runs.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::string> Matching(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // A line from an earlier service satisfies this at once. Tests that start a second service
  // therefore count the matching lines instead.
  bool WaitFor(const std::string& part, std::chrono::milliseconds max = 20s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, max, [&] {
      for (auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Tries the condition before it looks at the clock, so it holds even if it became true during the
// last sleep. For state that has no notification, such as progress values and request counts.
template <typename F>
bool WaitUntil(F pred, std::chrono::milliseconds max = 20s) {
  auto end = std::chrono::steady_clock::now() + max;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class SyncTest : public TempDirTest {
 protected:
  SyncTest() : TempDirTest("hsync") {}
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(db_.Open((dir_ / "tallyrig.db").string()).ok());
    ASSERT_TRUE(store_.EnsureSchema().ok());
  }
  void TearDown() override {
    // Runs after the test body, when its services are destroyed, so lines logged while stopping
    // are covered as well.
    for (const auto& l : log_.Lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << "API key logged: " << l;
    db_.Close();
    TempDirTest::TearDown();
  }

  SyncConfig Cfg() {
    SyncConfig c;
    c.BHSURL = fake_.URL();
    c.BHSAPIKey = kKey;
    c.SyncOnBoot = true;
    // Long enough that no poll happens during a test; the tests about polling set their own
    // interval.
    c.PollInterval = 1h;
    c.BatchSize = 20;
    c.RetryDelay = 1ms;
    return c;
  }

  // Heights asked for with byHeight, in order.
  std::vector<int64_t> AskedHeights() {
    std::vector<int64_t> out;
    for (auto& r : fake_.Requests()) {
      if (r.target.rfind(kByHeight, 0) == 0) out.push_back(std::stoll(r.target.substr(r.target.find('=') + 1)));
    }
    return out;
  }

  LogCapture log_;
  db::Database db_;
  HeaderStore store_{db_};
  // The tip is height 50, which makes 51 headers, because height 0 counts.
  FakeBHS fake_{50};
  FakeClock clock_{SystemTime(std::chrono::seconds(1800000000))};
};

TEST_F(SyncTest, InitialSyncFromEmptyStoreToTip) {
  SyncService svc(Cfg(), store_, clock_);
  svc.Start();
  ASSERT_TRUE(log_.WaitFor("Initial sync complete"));
  svc.Stop();

  EXPECT_THAT(log_.Matching("[headers]"), ElementsAre("[headers] Starting initial sync...",
                                                      "[headers] Syncing from height 0 to 50 (51 headers to fetch)",
                                                      "[headers] Initial sync complete: 51 headers stored, highest=50",
                                                      "[headers] Sync service stopped"));
  EXPECT_EQ(store_.Count().value(), 51);
  // Hashes are stored byte-reversed against the service's display form.
  auto h10 = store_.GetByHeight(10).value().value();
  EXPECT_EQ(h10.Hash, Rev(FakeBHS::HashAt(10)));
  EXPECT_EQ(h10.MerkleRoot, Rev(FakeBHS::MerkleAt(10)));
  EXPECT_EQ(h10.PrevHash, Rev(FakeBHS::HashAt(9)));
  EXPECT_EQ(h10.Version, 536870912);
  EXPECT_EQ(h10.Timestamp, 1231006505 + 6000);
  EXPECT_EQ(h10.Bits, 486604799);
  EXPECT_EQ(h10.Nonce, static_cast<uint32_t>(10 * 2654435761u));
  EXPECT_EQ(store_.GetByHeight(0).value()->PrevHash, std::string(64, '0'));

  SyncProgress p = svc.Progress();
  EXPECT_EQ(p.TotalHeaders, 51);
  EXPECT_EQ(p.HighestHeight, 50);
  EXPECT_EQ(p.ChainTipHeight, 50);
  EXPECT_FALSE(p.IsSyncing);
  EXPECT_EQ(p.LastSyncedAt, 1800000000);

  // Heights in flight together reach the service in any order, each once.
  auto asked = AskedHeights();
  std::sort(asked.begin(), asked.end());
  ASSERT_EQ(asked.size(), 51u);
  for (int64_t h = 0; h <= 50; h++) EXPECT_EQ(asked[h], h);
  EXPECT_EQ(fake_.Count(kState), 51u);
  EXPECT_EQ(fake_.Count(kState + FakeBHS::HashAt(7)), 1u);  // the state route takes the display form
  for (auto& r : fake_.Requests()) EXPECT_EQ(r.authorization, std::string("Bearer ") + kKey) << r.target;
}

TEST_F(SyncTest, ResumesWhereItStopped) {
  fake_.SetTip(29);
  {
    SyncService svc(Cfg(), store_, clock_);
    svc.Start();
    ASSERT_TRUE(log_.WaitFor("Initial sync complete"));
    svc.Stop();
  }
  // Cleared so that the checks below see only what the later services ask for.
  fake_.ClearRequests();
  {
    SyncService svc(Cfg(), store_, clock_);
    svc.Start();
    ASSERT_TRUE(log_.WaitFor("Already synced"));
    svc.Stop();
    EXPECT_EQ(log_.Matching("Already synced").front(), "[headers] Already synced to tip 29 (30 headers stored)");
    // The totals cover the whole store, though this service fetched nothing itself.
    EXPECT_EQ(svc.Progress().TotalHeaders, 30);
    EXPECT_EQ(svc.Progress().HighestHeight, 29);
    EXPECT_TRUE(AskedHeights().empty());
  }
  fake_.SetTip(45);
  {
    SyncService svc(Cfg(), store_, clock_);
    svc.Start();
    // The first service's completion line is still in the capture, so the second one has to be
    // counted.
    ASSERT_TRUE(WaitUntil([&] { return log_.Matching("Initial sync complete").size() == 2; }));
    svc.Stop();
  }
  // Resumes at the highest stored height plus one: 45 - 30 + 1 = 16 headers.
  EXPECT_EQ(log_.Matching("Syncing from").back(), "[headers] Syncing from height 30 to 45 (16 headers to fetch)");
  EXPECT_EQ(log_.Matching("Initial sync complete").back(),
            "[headers] Initial sync complete: 46 headers stored, highest=45");
  auto asked = AskedHeights();
  std::sort(asked.begin(), asked.end());  // in flight together: any order
  ASSERT_EQ(asked.size(), 16u);
  EXPECT_EQ(asked.front(), 30);
  EXPECT_EQ(asked.back(), 45);
}

TEST_F(SyncTest, PollingCatchesUpAndFollowsTheTip) {
  fake_.SetTip(20);
  SyncConfig c = Cfg();
  // Without the initial sync, the polls have to fill the empty store from height 0.
  c.SyncOnBoot = false;
  c.PollInterval = 15ms;
  SyncService svc(c, store_, clock_);
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return svc.Progress().HighestHeight == 20; }));
  EXPECT_EQ(svc.Progress().TotalHeaders, 21);
  EXPECT_EQ(svc.Progress().LastSyncedAt, 1800000000);

  // Polls without new blocks change nothing but the tip they saw.
  clock_.Advance(100s);
  size_t tips = fake_.Count(kTip);
  // Two more tip queries, not one: the first may belong to a poll that was already under way, and
  // the arrival of the second means a whole poll ended after the clock moved. Otherwise the
  // unchanged time below could just be read too early.
  ASSERT_TRUE(WaitUntil([&] { return fake_.Count(kTip) >= tips + 2; }));
  EXPECT_EQ(svc.Progress().LastSyncedAt, 1800000000);

  fake_.SetTip(26);
  ASSERT_TRUE(WaitUntil([&] { return svc.Progress().HighestHeight == 26; }));
  svc.Stop();
  SyncProgress p = svc.Progress();
  EXPECT_EQ(p.TotalHeaders, 27);
  EXPECT_EQ(p.ChainTipHeight, 26);
  // 100 s after the start value: the time moves only when a poll has stored something.
  EXPECT_EQ(p.LastSyncedAt, 1800000100);
  EXPECT_FALSE(p.IsSyncing);
  // Polling is silent, and no initial-sync lines without sync_on_boot.
  EXPECT_THAT(log_.Matching("[headers]"), ElementsAre("[headers] Sync service stopped"));
  EXPECT_EQ(store_.Count().value(), 27);
}

TEST_F(SyncTest, ForkTakesTheLongestChainHeaderWhereverItIs) {
  fake_.SetTip(12);
  for (bool longest_first : {true, false}) {
    SCOPED_TRACE(longest_first);
    db::Database db;  // a fresh store per case
    ASSERT_TRUE(db.Open((dir_ / fmt::format("fork-{}.db", longest_first)).string()).ok());
    HeaderStore store(db);
    ASSERT_TRUE(store.EnsureSchema().ok());
    fake_.SetFork(7, longest_first);
    SyncService svc(Cfg(), store, clock_);
    svc.Start();
    ASSERT_TRUE(WaitUntil([&] { return log_.Matching("Initial sync complete").size() == (longest_first ? 1u : 2u); }));
    svc.Stop();
    auto h7 = store.GetByHeight(7).value().value();
    EXPECT_EQ(h7.Hash, Rev(FakeBHS::HashAt(7)));
    EXPECT_EQ(h7.MerkleRoot, Rev(FakeBHS::MerkleAt(7)));
    EXPECT_FALSE(store.GetByHash(Rev(FakeBHS::StaleHashAt(7))).value().has_value());
    EXPECT_EQ(store.Count().value(), 13);
  }
}

TEST_F(SyncTest, RetriesAHeightThenGoesOn) {
  fake_.SetTip(10);
  // Two failures, then a good answer: the third request for height 5 goes through.
  fake_.FailHeight(5, 2);
  SyncService svc(Cfg(), store_, clock_);
  svc.Start();
  ASSERT_TRUE(log_.WaitFor("Initial sync complete"));
  svc.Stop();
  auto errs = log_.Matching("Error at height");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_THAT(errs[0], ::testing::StartsWith("[headers] Error at height 5 (retry 1/5): decode headers: "));
  EXPECT_THAT(errs[1], ::testing::StartsWith("[headers] Error at height 5 (retry 2/5): "));
  EXPECT_EQ(store_.Count().value(), 11);
}

TEST_F(SyncTest, TooManyErrorsPausesTheRangeButKeepsWhatWasFetched) {
  fake_.SetTip(30);
  fake_.FailHeight(25, 6);
  SyncConfig c = Cfg();
  c.BatchSize = 10;  // heights 0..19 in two full batches, 20..24 pending
  SyncService svc(c, store_, clock_);
  svc.Start();
  ASSERT_TRUE(log_.WaitFor("Initial sync complete"));
  EXPECT_EQ(log_.Matching("Error at height 25").size(), 5u);
  auto fatal = log_.Matching("Too many errors");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_THAT(fatal[0],
              ::testing::StartsWith("[headers] Too many errors at height 25, pausing sync: decode headers: "));
  EXPECT_THAT(log_.Matching("Initial sync complete"),
              ElementsAre("[headers] Initial sync complete: 25 headers stored, highest=24"));
  auto asked = AskedHeights();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 25), 6);  // the first try and five retries
  EXPECT_EQ(svc.RequestErrors(), 6u);
  EXPECT_EQ(svc.Progress().HighestHeight, 24);
  svc.Stop();
}

TEST_F(SyncTest, FailedBatchEndsTheRangeSoTheNextSyncFillsIt) {
  fake_.SetTip(30);
  auto sql = [&](const std::string& q) {
    return db_.WithConnection([&](sqlite3* c) { return db::Statement(c, q).Exec(); });
  };
  ASSERT_TRUE(sql("CREATE TRIGGER refuse BEFORE INSERT ON block_headers WHEN NEW.height = 15 "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  SyncConfig c = Cfg();
  c.BatchSize = 10;
  c.HeightsInFlight = 2;
  SyncService svc(c, store_, clock_);
  svc.Start();
  ASSERT_TRUE(log_.WaitFor("Initial sync complete"));
  EXPECT_THAT(log_.Matching("Batch insert error"),
              ElementsAre("[headers] Batch insert error: insert height 15: refused"));
  EXPECT_THAT(log_.Matching("Initial sync complete"),
              ElementsAre("[headers] Initial sync complete: 10 headers stored, highest=9"));
  // Nothing fetched above the failed batch but what was already within the
  // fetch window's reach.
  auto asked = AskedHeights();
  EXPECT_LE(*std::max_element(asked.begin(), asked.end()), 19 + FetchWindow::Reach(2, c.BatchSize));
  svc.Stop();

  // Once the fault is gone the next sync resumes at the failed batch: no hole.
  ASSERT_TRUE(sql("DROP TRIGGER refuse").ok());
  SyncService again(c, store_, clock_);
  again.Start();
  ASSERT_TRUE(WaitUntil([&] { return log_.Matching("Initial sync complete").size() == 2; }));
  again.Stop();
  EXPECT_EQ(log_.Matching("Syncing from").back(), "[headers] Syncing from height 10 to 30 (21 headers to fetch)");
  EXPECT_EQ(store_.Count().value(), 31);
}

TEST_F(SyncTest, TicksDuringALongPollDoNotPileUp) {
  fake_.SetTip(3);
  // Already at the tip: a poll is the tip query alone.
  std::vector<BlockHeader> have;
  // The highest stored height equals the tip, so the sync finds nothing to fetch.
  for (int64_t h = 0; h <= 3; h++) have.push_back(BlockHeader{h, Rev(FakeBHS::HashAt(h)), 1, "", 0, 0, 0, ""});
  ASSERT_TRUE(store_.InsertBatch(have).second.ok());
  fake_.SetSlow(kTip, 1000ms, 1);  // the first poll spans about ten ticks
  SyncConfig c = Cfg();
  c.SyncOnBoot = false;
  c.PollInterval = 100ms;
  SyncService svc(c, store_, clock_);
  svc.Start();
  // The slow query and three after it, enough to cover the span examined below.
  ASSERT_TRUE(WaitUntil([&] { return fake_.Count(kTip) >= 4; }));
  svc.Stop();
  std::vector<std::chrono::steady_clock::time_point> tips;
  for (auto& r : fake_.Requests()) {
    if (r.target == kTip) tips.push_back(r.arrived);
  }
  // The slow answer ends one second after it arrived. Of the ticks that fell
  // meanwhile one is remembered and polls at once; the next is a grid tick,
  // at most 100 ms later. Piled-up ticks would poll many times at once.
  auto end = tips[0] + 1000ms;
  // The first entry is the slow query itself and is skipped. The span of 90 ms is shorter than one
  // interval, so it can hold one grid tick plus the remembered one.
  size_t burst = std::count_if(tips.begin() + 1, tips.end(), [&](auto t) { return t >= end && t < end + 90ms; });
  EXPECT_GE(burst, 1u);
  EXPECT_LE(burst, 2u);
  EXPECT_EQ(store_.Count().value(), 4);
}

TEST_F(SyncTest, FailingTipQueryIsRetriedAtTheNextTick) {
  fake_.SetTip(5);
  // The first failure meets the query of the initial sync and the second that of the first poll,
  // which log different texts. The poll after that succeeds and fills the store.
  fake_.FailTip(2);
  SyncConfig c = Cfg();
  c.PollInterval = 10ms;
  SyncService svc(c, store_, clock_);
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return svc.Progress().HighestHeight == 5; }));
  svc.Stop();
  auto lines = log_.Matching("[headers]");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], "[headers] Starting initial sync...");
  EXPECT_THAT(lines[1], ::testing::StartsWith("[headers] Failed to get chain tip: decode chain tip: "));
  EXPECT_THAT(lines[2], ::testing::StartsWith("[headers] Poll: failed to get chain tip: decode chain tip: "));
  EXPECT_EQ(svc.Progress().TotalHeaders, 6);
  // A failed tip query counts as a request error just as a failed header does.
  EXPECT_EQ(svc.RequestErrors(), 2u);
}

// The fake's chain without sockets: a range of 25000 heights is 50000 round
// trips over HTTP, too slow for a unit test on a loaded machine.
class MemorySource : public HeaderSource {
 public:
  explicit MemorySource(int64_t tip) : tip_(tip) {}
  // Answers at once and so has no need of the stop token.
  Result<uint32_t> ChainTipHeight(std::stop_token) override { return static_cast<uint32_t>(tip_); }
  Result<ServiceHeader> HeaderByHeight(int64_t h, std::stop_token) override {
    ServiceHeader s;
    s.Height = static_cast<uint32_t>(h);
    s.Hash = FakeBHS::HashAt(h);
    s.MerkleRoot = FakeBHS::MerkleAt(h);
    // Height 0 has no predecessor, and asking for the hash at -1 has to be avoided.
    s.PrevBlockHash = h == 0 ? FakeBHS::Zeros() : FakeBHS::HashAt(h - 1);
    return s;
  }
  Result<bool> VerifyMerkleRoot(const std::string&, uint32_t, std::stop_token) override { return false; }

 private:
  int64_t tip_;
};

TEST_F(SyncTest, ProgressLinesOverALongRange) {
  SyncConfig c = Cfg();
  c.BatchSize = 0;  // the default, 2000
  // The source passed in takes the place of the HTTP client for this service.
  SyncService svc(c, store_, clock_, std::make_unique<MemorySource>(24999));
  svc.Start();
  ASSERT_TRUE(log_.WaitFor("Initial sync complete", 120s));
  svc.Stop();
  // The percentage is taken against the tip height, not the number of headers: 10000 / 24999 is
  // 40.0 after rounding. No line is due at the end, because 24999 falls short of 30000.
  EXPECT_THAT(log_.Matching("Progress"), ElementsAre("[headers] Progress: 10000/24999 headers (40.0%)",
                                                     "[headers] Progress: 20000/24999 headers (80.0%)"));
  EXPECT_EQ(store_.Count().value(), 25000);
  EXPECT_EQ(store_.GetByHeight(24999).value()->Hash, Rev(FakeBHS::HashAt(24999)));
}

TEST_F(SyncTest, StopAbortsASlowRequestAndARetrySleep) {
  struct Case {
    const char* name;
    std::function<void(FakeBHS&, SyncConfig&)> setup;
    const char* wait_request;  // Stop once this request has reached the service
    const char* wait_line;     // or once this line was logged
  } cases[] = {
      {"slow header request", [](FakeBHS& f, SyncConfig&) { f.SetSlow(kByHeight, 60s); }, kByHeight, ""},
      {"slow tip request", [](FakeBHS& f, SyncConfig&) { f.SetSlow(kTip, 60s); }, kTip, ""},
      {"retry sleep",
       [](FakeBHS& f, SyncConfig& c) {
         f.FailHeight(2, 100);
         c.RetryDelay = 60s;
       },
       "", "Error at height 2 (retry 1/5)"},
  };
  // The cases share store_, so their order matters: the first two store nothing, which leaves
  // height 2 still to be fetched in the third.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeBHS fake(5);
    SyncConfig c = Cfg();
    c.BHSURL = fake.URL();
    tc.setup(fake, c);
    SyncService svc(c, store_, clock_);
    svc.Start();
    // Stop must hit the service in the middle of the slow step, so the test first waits until that
    // step has been reached.
    if (*tc.wait_request) {
      ASSERT_TRUE(fake.WaitForRequest(tc.wait_request, 10s));
    }
    if (*tc.wait_line) {
      ASSERT_TRUE(log_.WaitFor(tc.wait_line));
    }
    auto t0 = std::chrono::steady_clock::now();
    svc.Stop();
    // Each case would otherwise take 60 s, so a short stop proves that the request or the sleep
    // was interrupted.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Nothing may be logged after this line, as it says that the work has ended.
    EXPECT_EQ(log_.Lines().back(), "[headers] Sync service stopped");
  }
  // An abort is not reported as a failure of the service.
  EXPECT_TRUE(log_.Matching("retry 2/5").empty());
  EXPECT_TRUE(log_.Matching("Error at height 0").empty());
  EXPECT_TRUE(log_.Matching("Failed to get chain tip").empty());
}

TEST_F(SyncTest, ValidateMerkleRoot) {
  fake_.SetTip(10);
  SyncService svc(Cfg(), store_, clock_);
  svc.Start();
  ASSERT_TRUE(log_.WaitFor("Initial sync complete"));
  fake_.SetTip(20);  // heights 11..20 exist only at the service
  fake_.ClearRequests();

  // Local hit: no request.
  auto local = svc.ValidateMerkleRoot(Rev(FakeBHS::MerkleAt(3)), 3);
  EXPECT_TRUE(local.second.ok());
  EXPECT_TRUE(local.first);
  EXPECT_TRUE(fake_.Requests().empty());

  struct Case {
    std::string root;
    int64_t height;
    bool want;
    std::string sent_root;  // display form the service must receive
  } cases[] = {
      {Rev(FakeBHS::MerkleAt(15)), 15, true, FakeBHS::MerkleAt(15)},   // remote CONFIRMED
      {Rev(FakeBHS::MerkleAt(3)), 4, false, FakeBHS::MerkleAt(3)},     // stored for another height: remote INVALID
      {Rev(FakeBHS::MerkleAt(30)), 30, false, FakeBHS::MerkleAt(30)},  // beyond the tip: UNABLE_TO_VERIFY
      {"AB", 12, false, std::string(62, '0') + "ab"},                  // short root, zero-padded at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    fake_.ClearRequests();
    auto [valid, st] = svc.ValidateMerkleRoot(c.root, c.height);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(valid, c.want);
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, kVerify);
    EXPECT_EQ(reqs[0].content_type, "application/json");
    EXPECT_EQ(reqs[0].authorization, std::string("Bearer ") + kKey);
    EXPECT_EQ(reqs[0].body, fmt::format(R"([{{"merkleRoot":"{}","blockHeight":{}}}])", c.sent_root, c.height));
  }

  fake_.ClearRequests();
  auto bad = svc.ValidateMerkleRoot("zz", 3);
  EXPECT_FALSE(bad.first);
  EXPECT_EQ(bad.second.error().message(), "decode root hex: encoding/hex: invalid byte: U+007A");
  EXPECT_TRUE(fake_.Requests().empty());

  fake_.SetVerifyBody("<html>bad gateway</html>");
  auto garbled = svc.ValidateMerkleRoot(Rev(FakeBHS::MerkleAt(15)), 15);
  EXPECT_FALSE(garbled.first);
  EXPECT_THAT(garbled.second.error().message(), ::testing::StartsWith("remote validate: error unmarshaling JSON: "));

  svc.Stop();
  auto after = svc.ValidateMerkleRoot(Rev(FakeBHS::MerkleAt(15)), 15);
  EXPECT_EQ(after.second.error().message(), "remote validate: error sending request: context canceled");
  // The local store still answers after Stop.
  EXPECT_TRUE(svc.ValidateMerkleRoot(Rev(FakeBHS::MerkleAt(3)), 3).first);
}

TEST_F(SyncTest, WithoutURLItIsDisabled) {
  SyncConfig c = Cfg();
  c.BHSURL = "";
  SyncService svc(c, store_, clock_);
  // Start and Stop must both work without a URL, as a caller need not know whether sync is
  // configured.
  svc.Start();
  svc.Stop();
  EXPECT_THAT(log_.Matching("[headers]"), ElementsAre("[headers] No BHS URL configured \u2014 header sync disabled",
                                                      "[headers] Sync service stopped"));
  // The store is empty, so the answer would have to come from the service. Without one the root
  // counts as not confirmed: false, but no error.
  auto [valid, st] = svc.ValidateMerkleRoot(Rev(FakeBHS::MerkleAt(3)), 3);
  EXPECT_TRUE(st.ok());
  EXPECT_FALSE(valid);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(SyncTest, DefaultsAndNegativeSettings) {
  SyncConfig c;
  c.BHSURL = "http://127.0.0.1:1";
  SyncService zero(c, store_, clock_);
  EXPECT_EQ(zero.Config().PollInterval, 30s);
  EXPECT_EQ(zero.Config().BatchSize, 2000);
  EXPECT_EQ(zero.Config().MaxRetries, 5);
  EXPECT_TRUE(log_.Matching("[headers]").empty());

  c.PollInterval = -5s;
  c.BatchSize = -1;
  SyncService neg(c, store_, clock_);
  EXPECT_EQ(neg.Config().PollInterval, 30s);
  EXPECT_EQ(neg.Config().BatchSize, 2000);
  EXPECT_THAT(log_.Matching("[headers]"), ElementsAre("[headers] WARNING: poll_interval -5s is negative, using 30s",
                                                      "[headers] WARNING: batch_size -1 is negative, using 2000"));
}

}  // namespace
}  // namespace tallyrig::headers
