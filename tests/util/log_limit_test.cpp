#include "util/log_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/log.h"

namespace tallyrig {
namespace {

struct Lines {
  Lines() {
    SetLogSink([this](std::string_view l) { got.emplace_back(l.substr(20)); });
  }
  ~Lines() { SetLogSink(nullptr); }
  std::vector<std::string> got;
};

LogLimiter::Settings Small() {
  LogLimiter::Settings s;
  s.interval = std::chrono::seconds(10);
  s.perSource = 3;
  s.total = 5;
  s.maxSources = 3;
  s.tag = "[gossip]";
  return s;
}

TEST(LogLimiter, PerSourceAndTotalBudgetsWithOneSummaryPerInterval) {
  Lines lines;
  FakeClock clock;
  LogLimiter lim(Small(), clock);
  // Sources in the order they show up, and how many lines each may write.
  struct Case {
    const char* source;
    int tries, allowed;
  } cases[] = {
      {"flooder", 100, 3},  // its own share only
      {"honest", 2, 2},     // untouched by the flood
      {"third", 3, 0},      // the total budget (5) is spent
  };
  for (const auto& c : cases) {
    int allowed = 0;
    for (int i = 0; i < c.tries; i++) allowed += lim.Allow(c.source) ? 1 : 0;
    EXPECT_EQ(allowed, c.allowed) << c.source;
  }
  EXPECT_TRUE(lines.got.empty());

  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(lim.Allow("honest"));  // a new interval, new budgets
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_EQ(lines.got[0], "[gossip] Suppressed 100 log lines from 2 sources in the last 10s (most from flooder: 97)\n");

  // A quiet interval writes no summary; Flush reports a partial one.
  clock.Advance(std::chrono::seconds(25));
  EXPECT_TRUE(lim.Allow("x"));
  EXPECT_EQ(lines.got.size(), 1u);
  for (int i = 0; i < 4; i++) lim.Allow("x");
  clock.Advance(std::chrono::seconds(2));
  lim.Flush();
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[1], "[gossip] Suppressed 2 log lines from 1 sources in the last 2s (most from x: 2)\n");
  lim.Flush();
  EXPECT_EQ(lines.got.size(), 2u);
}

TEST(LogLimiter, SourcesBeyondTheTableShareOneBudget) {
  Lines lines;
  FakeClock clock;
  LogLimiter::Settings s = Small();
  s.total = 1000;
  LogLimiter lim(s, clock);
  int allowed = 0;
  for (int i = 0; i < 100; i++) allowed += lim.Allow("sybil-" + std::to_string(i)) ? 1 : 0;
  // Three sources fit in the table (one line each), then every newcomer
  // shares "others" with its budget of 3.
  EXPECT_EQ(allowed, 3 + 3);
  lim.Flush();
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_EQ(lines.got[0], "[gossip] Suppressed 94 log lines from 1 sources in the last 0s (most from others: 94)\n");
}

// A line with a peer's megabyte in it costs the log a few kilobytes, stays
// one line of valid UTF-8 and says how much was cut.
TEST(Log, LongLinesAreCutOnACharacterBoundary) {
  Lines lines;
  Log("[gossip] short");
  std::string peerText = "[gossip] Chat: " + std::string(kMaxLogLineBytes - 18, 'x') + "\u00e9\u00e9" +
                         std::string(1'000'000, 'y');
  Log(peerText);
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[0], "[gossip] short\n");
  const std::string& cut = lines.got[1];
  EXPECT_LE(cut.size(), kMaxLogLineBytes + 40);
  // The two-byte character across the limit is dropped whole.
  EXPECT_EQ(cut.substr(kMaxLogLineBytes - 3, 2), "\u00e9");
  EXPECT_EQ(cut.substr(kMaxLogLineBytes - 1), "\u2026 [1000002 bytes cut]\n");
}

}  // namespace
}  // namespace tallyrig
