#include "util/io_runtime.h"

#include <algorithm>
#include <string>

#include "util/thread_name.h"

namespace tallyrig {

IoRuntime::IoRuntime(std::string_view name, int threads) : work_(ctx_.get_executor()) {
  for (int i = 0; i < std::max(1, threads); i++)
    threads_.emplace_back([this, tn = PoolThreadName(name, static_cast<size_t>(i))] {
      SetThreadName(tn);
      ctx_.run();
    });
}

IoRuntime::~IoRuntime() { Shutdown(); }

bool IoRuntime::OnLoopThread() const {
  const auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [me](const std::thread& t) { return t.get_id() == me; });
}

void IoRuntime::Shutdown() {
  if (ended_.stop_requested()) return;
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  ctx_.FreeQueued();
  ended_.request_stop();
}

}  // namespace tallyrig
