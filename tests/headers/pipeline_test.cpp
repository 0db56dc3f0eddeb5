// Header sync with many heights in flight: what it stores, logs and reports
// must be what the one-height-at-a-time sync gives, whatever order the
// service's answers come back in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>

#include "db/statement.h"
#include "fake_bhs.h"
#include "headers/fetch_window.h"
#include "headers/sync.h"
#include "support/temp_dir_test.h"
#include "util/log.h"

namespace tallyrig::headers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallyrig::testing::FakeBHS;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Used as a prefix of request targets. The query that follows ends in "height=N", so the tests
// read the height from behind the '='.
constexpr const char* kByHeight = "/api/v1/chain/header/byHeight";

// Takes over the log sink while it lives. The sink captures this, so each test declares it before
// the service: the service is then destroyed first and no thread of it can log into a dead object.
class Lines {
 public:
  Lines() {
    SetLogSink([this](std::string_view line) {
      // The first 20 characters are the date and time, which would differ between two runs whose
      // lines are compared. A line of 20 characters or fewer is kept whole.
      std::string msg(line.size() > 20 ? line.substr(20) : line);
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(msg));
      cv_.notify_all();
    });
  }
  ~Lines() { SetLogSink(nullptr); }
  // Empties the buffer as it returns it, so a later WaitFor sees only lines logged after this
  // call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }
  // Looks through the lines already held before it waits, so a line logged before the call counts.
  // Returns false if none came within max.
  bool WaitFor(const std::string& part, std::chrono::milliseconds max = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, max, [&] {
      for (auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// One database per sync run, so runs can be compared row for row.
struct Store {
  explicit Store(const fs::path& file) {
    EXPECT_TRUE(db.Open(file.string()).ok());
    EXPECT_TRUE(store.EnsureSchema().ok());
  }
  Status Exec(const std::string& q) {
    return db.WithConnection([&](sqlite3* c) { return db::Statement(c, q).Exec(); });
  }
  // Every column of every row, in height order.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    (void)db.WithConnection([&](sqlite3* c) -> Status {
      db::Statement st(c,
                       "SELECT height, hash, version, merkle_root, timestamp, bits, nonce, prev_hash "
                       "FROM block_headers ORDER BY height");
      for (;;) {
        auto more = st.Step();
        if (!more.ok() || !*more) break;
        std::string row;
        for (int i = 0; i < 8; i++) row += st.Text(i) + "|";
        out.push_back(std::move(row));
      }
      return Ok();
    });
    return out;
  }
  db::Database db;
  HeaderStore store{db};
};

class PipelineTest : public TempDirTest {
 protected:
  PipelineTest() : TempDirTest("hpipe") {}
  void SetUp() override { TempDirTest::SetUp(); }

  SyncConfig Cfg(const FakeBHS& fake, int64_t in_flight) {
    SyncConfig c;
    c.BHSURL = fake.URL();
    c.BHSAPIKey = "key";
    c.SyncOnBoot = true;
    // An hour between polls keeps them out of the test, so the rows and lines come from the
    // initial sync alone.
    c.PollInterval = 1h;
    c.BatchSize = 7;  // batches end at odd places against everything else
    c.RetryDelay = 1ms;
    c.HeightsInFlight = in_flight;
    return c;
  }

  // Holds copies, so two runs can be compared after their services, stores and fakes are gone.
  struct Outcome {
    std::vector<std::string> rows;
    std::vector<std::string> lines;
    SyncProgress progress;
  };

  // An initial sync into a fresh store against a fresh service that setup
  // arranges, until its completion line.
  Outcome SyncOnce(int64_t in_flight, const std::function<void(FakeBHS&, Store&)>& setup) {
    FakeBHS fake(300);
    // The run number keeps the files apart when a width is used again: w1-0.db, w0-1.db, w1-2.db.
    // A reused file would make the sync resume instead of starting at height 0.
    Store st(dir_ / fmt::format("w{}-{}.db", in_flight, runs_++));
    // Faults must be in place before Start, as the first requests may go out at once.
    setup(fake, st);
    Lines log;
    SyncService svc(Cfg(fake, in_flight), st.store, clock_);
    svc.Start();
    EXPECT_TRUE(log.WaitFor("Initial sync complete"));
    // Stop comes before the results are read, so the closing log line is among those compared and
    // nothing changes the table any more.
    svc.Stop();
    return Outcome{st.Rows(), log.Take(), svc.Progress()};
  }

  int runs_ = 0;
  // A fixed clock gives both runs the same time.
  FakeClock clock_{SystemTime(std::chrono::seconds(1800000000))};
};

TEST_F(PipelineTest, StoresLogsAndCountsWhatTheSequentialSyncDoes) {
  struct Case {
    const char* name;
    std::function<void(FakeBHS&, Store&)> setup;
    const char* must_log;  // proves the case met its fault
    // Rows the width-one run must leave. This anchors the comparison, since two runs that are
    // wrong in the same way would still be equal.
    int64_t rows;
  } cases[] = {
      {"fork, shuffled answers, retried heights",
       [](FakeBHS& f, Store&) {
         f.SetFork(40, /*longest_first=*/false);
         f.SetJitter(3ms, 7);
         // Retries are counted per height. If these two failures counted towards height 150, its
         // fourth failure would be the sixth in all, past the limit of five, and the range would
         // end there instead of reaching 301 rows.
         f.FailHeight(13, 2);
         // Five failures use up every retry and the sixth request succeeds, so this is the most a
         // height can fail without ending the range.
         f.FailHeight(150, 5);
         f.FailHeight(151, 1);
       },
       "Error at height 150 (retry 5/5)", 301},
      {"too many errors end the range; nothing above it is stored",
       [](FakeBHS& f, Store&) {
         f.SetJitter(2ms, 9);
         f.FailHeight(5, 1);
         // The first try and five retries all fail, which ends the range. Heights 0..118 went in
         // as 17 batches of 7 and height 119 was pending; it is stored too, which makes 120 rows.
         f.FailHeight(120, 6);
         f.FailHeight(130, 6);  // in flight beside 120, never reached
       },
       "Too many errors at height 120", 120},
      {"a failed batch ends the range",
       [](FakeBHS& f, Store& st) {
         f.SetJitter(2ms, 11);
         // With batches of 7, height 60 falls into the batch 56..62. The refused row takes the
         // whole batch with it, so the eight batches 0..55 remain: 56 rows.
         ASSERT_TRUE(st.Exec("CREATE TRIGGER refuse BEFORE INSERT ON block_headers WHEN NEW.height = 60 "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                         .ok());
       },
       "Batch insert error: insert height 60: refused", 56},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The reference run: one height at a time, against its own fake with the same faults.
    Outcome one = SyncOnce(1, tc.setup);
    Outcome many = SyncOnce(0, tc.setup);  // the default width
    ASSERT_EQ(static_cast<int64_t>(one.rows.size()), tc.rows);
    // Compared as a plain bool, so that a mismatch does not print two tables of up to 301 rows.
    EXPECT_TRUE(one.rows == many.rows) << "stored tables differ";
    // Equality includes order: errors must be logged by height, even if a higher height failed
    // first on the wire.
    EXPECT_EQ(many.lines, one.lines);
    EXPECT_THAT(one.lines, ::testing::Contains(HasSubstr(tc.must_log)));
    EXPECT_EQ(many.progress.TotalHeaders, one.progress.TotalHeaders);
    EXPECT_EQ(many.progress.HighestHeight, one.progress.HighestHeight);
    // The tip is what the service reported, so it is 300 even where the range ended early.
    EXPECT_EQ(many.progress.ChainTipHeight, 300);
  }
}

// With a width of one the requests themselves must be in order, and a failed height is asked for
// again before the next one is.
TEST_F(PipelineTest, OneInFlightAsksInHeightOrder) {
  FakeBHS fake(40);
  fake.FailHeight(9, 2);
  Store st(dir_ / "order.db");
  Lines log;
  SyncService svc(Cfg(fake, 1), st.store, clock_);
  svc.Start();
  ASSERT_TRUE(log.WaitFor("Initial sync complete"));
  svc.Stop();
  std::vector<int64_t> asked;
  for (auto& r : fake.Requests()) {
    // rfind with position 0 is a prefix test; it leaves out the tip and state requests.
    if (r.target.rfind(kByHeight, 0) == 0) asked.push_back(std::stoll(r.target.substr(r.target.find('=') + 1)));
  }
  std::vector<int64_t> want;
  for (int64_t h = 0; h <= 40; h++) {
    want.push_back(h);
    // Two failures and then a success make three requests in a row for height 9.
    if (h == 9) want.insert(want.end(), {9, 9});
  }
  EXPECT_EQ(asked, want);
}

TEST_F(PipelineTest, StopDuringAPipelinedFetchStoresNothingPastTheGap) {
  FakeBHS fake(1000);
  // Height 30 never answers; every height above it within reach does.
  fake.SetSlow(std::string(kByHeight) + "?height=30", 60s);
  Store st(dir_ / "stop.db");
  Lines log;
  SyncConfig c = Cfg(fake, 16);
  c.BatchSize = 10;
  SyncService svc(c, st.store, clock_);
  svc.Start();
  // Wait until the window is full: 30 is stuck, 31..93 are answered.
  const int64_t last = 30 + FetchWindow::Reach(16, c.BatchSize) - 1;
  // The reach here is 64 heights, so last is 30 + 64 - 1 = 93. Once that height has been asked
  // for, the window is open to its far end and cannot move on, because 30 is still missing.
  auto asked_above = [&] {
    for (auto& r : fake.Requests()) {
      if (r.target == std::string(kByHeight) + "?height=" + std::to_string(last)) return true;
    }
    return false;
  };
  // The deadline turns a window that stalls early into a failed assertion instead of a test that
  // hangs.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!asked_above() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(asked_above());
  std::this_thread::sleep_for(100ms);  // let 31..93 come back and wait
  auto t0 = std::chrono::steady_clock::now();
  svc.Stop();
  // The answer for height 30 would take 60 s, so Stop can only be this quick if it aborts the
  // request in flight.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  auto rows = st.Rows();
  ASSERT_EQ(rows.size(), 30u);  // 0..29: two full batches and the pending one
  // Heights from 31 up were answered but must not be stored: with 93 as the highest height, the
  // next sync would resume at 94 and leave 30 as a hole for good.
  EXPECT_EQ(st.store.HighestHeight().value(), 29);
  auto lines = log.Take();
  EXPECT_THAT(lines, ::testing::Contains("[headers] Initial sync complete: 30 headers stored, highest=29"));
  // The window never reached beyond the stuck height plus its width.
  for (auto& r : fake.Requests()) {
    if (r.target.rfind(kByHeight, 0) == 0) {
      EXPECT_LE(std::stoll(r.target.substr(r.target.find('=') + 1)), last);
    }
  }
  // The aborted request for height 30 is a stop, not a failed height, so it must not be logged as
  // one.
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("Error at height"))));
}

TEST_F(PipelineTest, AServiceThatTakesTwoConnections) {
  // The default width is more than two connections can carry, so the sync has to narrow itself and
  // still bring in heights 0..400 without a gap.
  FakeBHS fake(400);
  fake.SetMaxConnections(2);
  fake.SetJitter(1ms, 3);
  Store st(dir_ / "two.db");
  Lines log;
  SyncService svc(Cfg(fake, 0), st.store, clock_);
  svc.Start();
  ASSERT_TRUE(log.WaitFor("Initial sync complete"));
  svc.Stop();
  EXPECT_GT(fake.Refused(), 0);  // the limit was met
  EXPECT_LE(fake.PeakConnections(), 2);
  auto lines = log.Take();
  EXPECT_THAT(lines, ::testing::Contains("[headers] Initial sync complete: 401 headers stored, highest=400"));
  // Refused connections are the service's limit, not failed heights.
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("Error at height"))));
  auto rows = st.Rows();
  ASSERT_EQ(rows.size(), 401u);
  // Samples from both ends and the middle show that no answer landed under another height. The
  // store keeps hashes byte-reversed, hence the conversion.
  for (int64_t h : {0, 1, 199, 400}) {
    EXPECT_EQ(st.store.GetByHeight(h).value()->Hash, ReverseHashHex(FakeBHS::HashAt(h)).value());
  }
}

TEST_F(PipelineTest, OversizedHeaderAnswersAreRefused) {
  struct Case {
    size_t padding;
    // Padding of exactly the limit must already fail, because the answer carries the header as
    // well. 32 KiB stays below the limit and must still parse.
    bool fails;
  } cases[] = {{32 << 10, false}, {kMaxHeaderAnswerBytes, true}, {4 << 20, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.padding);
    FakeBHS fake(3);
    fake.SetPadding(tc.padding);
    BHSClient client(fake.URL(), "key");
    auto h = client.HeaderByHeight(2, {});
    // Has to be an ASSERT: the error is read below only when the result is known to hold one.
    ASSERT_EQ(h.ok(), !tc.fails);
    if (tc.fails) {
      EXPECT_THAT(h.error().message(), HasSubstr("answer from the header service larger than 64 KiB"));
    }
  }
}

// The window itself, without sockets: a fetch that answers at once and a
// consumer that lags behind.
TEST(FetchWindowTest, NeverRunsAheadOfTheConsumerByMoreThanItsWidth) {
  constexpr int64_t kWidth = 8;
  std::atomic<int64_t> consumed{0};  // heights below this are Done
  std::atomic<int64_t> in_flight{0}, peak{0}, worst_lead{0};
  std::stop_source stop;
  FetchWindow w(
      0, 499, kWidth,
      [&](int64_t h, std::stop_token) -> Result<BlockHeader> {
        int64_t now = ++in_flight;
        int64_t p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        int64_t lead = h - consumed.load();
        int64_t l = worst_lead.load();
        while (lead > l && !worst_lead.compare_exchange_weak(l, lead)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(h % 7 * 50));
        in_flight--;
        return BlockHeader{h, "", 0, "", 0, 0, 0, ""};
      },
      stop.get_token());
  for (int64_t h = 0; h < 500; h++) {
    auto r = w.Take(h);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok());
    EXPECT_EQ((*r)->Height, h);
    if (h % 50 == 0) std::this_thread::sleep_for(2ms);  // the consumer lags
    consumed = h + 1;                                   // before Done opens the window
    w.Done(h);
  }
  EXPECT_LE(peak.load(), kWidth);
  EXPECT_GT(peak.load(), 1);
  EXPECT_LT(worst_lead.load(), kWidth * FetchWindow::kLookahead);
}

TEST(FetchWindowTest, RefusedConnectionsNarrowTheWindowUntilOneIsLeft) {
  struct Case {
    int64_t accepts;  // concurrent requests the "service" takes
    int64_t want_limit_at_most;
  } cases[] = {{3, 3}, {1, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.accepts);
    std::atomic<int64_t> in_flight{0};
    std::atomic<int> refused{0};
    std::stop_source stop;
    FetchWindow w(
        0, 199, 32,
        [&](int64_t h, std::stop_token) -> Result<BlockHeader> {
          // Counts itself in first and backs out if that was one too many, so two threads cannot
          // both take the last place.
          if (++in_flight > tc.accepts) {
            in_flight--;
            refused++;
            return Error("connection reset", ErrorKind::kClosed);
          }
          // Holds the place for a while, so that requests overlap and the limit is met.
          std::this_thread::sleep_for(200us);
          in_flight--;
          return BlockHeader{h, "", 0, "", 0, 0, 0, ""};
        },
        stop.get_token());
    for (int64_t h = 0; h < 200; h++) {
      auto r = w.Take(h);
      ASSERT_TRUE(r.has_value());
      // At a width of one a refusal is the caller's failure to retry.
      while (!r->ok()) {
        // Refetch comes before the next Take, which then waits for the new answer. Done follows
        // only after a success, so the window does not move past a height without a header.
        w.Refetch(h);
        r = w.Take(h);
        ASSERT_TRUE(r.has_value());
      }
      EXPECT_EQ((*r)->Height, h);
      w.Done(h);
    }
    EXPECT_GT(refused.load(), 0);
    EXPECT_LE(w.Limit(), tc.want_limit_at_most);
    // One refusal per step down and per step back up: no storm.
    EXPECT_LE(refused.load(), 32 + 200 / FetchWindow::kRegrowAfter + 2);
  }
}

TEST(FetchWindowTest, StopEndsTakeAndAbortsFetchesInFlight) {
  // Width one fetches inside Take on the caller's thread, wider windows on
  // their workers: a stop must end both.
  for (int64_t width : {1, 4}) {
    SCOPED_TRACE(width);
    std::stop_source stop;
    std::atomic<int> started{0};
    auto w = std::make_unique<FetchWindow>(
        0, 1000, width,
        [&](int64_t h, std::stop_token s) -> Result<BlockHeader> {
          started++;
          // A request that only ends when aborted.
          if (!WaitFor(s, 60s)) return BlockHeader{h, "", 0, "", 0, 0, 0, ""};
          return Error("context canceled", ErrorKind::kCanceled);
        },
        stop.get_token());
    if (width > 1) {
      while (started.load() < width) std::this_thread::sleep_for(1ms);
    }
    std::thread raiser([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(w->Take(0).has_value());
    w.reset();  // joins the workers
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    raiser.join();
    EXPECT_EQ(started.load(), width);
    EXPECT_FALSE(FetchWindow(
                     0, 10, width, [&](int64_t, std::stop_token) -> Result<BlockHeader> { return Error("x"); },
                     stop.get_token())
                     .Take(0)
                     .has_value())
        << "a window opened after the stop takes nothing";
  }
}

}  // namespace
}  // namespace tallyrig::headers
