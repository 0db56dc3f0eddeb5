/*
 * Latches a one-way flag under mu_ and lets the first thread to raise it take all registered
 * callbacks and run them. Raise locks callback_mu_ before mu_ and holds it until they return,
 * which is what Unsubscribe waits for, so a callback run by Raise must not call Raise or
 * Unsubscribe on the same signal.
 */
#include "util/stop_signal.h"

#include <vector>

namespace tallyrig {

void StopSignal::Raise() {
  std::lock_guard<std::mutex> cb_lock(callback_mu_);
  std::map<int, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (raised_) return;
    raised_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool StopSignal::Raised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raised_;
}

void StopSignal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (d <= std::chrono::nanoseconds::zero()) return raised_;
  return cv_.wait_for(lock, d, [this] { return raised_; });
}

int StopSignal::Subscribe(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!raised_) {
      int id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs with mu_ released, so fn may query this signal. The 0 returned never matches a registered
  // id, since ids start at 1.
  fn();
  return 0;
}

void StopSignal::Unsubscribe(int id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (callbacks_.erase(id) > 0) return;
  }
  // Raise may be running the callback right now: wait until it is done.
  std::lock_guard<std::mutex> cb_lock(callback_mu_);
}

}  // namespace tallyrig
