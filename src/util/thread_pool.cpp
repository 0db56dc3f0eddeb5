#include "util/thread_pool.h"

#include <algorithm>
#include <string>

#include "util/thread_name.h"

namespace tallyrig {

ThreadPool::ThreadPool(std::string_view name, int n) : work_(ctx_.get_executor()) {
  for (int i = 0; i < std::max(1, n); i++)
    threads_.emplace_back([this, tn = PoolThreadName(name, static_cast<size_t>(i))] {
      SetThreadName(tn);
      ctx_.run();
    });
}

ThreadPool::~ThreadPool() {
  ctx_.stop();
  Join();
}

void ThreadPool::Join() {
  work_.reset();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace tallyrig
