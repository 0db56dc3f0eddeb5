// A fixed set of named threads that run what is posted to them, for blocking
// work that must stay off the network threads (handlers that read the
// database, name lookups). It behaves as asio::thread_pool does, which cannot
// name its threads: Join waits for the work already posted, the destructor
// drops what has not started.
#pragma once

#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "util/asio.h"

namespace tallyrig {

class ThreadPool {
 public:
  // n threads (at least one) named name-0, name-1, ...
  ThreadPool(std::string_view name, int n);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  boost::asio::io_context::executor_type Executor() { return ctx_.get_executor(); }
  // Runs what was posted until none is left, then ends the threads.
  void Join();

 private:
  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tallyrig
