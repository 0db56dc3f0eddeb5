// A count of running tasks (coroutines, callbacks) that a thread can wait to
// see reach zero, for at most a time limit or until a stop. Increments and
// decrements are lock-free; only the step to zero takes the lock, to wake a
// waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "util/thread_annotations.h"

namespace tallyrig {

class RunningCount {
 public:
  void Add() { n_.fetch_add(1); }
  void Done() {
    if (n_.fetch_sub(1) == 1) {
      // Taken before notifying: a waiter between its check and its wait
      // holds it, so the wake-up cannot fall in that gap.
      MutexLock lock(mu_);
      cv_.notify_all();
    }
  }
  bool Zero() const { return n_.load() == 0; }
  // True once the count is zero; false when limit passed first.
  bool WaitZero(std::chrono::steady_clock::duration limit) {
    MutexLock lock(mu_);
    return lock.WaitFor(cv_, limit, [&] { return n_.load() == 0; });
  }
  // True once the count is zero; false when stop came first.
  bool WaitZero(std::stop_token stop) {
    MutexLock lock(mu_);
    return lock.Wait(cv_, std::move(stop), [&] { return n_.load() == 0; });
  }

 private:
  std::atomic<int> n_{0};
  // Guards no data (the count is atomic): it closes the gap between a
  // waiter's check and its wait.
  Mutex mu_;
  std::condition_variable_any cv_;
};

// Counts one task for as long as it lives.
class RunningGuard {
 public:
  explicit RunningGuard(RunningCount& c) : c_(c) {}
  ~RunningGuard() { c_.Done(); }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  RunningCount& c_;
};

}  // namespace tallyrig
