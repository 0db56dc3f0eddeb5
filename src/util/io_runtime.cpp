#include "util/io_runtime.h"

#include <algorithm>
#include <string>

#include "util/thread_name.h"

namespace tallyrig {

IoRuntime::IoRuntime(std::string_view name, int threads) {
  const int n = std::max(1, threads);
  for (int i = 0; i < n; i++) {
    contexts_.push_back(std::make_unique<Context>());
    work_.emplace_back(contexts_.back()->get_executor());
  }
  for (int i = 0; i < n; i++)
    threads_.emplace_back([ctx = contexts_[static_cast<size_t>(i)].get(),
                           tn = PoolThreadName(name, static_cast<size_t>(i))] {
      SetThreadName(tn);
      ctx->run();
    });
}

boost::asio::io_context& IoRuntime::ConnectionContext() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

IoRuntime::~IoRuntime() { Shutdown(); }

bool IoRuntime::OnLoopThread() const {
  const auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [me](const std::thread& t) { return t.get_id() == me; });
}

void IoRuntime::Shutdown() {
  if (ended_.stop_requested()) return;
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // A handler left on one context may hold the last reference to an object
  // of another: every context frees its queue before any is destroyed.
  for (auto& c : contexts_) c->FreeQueued();
  ended_.request_stop();
}

}  // namespace tallyrig
