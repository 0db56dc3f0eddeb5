// A one-shot cancellation token. Raise() wakes every waiter at once and runs
// the registered callbacks (used to abort a blocking HTTP request or close a
// socket). A signal is never lowered again: nothing is restarted in place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tallyrig {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Raise();
  bool Raised() const;
  void Wait() const;
  // Waits up to d; true when the signal was raised (then or before).
  bool WaitFor(std::chrono::nanoseconds d) const;

  // The callback runs once, on the raising thread, or at once when the signal
  // is already raised. It must not block. Returns an id for Unsubscribe.
  int Subscribe(std::function<void()> fn);
  // After Unsubscribe returns, the callback is not running and will not run.
  void Unsubscribe(int id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  int next_id_ = 1;
  std::map<int, std::function<void()>> callbacks_;
  // Callbacks run outside mu_ (they may take other locks); Unsubscribe waits
  // on this until a running callback has returned.
  std::mutex callback_mu_;
};

// Subscription held for a scope.
class StopSubscription {
 public:
  StopSubscription(StopSignal* s, std::function<void()> fn)
      : s_(s), id_(s ? s->Subscribe(std::move(fn)) : 0) {}
  ~StopSubscription() {
    if (s_) s_->Unsubscribe(id_);
  }
  StopSubscription(const StopSubscription&) = delete;
  StopSubscription& operator=(const StopSubscription&) = delete;

 private:
  StopSignal* s_;
  int id_;
};

// A signal raised as soon as any of its sources is (null sources are
// skipped): lets one request end on whichever of its callers' stop signals
// comes first. Lives for one scope; the sources must outlive it.
class AnyStop {
 public:
  AnyStop(std::initializer_list<StopSignal*> sources) {
    for (StopSignal* s : sources)
      if (s != nullptr) subs_.push_back(std::make_unique<StopSubscription>(s, [this] { sig_.Raise(); }));
  }
  AnyStop(const AnyStop&) = delete;
  AnyStop& operator=(const AnyStop&) = delete;
  StopSignal* get() { return &sig_; }

 private:
  StopSignal sig_;
  // Declared after sig_: the subscriptions end before the signal goes.
  std::vector<std::unique_ptr<StopSubscription>> subs_;
};

}  // namespace tallyrig
