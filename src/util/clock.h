// Time as a dependency: services take a Clock so tests can move time without
// sleeping.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/thread_annotations.h"

namespace tallyrig {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
};

// The real clocks.
Clock& SystemClock();

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1700000000)));
  SystemTime Now() const override;
  SteadyTime SteadyNow() const override;
  void Advance(std::chrono::nanoseconds d);
  void Set(SystemTime t);

 private:
  mutable Mutex mu_;
  SystemTime now_ GUARDED_BY(mu_);
  SteadyTime steady_ GUARDED_BY(mu_);
};

int64_t UnixMillis(SystemTime t);
int64_t UnixSeconds(SystemTime t);
// Saturates at the clock's range (about ±292 years around the epoch).
SystemTime FromUnixMillis(int64_t ms);

}  // namespace tallyrig
