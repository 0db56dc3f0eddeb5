// The full-speed nonce search: a pool of threads that run the chunks of one
// block attempt at a time without pausing. Chunk k of an attempt covers
// nonces 1000k .. 1000k+999 of the same header, each thread taking the next
// free k, so no nonce is searched twice. Every thread reads the target anew
// for every chunk; the first solution ends the attempt for all threads at
// once, and so does RequestStop. An attempt that finds nothing ends after
// kAttemptTime (as long as a paced attempt of 1000 chunks with their pauses
// takes, so that the batch is re-read and the retry line written at the
// same pace) or kChunkLimit chunks, whichever comes first.
//
// One caller (the mining task) runs attempts, one at a time. Lock order:
// the pool's lock before an attempt's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "chain/block.h"
#include "chain/difficulty.h"
#include "util/clock.h"
#include "util/task_group.h"
#include "util/thread_annotations.h"

namespace tallyrig::mining {

class SearchPool {
 public:
  static constexpr int64_t kChunk = 1000;
  static constexpr auto kAttemptTime = std::chrono::seconds(1);
  // The nonce range one attempt may cover, whatever the clock.
  static constexpr int64_t kChunkLimit = 1'000'000;

  // Starts threads search threads. Without an adjuster the target is the
  // header's difficulty throughout. onChunk runs on a search thread after
  // every chunk searched (the miner counts its hashes with it).
  SearchPool(int64_t threads, const Clock& clock, std::shared_ptr<chain::DifficultyAdjuster> adjuster,
             std::function<void()> onChunk);
  // Join.
  ~SearchPool();
  SearchPool(const SearchPool&) = delete;
  SearchPool& operator=(const SearchPool&) = delete;

  // One attempt at header. Peers check a block only against the difficulty
  // its header claims, so when a retarget moves the target across a digit
  // the attempt goes on with a fresh header (Bits the new difficulty, Nonce
  // and Timestamp 0) within the same deadline and chunk budget, and
  // onRetarget is told the new difficulty. Returns the solution, or nothing
  // when out of time or budget or stopped.
  std::optional<chain::PoWSolution> Search(chain::BlockHeader& header, const std::function<void(int64_t)>& onRetarget);
  // Ends the attempt in progress; every later one is born over. Any thread.
  void RequestStop();
  bool Stopping() const { return stopping_.load(); }
  // Ends the threads, once the last Search has returned. Idempotent.
  void Join();

 private:
  struct Attempt {
    chain::BlockHeader header;  // Nonce and Timestamp unused
    SteadyTime deadline;
    int64_t chunkLimit = 0;
    std::atomic<int64_t> nextChunk{0};
    std::atomic<bool> over{false};  // found, stopped, out of time or retargeted
    // How the attempt ended, set by the thread that ended it.
    Mutex mu;
    std::optional<chain::PoWSolution> winner GUARDED_BY(mu);
    int64_t retargetBits GUARDED_BY(mu) = -1;  // -1: none
  };
  struct Outcome {
    std::optional<chain::PoWSolution> winner;
    int64_t retargetBits = -1;  // the difficulty to go on with; -1: none
  };
  // Publishes a, waits for every thread to finish its pass over it and
  // tells how it ended.
  Outcome run(const std::shared_ptr<Attempt>& a);
  void searcherLoop();
  void searchChunks(Attempt& a);

  const int64_t threads_;
  const Clock& clock_;
  const std::shared_ptr<chain::DifficultyAdjuster> adjuster_;
  const std::function<void()> onChunk_;
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::condition_variable_any attemptCv_;  // a new attempt, or exit
  std::condition_variable_any doneCv_;
  std::shared_ptr<Attempt> attempt_ GUARDED_BY(mu_);
  uint64_t attemptGen_ GUARDED_BY(mu_) = 0;
  int busy_ GUARDED_BY(mu_) = 0;
  bool exit_ GUARDED_BY(mu_) = false;
  // Declared last: the threads end before what they use goes. They run
  // until exit_, which Join sets.
  TaskGroup searchers_;
};

}  // namespace tallyrig::mining
