#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "util/json_writer.h"
#include "util/textfmt.h"
#include "util/value.h"

namespace tallyrig {
namespace {

using namespace std::chrono_literals;

// Once a larger unit appears, the smaller ones follow even at zero: 10min is "10m0s". The last row
// is the one value whose magnitude, 9223372036854775808 ns, doesn't fit in int64_t, so a formatter
// that simply negated its input would overflow there.
TEST(Duration, FormatsLikeTheLogLinesExpect) {
  struct Case {
    Nanos d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {10min, "10m0s"},
      {2h + 5min + 30s, "2h5m30s"},
      {1h + 30min, "1h30m0s"},
      {-61s, "-1m1s"},
      {Nanos(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Duration, ParsesNotationAndRejectsBareNumbers) {
  struct Case {
    const char* text;
    Nanos want;
  } ok_cases[] = {
      {"15s", 15s},
      {"10m", 10min},
      {"1h30m", 90min},
      {"0.5s", 500ms},
      {"250ms", 250ms},
      {"1.5h", 90min},
      {"-2s", -2s},
      {"+3m", 3min},
      {"0", 0ns},
      {"1us", 1us},
      {"1\xc2\xb5s", 1us},
      {".5s", 500ms},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
  };
  for (const auto& c : ok_cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  for (const char* bad : {"15", "", "s", "1x", "--1s", "1.s.", "9999999999999h"}) {
    auto r = ParseDuration(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(ParseDuration("15").error().message(), "time: missing unit in duration \"15\"");
}

TEST(Duration, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(RoundToSeconds(1499ms), 1s);
  EXPECT_EQ(RoundToSeconds(1500ms), 2s);
  EXPECT_EQ(RoundToSeconds(-1500ms), -2s);
  EXPECT_EQ(RoundToSeconds(-1499ms), -1s);
  // At the ends of the range rounding goes toward zero instead of overflowing.
  EXPECT_EQ(RoundToSeconds(Nanos::max()), Nanos(Nanos::max().count() / 1000000000 * 1000000000));
  // The minimum is -9223372036.854775808 s. Rounding away from zero would need -9223372037 s,
  // which is out of range, so the result is -9223372036 s, as truncating integer division gives.
  EXPECT_EQ(RoundToSeconds(Nanos::min()), Nanos(Nanos::min().count() / 1000000000 * 1000000000));
}

// The two forms switch at different points. Text keeps 123456 and 0.0001 plain but turns 1500000
// into 1.5e+06 and 0.00002 into 2e-05; JSON keeps both of those plain and goes to an exponent for
// 1e-7 and 1e21. Text also pads the exponent to two digits (1e-07), JSON doesn't (1e-7).
TEST(Float, DefaultTextFormSwitchesToExponentOutsideMinus4To6) {
  struct Case {
    double v;
    const char* text;
    const char* json;
  } cases[] = {
      {0, "0", "0"},
      {600, "600", "600"},
      {1.5, "1.5", "1.5"},
      {123456, "123456", "123456"},
      {1500000, "1.5e+06", "1500000"},
      {0.0001, "0.0001", "0.0001"},
      {0.00002, "2e-05", "0.00002"},
      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-2.5, "-2.5", "-2.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.text) << c.text;
    EXPECT_EQ(FormatFloatJSON(c.v), c.json) << c.json;
  }
}

TEST(Quote, EscapesLikePercentQ) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // A lone 0xff is not valid UTF-8, so it is escaped, while the valid two-byte character above
  // passes through.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Shorten, CutsWholeCharactersAndMarksOnlyWhatWasCut) {
  struct Case {
    std::string s;
    size_t n;
    std::string more, want;
  } cases[] = {
      {"0123456789abcdef0123", 16, "", "0123456789abcdef"},
      {"0123456789abcdef", 16, "...", "0123456789abcdef"},  // not longer: no mark
      {"short", 16, "...", "short"},
      {"abc", 0, "...", "..."},
      // A two-byte and a four-byte character count once each and are never split.
      {"a\xc3\xa9\xf0\x9f\x98\x80"
       "b",
       3, "...", "a\xc3\xa9\xf0\x9f\x98\x80..."},
      {"\xc3\xa9\xc3\xa9", 1, "", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shorten(c.s, c.n, c.more), c.want) << c.s << " " << c.n;
}

TEST(Value, NestedMapTextFormIsSortedAndMissingIsNil) {
  ValueMap inner{{"z", 1}, {"a", 2.5}};
  ValueMap m{{"network", inner}, {"enabled", true}, {"name", "x"}};
  // The maps are built out of order, "z" before "a", so the sorted output can't come from the
  // order of insertion.
  EXPECT_EQ(FormatValue(Value(m)), "map[enabled:true name:x network:map[a:2.5 z:1]]");
  EXPECT_EQ(FormatEntry(m, "blocks_mined"), "<nil>");
  EXPECT_EQ(FormatEntry(m, "enabled"), "true");
}

TEST(JsonWriter, FollowsTheNodeConventions) {
  JsonWriter w;
  w.BeginObject()
      .Field("b", "<a&b>")
      .Field("a", int64_t{-3})
      .Field("absent", std::optional<std::string>())
      .FieldOmitEmpty("gone", std::optional<std::string>())
      .Key("list")
      .BeginArray()
      .EndArray()
      .Key("raw")
      .Raw("{\"x\": 1.0}")
      .Key("f")
      .Double(600)
      .EndObject();
  // Fields stay in call order, "b" before "a". An empty optional becomes null through Field and
  // vanishes through FieldOmitEmpty. Raw text is copied with its space and its 1.0.
  EXPECT_EQ(w.str(),
            "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":-3,\"absent\":null,\"list\":[],\"raw\":{\"x\": 1.0},"
            "\"f\":600}");
  // Maps come out in ascending key order, nested ones too.
  ValueMap m{{"zeta", ValueMap{{"b", 1}, {"a", false}}}, {"alpha", "q\"\n"}};
  EXPECT_EQ(ToJson(Value(m)), "{\"alpha\":\"q\\\"\\n\",\"zeta\":{\"a\":false,\"b\":1}}");
  // Invalid UTF-8 is replaced, control bytes escaped.
  JsonWriter s;
  s.String(std::string("\xff\x01", 2));
  EXPECT_EQ(s.str(), "\"\\ufffd\\u0001\"");
}

}  // namespace
}  // namespace tallyrig

namespace tallyrig {
namespace {

// Raw control bytes could break the line or drive a terminal, so they become \xNN, as does each
// byte of a malformed sequence. The C1 control U+009B is valid UTF-8 (c2 9b) but is escaped by its
// code point, \x9b. The NUL case passes an explicit length because a plain literal would end at
// the NUL.
TEST(LogSafeText, OneLineOfValidUtf8WhateverTheBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain [gossip] text", "plain [gossip] text"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"cut \xe2\x86", "cut \\xe2\\x86"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"c1 \xc2\x9b", "c1 \\x9b"},
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafeText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tallyrig
