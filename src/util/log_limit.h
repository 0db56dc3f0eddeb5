// A per-source budget for log lines that outside parties can provoke at
// will (a peer's undecodable messages, refused blocks). Each source may write
// `perSource` lines per interval and all sources together `total`; what is
// over budget is counted instead, and when an interval with suppressed lines
// has ended, one summary line reports them. So a flood costs the log at most
// total + 1 lines per interval, and one noisy source cannot use up the lines
// of the others.
//
// Memory: at most `maxSources` counters, cleared every interval; sources
// beyond that share one counter. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.h"
#include "util/textfmt.h"
#include "util/thread_annotations.h"

namespace tallyrig {

class LogLimiter {
 public:
  struct Settings {
    Nanos interval = std::chrono::seconds(10);
    int64_t perSource = 10;
    int64_t total = 50;
    size_t maxSources = 1024;
    // Opens the summary line: "<tag> Suppressed N log lines from M sources
    // in the last 10s (most from S: K)".
    std::string tag = "[gossip]";
  };

  explicit LogLimiter(Settings s, const Clock& clock = SystemClock());

  // True when a line about `source` may be written now; false counts it for
  // the interval's summary. May first write the summary of the interval that
  // ended.
  bool Allow(std::string_view source);
  // Writes the summary of what was suppressed so far, if anything, and
  // starts a new interval.
  void Flush();

 private:
  // Returns the summary line to write (empty: none).
  std::string rollover(SteadyTime now) REQUIRES(mu_);

  const Settings s_;
  const Clock& clock_;
  Mutex mu_;
  SteadyTime start_ GUARDED_BY(mu_);
  int64_t allowed_ GUARDED_BY(mu_) = 0;
  int64_t suppressed_ GUARDED_BY(mu_) = 0;
  int64_t suppressedSources_ GUARDED_BY(mu_) = 0;
  struct Counts {
    int64_t allowed = 0;
    int64_t suppressed = 0;
  };
  std::unordered_map<std::string, Counts> sources_ GUARDED_BY(mu_);
  std::string worst_ GUARDED_BY(mu_);
  int64_t worstCount_ GUARDED_BY(mu_) = 0;
};

}  // namespace tallyrig
