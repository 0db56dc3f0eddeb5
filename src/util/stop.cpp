#include "util/stop.h"

#include <condition_variable>

#include "util/thread_annotations.h"

namespace tallyrig {

bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return stop.stop_requested();
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  // Nothing but the stop (or the time) ends this wait.
  lock.WaitFor(cv, stop, d, [] { return false; });
  return stop.stop_requested();
}

AnyStop::AnyStop(std::initializer_list<std::stop_token> sources) {
  for (const std::stop_token& t : sources)
    if (t.stop_possible()) links_.emplace_back(t, Forward{&src_});
}

}  // namespace tallyrig
