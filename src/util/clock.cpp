#include "util/clock.h"

namespace tallyrig {
namespace {

class RealClock : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

// The shared instance is built on first use, and that initialisation is thread-safe in C++.
Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(SystemTime start) : now_(start), steady_(std::chrono::hours(1)) {}

SystemTime FakeClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

SteadyTime FakeClock::SteadyNow() const {
  MutexLock lock(mu_);
  return steady_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  steady_ += d;
}

void FakeClock::Set(SystemTime t) {
  MutexLock lock(mu_);
  now_ = t;
}

// Rounds toward zero, so half a millisecond before the epoch gives 0, not -1.
int64_t UnixMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t UnixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

SystemTime FromUnixMillis(int64_t ms) {
  // The clock counts nanoseconds, so milliseconds beyond about ±292 years
  // cannot be held; stored and received timestamps may be anything, so they
  // saturate instead of overflowing.
  using Tick = SystemTime::duration;
  constexpr int64_t kTicksPerMilli = std::chrono::duration_cast<Tick>(std::chrono::milliseconds(1)).count();
  constexpr int64_t kMaxMillis = Tick::max().count() / kTicksPerMilli;
  constexpr int64_t kMinMillis = Tick::min().count() / kTicksPerMilli;
  // The limits were rounded toward zero, so anything strictly between them converts without
  // overflow.
  if (ms >= kMaxMillis) return SystemTime(Tick::max());
  if (ms <= kMinMillis) return SystemTime(Tick::min());
  return SystemTime(std::chrono::milliseconds(ms));
}

}  // namespace tallyrig
