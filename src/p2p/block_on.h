// The one bridge from a plain thread to the network: BlockOn runs a coroutine
// on the host's executor (or one of its strands) and sleeps on a condition
// until the coroutine has a result, the host stops, or the caller's stop
// token fires. There is no polling: each of the three wakes the waiter.
//
// A stop of the caller runs on_stop (when given) on the stopping thread, so
// that the caller can close what the coroutine waits on; the coroutine then
// ends by itself. The shared state outlives an abandoned wait, so a
// coroutine that finishes later touches nothing of the caller.
//
// Never call it from a thread that runs the executor's io_context: that
// thread is the one the coroutine needs.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "p2p/conn.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {

namespace detail {
template <typename T>
struct BlockState {
  Mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;  // the host stopped, the caller gave up or the task threw

  // A result after the end is not taken: the waiter may be gone already,
  // and one that still waits was told it gets nothing.
  void Set(T v) {
    MutexLock l(mu);
    if (ended) return;
    value.emplace(std::move(v));
    cv.notify_all();
  }
  void End() {
    MutexLock l(mu);
    ended = true;
    cv.notify_all();
  }
};
}  // namespace detail

// The task's result, or nothing when host_stopped or stop fired first (or
// the task ended with an exception).
template <typename T, typename Executor>
  requires(!std::is_void_v<T>)
std::optional<T> BlockOn(const Executor& ex, Task<T> task, std::stop_token host_stopped, std::stop_token stop = {},
                         std::function<void()> on_stop = {}) {
  auto st = std::make_shared<detail::BlockState<T>>();
  asio::co_spawn(
      ex,
      [st, t = std::move(task)]() mutable -> Task<void> {
        try {
          st->Set(co_await std::move(t));
        } catch (...) {
          st->End();
        }
      },
      asio::detached);
  // The callbacks run at once when their token has already fired.
  std::stop_callback hostStopped(std::move(host_stopped), [st] { st->End(); });
  std::stop_callback callerStopped(std::move(stop), [st, &on_stop] {
    st->End();
    if (on_stop) on_stop();
  });
  MutexLock l(st->mu);
  l.Wait(st->cv, [&]() REQUIRES(st->mu) { return st->value.has_value() || st->ended; });
  return std::move(st->value);
}

namespace detail {
inline Task<bool> RanToEnd(Task<void> t) {
  co_await std::move(t);
  co_return true;
}
}  // namespace detail

// For a task without a result: true when it ran to its end.
template <typename Executor>
bool BlockOn(const Executor& ex, Task<void> task, std::stop_token host_stopped, std::stop_token stop = {},
             std::function<void()> on_stop = {}) {
  return BlockOn(ex, detail::RanToEnd(std::move(task)), std::move(host_stopped), std::move(stop), std::move(on_stop))
      .has_value();
}

}  // namespace tallyrig::p2p
