#include "mining/search_pool.h"

#include <algorithm>

#include "chain/pow.h"
#include "mining/search/mine.h"
#include "util/thread_name.h"

namespace tallyrig::mining {

SearchPool::SearchPool(int64_t threads, const Clock& clock, std::shared_ptr<chain::DifficultyAdjuster> adjuster,
                       std::function<void()> onChunk)
    : threads_(threads), clock_(clock), adjuster_(std::move(adjuster)), onChunk_(std::move(onChunk)) {
  for (int64_t i = 0; i < threads_; ++i) {
    searchers_.Start(PoolThreadName("miner", static_cast<size_t>(i)), [this](std::stop_token) { searcherLoop(); });
  }
}

SearchPool::~SearchPool() { Join(); }

void SearchPool::RequestStop() {
  // Ends the attempt in progress, and any attempt published later is born
  // over (both under mu_).
  MutexLock lock(mu_);
  stopping_.store(true);
  if (attempt_) attempt_->over.store(true);
}

void SearchPool::Join() {
  {
    MutexLock lock(mu_);
    exit_ = true;
  }
  attemptCv_.notify_all();
  searchers_.Join();
}

SearchPool::Outcome SearchPool::run(const std::shared_ptr<Attempt>& a) {
  {
    MutexLock lock(mu_);
    if (stopping_.load()) a->over.store(true);
    attempt_ = a;
    ++attemptGen_;
    busy_ = static_cast<int>(threads_);
  }
  attemptCv_.notify_all();
  MutexLock lock(mu_);
  lock.Wait(doneCv_, [this]() REQUIRES(mu_) { return busy_ == 0; });
  attempt_.reset();
  MutexLock outcome(a->mu);
  if (a->winner) return Outcome{a->winner, -1};
  // A stop request (under mu_) ends the attempt for good.
  return Outcome{std::nullopt, stopping_.load() ? -1 : a->retargetBits};
}

std::optional<chain::PoWSolution> SearchPool::Search(chain::BlockHeader& header,
                                                     const std::function<void(int64_t)>& onRetarget) {
  auto a = std::make_shared<Attempt>();
  a->header = header;
  a->deadline = clock_.SteadyNow() + kAttemptTime;
  a->chunkLimit = kChunkLimit;
  for (;;) {
    Outcome o = run(a);
    if (o.winner) return o.winner;
    if (o.retargetBits < 0) return std::nullopt;
    header.Bits = o.retargetBits;
    header.Nonce = 0;
    header.Timestamp = 0;
    if (onRetarget) onRetarget(o.retargetBits);
    auto next = std::make_shared<Attempt>();
    next->header = header;
    next->deadline = a->deadline;
    next->chunkLimit = std::max<int64_t>(0, a->chunkLimit - std::min(a->nextChunk.load(), a->chunkLimit));
    a = std::move(next);
  }
}

// A search thread: one pass over each attempt the mining task publishes.
void SearchPool::searcherLoop() {
  uint64_t seen = 0;
  for (;;) {
    std::shared_ptr<Attempt> a;
    {
      MutexLock lock(mu_);
      lock.Wait(attemptCv_, [&]() REQUIRES(mu_) { return exit_ || attemptGen_ != seen; });
      if (exit_) return;
      seen = attemptGen_;
      a = attempt_;
    }
    searchChunks(*a);
    MutexLock lock(mu_);
    if (--busy_ == 0) doneCv_.notify_all();
  }
}

void SearchPool::searchChunks(Attempt& a) {
  // The target is read for every chunk; converting it only when it changed
  // keeps the big-number work out of the loop.
  std::optional<chain::Target> lastTarget;
  int64_t targetBits = a.header.Bits;
  HashThreshold threshold = ThresholdFromDifficulty(a.header.Bits);
  for (;;) {
    if (a.over.load(std::memory_order_relaxed)) return;
    if (clock_.SteadyNow() >= a.deadline) {
      a.over.store(true);
      return;
    }
    if (adjuster_) {
      chain::Target t = adjuster_->GetTarget();
      if (!lastTarget || t != *lastTarget) {
        threshold = ThresholdFromTarget(t);
        targetBits = chain::DifficultyFromTarget(t);
        lastTarget = std::move(t);
      }
      if (targetBits != a.header.Bits) {
        MutexLock lock(a.mu);
        if (a.retargetBits < 0) a.retargetBits = targetBits;
        a.over.store(true);
        return;
      }
    }
    const int64_t k = a.nextChunk.fetch_add(1);
    if (k >= a.chunkLimit) {
      a.over.store(true);
      return;
    }
    chain::BlockHeader h = a.header;
    h.Nonce = k * kChunk;
    std::optional<chain::PoWSolution> sol = SearchNonces(h, threshold, kChunk, clock_, &a.over);
    if (onChunk_) onChunk_();
    if (sol) {
      MutexLock lock(a.mu);
      // The first solution wins; the others abandon the attempt.
      if (!a.winner) a.winner = std::move(sol);
      a.over.store(true);
      return;
    }
  }
}

}  // namespace tallyrig::mining
