// Threads owned by one object. Every task runs on a std::jthread of its own
// and is handed the group's stop token; a task that ends is joined by the
// group itself (when the next one starts, or at Join), so a group that runs
// one task per event holds only those still running. The destructor
// requests stop and joins every task: no thread outlives its owner. Each
// thread carries the name it was started with (thread_name.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_annotations.h"

namespace tallyrig {

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token)>;

  // At most max_running tasks run at once; 0: no limit.
  explicit TaskGroup(size_t max_running = 0) : max_(max_running) {}
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on a thread of its own, named name (at most 15 bytes are
  // kept); false (and nothing started) when max_running tasks are running.
  // A task started after RequestStop starts with its token stopped.
  bool Start(std::string name, Task task);
  // Requests stop on the token every task was, or will be, given.
  void RequestStop() { stop_.request_stop(); }
  std::stop_token Token() const { return stop_.get_token(); }
  // Waits until no task runs, stop is requested or d passes; true when no
  // task runs.
  bool WaitIdle(std::chrono::nanoseconds d);
  // Waits for every task to end (without requesting stop). Not from a task.
  void Join();
  size_t Running() const;

 private:
  void finished(uint64_t id);

  const size_t max_;
  std::stop_source stop_;
  mutable Mutex mu_;
  std::condition_variable_any idle_cv_;  // a task ended
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::jthread> running_ GUARDED_BY(mu_);
  std::vector<std::jthread> ended_ GUARDED_BY(mu_);  // returned from their task, not yet joined
};

}  // namespace tallyrig
