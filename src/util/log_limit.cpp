#include "util/log_limit.h"

#include "util/log.h"

namespace tallyrig {

LogLimiter::LogLimiter(Settings s, const Clock& clock) : s_(std::move(s)), clock_(clock), start_(clock.SteadyNow()) {}

std::string LogLimiter::rollover(SteadyTime now) {
  std::string summary;
  if (suppressed_ > 0) {
    summary = fmt::format("{} Suppressed {} log lines from {} sources in the last {} (most from {}: {})", s_.tag,
                          suppressed_, suppressedSources_, FormatDuration(RoundToSeconds(now - start_)), worst_,
                          worstCount_);
  }
  start_ = now;
  allowed_ = 0;
  suppressed_ = 0;
  suppressedSources_ = 0;
  sources_.clear();
  worst_.clear();
  worstCount_ = 0;
  return summary;
}

bool LogLimiter::Allow(std::string_view source) {
  std::string summary;
  bool allow = false;
  {
    MutexLock l(mu_);
    const SteadyTime now = clock_.SteadyNow();
    if (now - start_ >= s_.interval) summary = rollover(now);
    // Past the table's size every new source shares the "others" counter.
    std::string key(source);
    if (sources_.size() >= s_.maxSources && sources_.find(key) == sources_.end()) key = "others";
    Counts& c = sources_[key];
    if (c.allowed < s_.perSource && allowed_ < s_.total) {
      c.allowed++;
      allowed_++;
      allow = true;
    } else {
      if (c.suppressed++ == 0) suppressedSources_++;
      suppressed_++;
      if (c.suppressed > worstCount_) {
        worstCount_ = c.suppressed;
        if (worst_ != key) worst_ = std::move(key);
      }
    }
  }
  // Written outside the lock: the logger has its own.
  if (!summary.empty()) Log(summary);
  return allow;
}

void LogLimiter::Flush() {
  std::string summary;
  {
    MutexLock l(mu_);
    summary = rollover(clock_.SteadyNow());
  }
  if (!summary.empty()) Log(summary);
}

}  // namespace tallyrig
