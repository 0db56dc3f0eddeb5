#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/encoding.h"
#include "util/error.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/textfmt.h"

namespace tallyrig {
namespace {

TEST(Error, WrappingKeepsTheCauseTestable) {
  Error root("no such row", ErrorKind::kNotFound);
  Error wrapped = Error::Wrap("get node id", Error::Wrap("query", root));
  EXPECT_EQ(wrapped.message(), "get node id: query: no such row");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kClosed));
  EXPECT_EQ(wrapped.Root().message(), "no such row");
  EXPECT_TRUE(wrapped.HasMessage("query: no such row"));

  auto fails = []() -> Status {
    TR_TRY_WRAP("db open", Status(Error("disk I/O error")));
    return Ok();
  };
  Status st = fails();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "db open: disk I/O error");
}

TEST(Encoding, HexRoundTripAndErrors) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), b);
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
}

TEST(Encoding, Base58KnownVectorsAndLeadingZeros) {
  struct Case {
    Bytes in;
    const char* out;
  } cases[] = {
      {{}, ""},
      {{0x00}, "1"},
      {{0x00, 0x00, 0x01}, "112"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "StV1DL6CwTryKyV"},
      {{0xff, 0xff}, "LUv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(c.in), c.out);
    EXPECT_EQ(*Base58Decode(c.out), c.in) << c.out;
  }
  for (const char* bad : {"0", "O", "I", "l", "ab+"}) {
    auto r = Base58Decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "bad character in encoding");
  }
}

TEST(Clock, MillisecondsSaturateAtTheClockRange) {
  using Tick = SystemTime::duration;
  struct Case {
    int64_t ms;
    SystemTime want;
  } cases[] = {
      {1700000000000, SystemTime(std::chrono::milliseconds(1700000000000))},
      {-5, SystemTime(std::chrono::milliseconds(-5))},
      {8'000'000'000'000'000'000, SystemTime(Tick::max())},
      {INT64_MAX, SystemTime(Tick::max())},
      {INT64_MIN, SystemTime(Tick::min())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromUnixMillis(c.ms), c.want) << c.ms;
    if (c.want != SystemTime(Tick::max()) && c.want != SystemTime(Tick::min())) {
      EXPECT_EQ(UnixMillis(c.want), c.ms);
    }
  }
}

TEST(Stop, WaitForWakesEveryWaiterAtOnce) {
  std::stop_source s;
  EXPECT_FALSE(WaitFor(s.get_token(), std::chrono::milliseconds(20)));  // runs out
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; i++)
    waiters.emplace_back([&] {
      if (WaitFor(s.get_token(), std::chrono::seconds(30))) woke++;
    });
  auto t0 = std::chrono::steady_clock::now();
  s.request_stop();
  for (auto& t : waiters) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(WaitFor(s.get_token(), std::chrono::nanoseconds(0)));
  EXPECT_TRUE(WaitFor(s.get_token(), std::chrono::seconds(30)));  // at once
}

TEST(Stop, AnyStopFollowsWhicheverSourceStopsFirst) {
  for (int which = 0; which < 2; which++) {
    std::stop_source a, b;
    AnyStop any{a.get_token(), std::stop_token(), b.get_token()};
    EXPECT_FALSE(any.token().stop_requested());
    (which == 0 ? a : b).request_stop();
    EXPECT_TRUE(any.token().stop_requested()) << which;
  }
  std::stop_source stopped;
  stopped.request_stop();
  AnyStop late{stopped.get_token()};
  EXPECT_TRUE(late.token().stop_requested());
  AnyStop none{std::stop_token()};
  EXPECT_FALSE(none.token().stop_requested());
}

TEST(Log, WholeLinesWithDateTimeAndNewline) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Log("[db] Closed");
  Logf("[daemon] Node ID: {}", Shorten("0123456789abcdef0123", 16));
  Log("[x] has newline\n");
  Logf("[gossip] Bad message on t: {}", "forged\n2026/12/16 10:00:00 [daemon] fake \xff");
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 4u);
  // "YYYY/MM/DD HH:MM:SS " prefix
  ASSERT_GE(lines[0].size(), 20u);
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][7], '/');
  EXPECT_EQ(lines[0][10], ' ');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[0][16], ':');
  EXPECT_EQ(lines[0].substr(20), "[db] Closed\n");
  EXPECT_EQ(lines[1].substr(20), "[daemon] Node ID: 0123456789abcdef\n");
  EXPECT_EQ(lines[2].substr(20), "[x] has newline\n");
  // Peer text can neither start a line of its own nor break UTF-8.
  EXPECT_EQ(lines[3].substr(20), "[gossip] Bad message on t: forged\\x0a2026/12/16 10:00:00 [daemon] fake \\xff\n");
}


// JSON lines parse as one object each; peer text stays inside its string,
// the key=value pairs of a message become fields, and the text format is
// back once asked for.
TEST(Log, JsonLinesCarryAreaLevelMessageAndFields) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  SetLogFormat(LogFormat::kJSON);
  Log("[mining] Mint claimed! txid=ab12 amount=1000 merkle=ff00");
  Log("[daemon] REJECTED block from p: difficulty below floor (bits=2, floor=3)");
  Log("[api] WARNING: Using fallback port 8403 (primary 8402 was in use)");
  Logf("[gossip] Bad message on t: {}", "forged\n{\"a\":1} \xff");
  Log("no tag a=1 a=2");
  SetLogFormat(LogFormat::kText);
  Log("[db] Closed");
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 6u);
  struct Want {
    std::string level, area, message;
    nlohmann::json fields;
  } wants[] = {
      {"info",
       "mining",
       "Mint claimed! txid=ab12 amount=1000 merkle=ff00",
       {{"txid", "ab12"}, {"amount", "1000"}, {"merkle", "ff00"}}},
      {"info",
       "daemon",
       "REJECTED block from p: difficulty below floor (bits=2, floor=3)",
       {{"bits", "2"}, {"floor", "3"}}},
      {"warning", "api", "WARNING: Using fallback port 8403 (primary 8402 was in use)", nullptr},
      {"info", "gossip", "Bad message on t: forged\\x0a{\"a\":1} \\xff", nullptr},
      {"info", "", "no tag a=1 a=2", {{"a", "1"}}},
  };
  for (size_t i = 0; i < std::size(wants); i++) {
    SCOPED_TRACE(lines[i]);
    ASSERT_EQ(lines[i].back(), '\n');
    ASSERT_EQ(std::count(lines[i].begin(), lines[i].end(), '\n'), 1);
    nlohmann::json j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j.value("level", ""), wants[i].level);
    EXPECT_EQ(j.value("area", ""), wants[i].area);
    EXPECT_EQ(j.contains("area"), !wants[i].area.empty());
    EXPECT_EQ(j.value("message", ""), wants[i].message);
    EXPECT_EQ(j.contains("fields") ? j["fields"] : nlohmann::json(), wants[i].fields);
    // "2027-01-04T02:10:00.123+01:00"
    std::string t = j.value("time", "");
    ASSERT_EQ(t.size(), 29u) << t;
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], '.');
    EXPECT_TRUE(t[23] == '+' || t[23] == '-') << t;
  }
  EXPECT_EQ(lines[5].substr(20), "[db] Closed\n");
}

}  // namespace
}  // namespace tallyrig
