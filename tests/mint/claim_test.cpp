#include "mint/claim.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mining/service.h"
#include "support/log_capture.h"

namespace tallyrig {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;

// Answers from a script; the last answer repeats.
class ScriptedBroadcaster : public mint::MintBroadcaster {
 public:
  using Answer = Result<std::optional<mint::MintBroadcasterResult>>;
  explicit ScriptedBroadcaster(std::vector<Answer> script) : script_(std::move(script)) {}
  Answer BroadcastMint(const std::string& root) override {
    std::lock_guard l(mu_);
    roots.push_back(root);
    size_t i = std::min<size_t>(calls++, script_.size() - 1);
    return script_[i];
  }
  std::atomic<size_t> calls{0};
  std::vector<std::string> roots;  // read once the claim is over

 private:
  std::mutex mu_;
  std::vector<Answer> script_;
};

mint::MintBroadcasterResult R(bool ok, std::string txid, std::string err, std::string action, int64_t amount = 0) {
  return mint::MintBroadcasterResult{ok, std::move(txid), amount, std::move(err), std::move(action)};
}

ScriptedBroadcaster::Answer A(mint::MintBroadcasterResult r) {
  return std::optional<mint::MintBroadcasterResult>(std::move(r));
}

const mint::ClaimConfig kFast{3, milliseconds(1), milliseconds(3)};

TEST(ClaimMintTest, ErrorsAreRetriedThenReported) {
  LogCapture logs;
  ScriptedBroadcaster b({Error("connection refused")});
  mint::MintBroadcasterResult r = mint::ClaimMint(b, "root", kFast);
  EXPECT_EQ(b.calls, 4u);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "connection refused");
  EXPECT_EQ(r.Action, "done");
  EXPECT_THAT(logs.Lines(), ElementsAre("[mining] Broadcast error (attempt 1/4): connection refused",
                                        "[mining] Broadcast error (attempt 2/4): connection refused",
                                        "[mining] Broadcast error (attempt 3/4): connection refused",
                                        "[mining] Broadcast error (attempt 4/4): connection refused"));
}

TEST(ClaimMintTest, RetryActionsAndWaitRange) {
  LogCapture logs;
  ScriptedBroadcaster b({A(R(false, "", "utxo spent", "retry"))});
  auto t0 = std::chrono::steady_clock::now();
  mint::MintBroadcasterResult r = mint::ClaimMint(b, "root", mint::ClaimConfig{3, milliseconds(20), milliseconds(25)});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(b.calls, 4u);
  EXPECT_EQ(r.Action, "retry");  // the last answer comes back unchanged
  EXPECT_EQ(r.Error, "utxo spent");
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(lines[i], HasSubstr("[mining] UTXO contention, retrying in "));
    EXPECT_THAT(lines[i], HasSubstr(fmt::format("ms (attempt {}/4)", i + 1)));
  }
  EXPECT_GE(took, milliseconds(60));
}

TEST(ClaimMintTest, StopDoneAndCaseSensitivity) {
  struct Case {
    mint::MintBroadcasterResult answer;
    size_t calls;
    int exhausted;
  } cases[] = {
      {R(false, "", "supply exhausted", "stop"), 1, 1},
      {R(true, "tx1", "", "done"), 1, 0},
      {R(false, "", "", ""), 1, 0},
      {R(false, "", "x", "Retry"), 1, 0},  // actions compare exactly
      {R(false, "", "x", "STOP"), 1, 0},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    ScriptedBroadcaster b({A(c.answer)});
    mint::MintBroadcasterResult r = mint::ClaimMint(b, "root", kFast);
    EXPECT_EQ(b.calls, c.calls) << c.answer.Action;
    EXPECT_EQ(r.Action, c.answer.Action);
    EXPECT_EQ(r.Txid, c.answer.Txid);
    EXPECT_EQ(logs.Count("[mining] Mining exhausted \u2014 no more tokens to mint"), c.exhausted);
  }
}

TEST(ClaimMintTest, EdgePolicies) {
  // A broadcaster answering neither result nor error counts as an error.
  ScriptedBroadcaster none({std::optional<mint::MintBroadcasterResult>()});
  EXPECT_EQ(mint::ClaimMint(none, "root", mint::ClaimConfig{0, milliseconds(1), milliseconds(2)}).Error,
            "broadcaster returned no result");
  // No attempt at all.
  ScriptedBroadcaster b({A(R(true, "tx", "", "done"))});
  mint::MintBroadcasterResult r = mint::ClaimMint(b, "root", mint::ClaimConfig{-1, milliseconds(1), milliseconds(2)});
  EXPECT_EQ(b.calls, 0u);
  EXPECT_EQ(r.Error, "max retries exceeded");
  EXPECT_EQ(r.Action, "done");
  // A stop during a wait ends the claim at once.
  std::stop_source stop;
  ScriptedBroadcaster failing({Error("down")});
  auto fut = std::async(std::launch::async, [&] {
    return mint::ClaimMint(failing, "root", mint::ClaimConfig{3, std::chrono::seconds(30), std::chrono::seconds(31)},
                           stop.get_token());
  });
  stop.request_stop();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(fut.get().Success);
  EXPECT_EQ(failing.calls, 1u);
}

// The service's per-block claim: success links via onMintClaimed, failures
// are logged, and results arriving after Stop are dropped.
TEST(ServiceClaimTest, OutcomesPerBlock) {
  struct Case {
    std::vector<ScriptedBroadcaster::Answer> script;
    bool linked;
    std::string line;
  } cases[] = {
      {{A(R(true, "abc123", "", "done", 50))}, true, "[mining] Mint claimed! txid=abc123 amount=50 merkle="},
      {{A(R(true, "", "", "done"))}, false, ""},
      {{A(R(false, "", "", "done"))}, false, ""},
      {{Error("boom")}, false, "[mining] Mint claim failed: boom"},
      {{A(R(false, "", "gone", "stop"))}, false, "[mining] Mint claim failed: gone"},
  };
  for (auto& c : cases) {
    LogCapture logs;
    auto b = std::make_shared<ScriptedBroadcaster>(c.script);
    mining::ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 1, 10);
    s.SetBroadcaster(b);
    s.SetClaimConfig(kFast);
    std::promise<mint::MintClaimedEvent> claimed;
    std::promise<chain::IndexerBlock> mined;
    s.OnMintClaimed([&](const mint::MintClaimedEvent& e) { claimed.set_value(e); });
    s.OnBlock([&](const mining::BlockMinedEvent& e) { mined.set_value(e.Block); });
    s.Start();
    s.SubmitWork("item", "validation", {});
    auto minedF = mined.get_future();
    ASSERT_EQ(minedF.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    chain::IndexerBlock block = minedF.get();
    auto claimedF = claimed.get_future();
    if (c.linked) {
      ASSERT_EQ(claimedF.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      mint::MintClaimedEvent e = claimedF.get();
      EXPECT_EQ(e.Txid, "abc123");
      EXPECT_EQ(e.Amount, 50);
      EXPECT_EQ(e.BlockHash, block.Hash);
      EXPECT_EQ(e.MerkleRoot, block.Header.MerkleRoot);
      EXPECT_TRUE(logs.WaitFor(c.line + block.Header.MerkleRoot.substr(0, 16)));
    } else if (!c.line.empty()) {
      EXPECT_TRUE(logs.WaitFor(c.line));
    } else {
      // Wait until the single attempt was made, then give a report a moment.
      for (int i = 0; i < 2000 && b->calls == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
      EXPECT_EQ(claimedF.wait_for(milliseconds(50)), std::future_status::timeout);
      EXPECT_EQ(logs.Count("Mint claim"), 0);
    }
    s.Stop();
    EXPECT_EQ(b->roots, std::vector<std::string>(b->calls.load(), block.Header.MerkleRoot));
  }
}

// A broadcaster that blocks until released.
class BlockingBroadcaster : public mint::MintBroadcaster {
 public:
  Result<std::optional<mint::MintBroadcasterResult>> BroadcastMint(const std::string&) override {
    entered.set_value();
    release.get_future().wait();
    return std::optional<mint::MintBroadcasterResult>(R(true, "late", "", "done"));
  }
  std::promise<void> entered, release;
};

TEST(ServiceClaimTest, SuccessArrivingDuringShutdownIsLinkedUntilClaimsClose) {
  // The broadcaster's answer comes after Stop: a success is still reported
  // (its transaction exists on chain), up to CloseClaims.
  LogCapture logs;
  auto b = std::make_shared<BlockingBroadcaster>();
  mining::ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 1, 10);
  s.SetBroadcaster(b);
  std::promise<mint::MintClaimedEvent> linked;
  std::promise<chain::IndexerBlock> mined;
  s.OnMintClaimed([&](const mint::MintClaimedEvent& e) { linked.set_value(e); });
  s.OnBlock([&](const mining::BlockMinedEvent& e) { mined.set_value(e.Block); });
  s.Start();
  s.SubmitWork("item", "validation", {});
  ASSERT_EQ(b->entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  chain::IndexerBlock block = mined.get_future().get();
  s.Stop();
  b->release.set_value();
  auto f = linked.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "success dropped at shutdown";
  mint::MintClaimedEvent e = f.get();
  EXPECT_EQ(e.Txid, "late");
  EXPECT_EQ(e.BlockHash, block.Hash);
  EXPECT_EQ(logs.Count("[mining] Mint claimed! txid=late"), 1);
  s.CloseClaims();
}

// Holds every claim until a permit lets it end, counting how many run at
// once and the order they began in.
class GateBroadcaster : public mint::MintBroadcaster {
 public:
  Result<std::optional<mint::MintBroadcasterResult>> BroadcastMint(const std::string& root) override {
    std::unique_lock l(mu);
    started.push_back(root);
    maxRunning = std::max(maxRunning, ++running);
    cv_.notify_all();
    cv_.wait(l, [this] { return permits_ > 0; });
    --permits_;
    --running;
    return std::optional<mint::MintBroadcasterResult>(R(true, "", "", "done"));
  }
  void Release(int n) {
    std::lock_guard l(mu);
    permits_ += n;
    cv_.notify_all();
  }
  bool WaitStarted(size_t n) {
    std::unique_lock l(mu);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return started.size() >= n; });
  }
  std::mutex mu;
  std::vector<std::string> started;
  int running = 0, maxRunning = 0;

 private:
  std::condition_variable cv_;
  int permits_ = 0;
};

// Twenty blocks found back to back: two claims run, the rest wait and each
// ended claim lets the next block in line start; a stop drops the waiting
// ones without starting them.
TEST(ServiceClaimTest, ClaimsRunThroughABoundedPoolInOrder) {
  for (bool stopEarly : {false, true}) {
    LogCapture logs;
    auto b = std::make_shared<GateBroadcaster>();
    mining::ProofOfIndexingService s("1Addr", 1, Nanos::zero(), 1, 1);
    s.SetBroadcaster(b);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> roots;
    s.OnBlock([&](const mining::BlockMinedEvent& e) {
      std::lock_guard l(mu);
      roots.push_back(e.Block.Header.MerkleRoot);
      cv.notify_all();
    });
    s.Start();
    for (int i = 0; i < 20; ++i) s.SubmitWork(fmt::format("item{:02d}", i), "validation", {});
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return roots.size() == 20; }));
    }
    ASSERT_TRUE(b->WaitStarted(2));
    std::this_thread::sleep_for(milliseconds(50));  // room for a third, were there no bound
    {
      std::lock_guard l(b->mu);
      ASSERT_EQ(b->started.size(), 2u);
      // The first two workers may call out in either order.
      EXPECT_EQ(std::set<std::string>(b->started.begin(), b->started.end()),
                std::set<std::string>(roots.begin(), roots.begin() + 2));
    }
    if (stopEarly) {
      s.Stop();
      b->Release(20);
      ASSERT_TRUE(logs.WaitFor("[mining] Stopping: 18 waiting mint claims not made"));
      std::this_thread::sleep_for(milliseconds(50));
      std::lock_guard l(b->mu);
      EXPECT_EQ(b->started.size(), 2u);
      continue;
    }
    for (size_t next = 2; next < 20; ++next) {
      b->Release(1);
      ASSERT_TRUE(b->WaitStarted(next + 1));
      std::this_thread::sleep_for(milliseconds(5));
      std::lock_guard l(b->mu);
      ASSERT_EQ(b->started.size(), next + 1) << "one ended claim started more than one";
      EXPECT_EQ(b->started[next], roots[next]) << "block " << next << " claimed out of order";
    }
    b->Release(2);
    s.Stop();
    std::lock_guard l(b->mu);
    EXPECT_EQ(b->maxRunning, mining::ProofOfIndexingService::kDefaultClaimConcurrency);
  }
}

TEST(ClaimMintTest, StopRaisedDuringAnAttempt) {
  // What the attempt that was running when the node began to stop returns:
  // a success as it is, anything else as a cancelled claim, never a retry.
  struct {
    ScriptedBroadcaster::Answer answer;
    bool success;
  } cases[] = {
      {A(R(true, "tx1", "", "done")), true},
      {A(R(true, "tx2", "", "retry")), true},
      {A(R(false, "", "contention", "retry")), false},
      {Error("connection reset"), false},
  };
  for (auto& c : cases) {
    std::stop_source stop;
    ScriptedBroadcaster inner({c.answer, c.answer});
    struct Raising : mint::MintBroadcaster {
      ScriptedBroadcaster& inner;
      std::stop_source& stop;
      Raising(ScriptedBroadcaster& i, std::stop_source& s) : inner(i), stop(s) {}
      Result<std::optional<mint::MintBroadcasterResult>> BroadcastMint(const std::string& root) override {
        stop.request_stop();  // the node stops while the request is out
        return inner.BroadcastMint(root);
      }
    } b(inner, stop);
    mint::MintBroadcasterResult r = mint::ClaimMint(b, "root", kFast, stop.get_token());
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(inner.calls, 1u);
    if (c.success) {
      EXPECT_FALSE(r.Txid.empty());
    }
  }
}

TEST(ServiceClaimTest, LateResultAfterStopIsDropped) {
  LogCapture logs;
  auto b = std::make_shared<BlockingBroadcaster>();
  auto s = std::make_unique<mining::ProofOfIndexingService>("1Addr", 1, Nanos::zero(), 1, 10);
  s->SetBroadcaster(b);
  std::atomic<int> linked{0};
  s->OnMintClaimed([&](const mint::MintClaimedEvent&) { ++linked; });
  s->Start();
  s->SubmitWork("item", "validation", {});
  ASSERT_EQ(b->entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  s->Stop();
  // The answer comes only once the service is being destroyed, after its
  // claims were closed; destruction waits for the claim task.
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(50));
    b->release.set_value();
  });
  s.reset();
  late.join();
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_EQ(linked.load(), 0);
  EXPECT_EQ(logs.Count("Mint claimed"), 0);
}

}  // namespace
}  // namespace tallyrig
