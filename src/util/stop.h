// Cancellation is std::stop_source / std::stop_token / std::stop_callback
// throughout. These are the two things the standard has no single call for.
// A default-constructed token never stops: it stands for "no cancellation".
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <list>
#include <stop_token>

namespace tallyrig {

// A stop callback that can be held as a member or behind a pointer. Like any
// stop callback it runs once, on the thread requesting stop (or at once when
// stop was requested already), must not block, and once destroyed is neither
// running nor going to run.
using StopCallback = std::stop_callback<std::function<void()>>;

// Waits up to d unless stop is requested first; true when it was (then or
// before). d <= 0 only looks.
bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d);

// A stop requested as soon as any of its sources' is (tokens that can never
// stop are skipped): lets one request end on whichever of its callers' stops
// comes first. Lives for one scope.
class AnyStop {
 public:
  AnyStop(std::initializer_list<std::stop_token> sources);
  AnyStop(const AnyStop&) = delete;
  AnyStop& operator=(const AnyStop&) = delete;
  std::stop_token token() const { return src_.get_token(); }

 private:
  struct Forward {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  std::stop_source src_;
  // Declared after src_: the links end before the source goes. A list because
  // a stop callback cannot move.
  std::list<std::stop_callback<Forward>> links_;
};

}  // namespace tallyrig
