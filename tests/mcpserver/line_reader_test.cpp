#include "mcpserver/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyrig::mcpserver {
namespace {

// What the reader reports for input fed in the given pieces, then ended:
// each line as itself, an over-long one as "<too long>", and what Finish
// returns as "end:" + it (or "end: none").
std::vector<std::string> Read(size_t max_line, const std::vector<std::string>& pieces) {
  LineReader r(max_line);
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    r.Feed(p, [&](std::optional<std::string_view> line) {
      out.push_back(line ? std::string(*line) : std::string("<too long>"));
    });
  }
  auto last = r.Finish();
  out.push_back(last ? "end:" + *last : std::string("end: none"));
  return out;
}

TEST(LineReader, FramesLinesAcrossPiecesAndDropsOverLongOnes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    size_t max;
    V pieces;
    V want;
  } cases[] = {
      {"several in one piece", 100, {"a\nbb\n\nc"}, {"a", "bb", "", "end:c"}},
      {"split across pieces", 100, {"ab", "c\nd", "e\n"}, {"abc", "de", "end:"}},
      {"no input", 100, {}, {"end:"}},
      // Past the limit the line's bytes are dropped until its newline; the
      // next line is read as usual.
      {"over-long line", 4, {"12345", "678", "9\nok\n"}, {"<too long>", "ok", "end:"}},
      {"over-long last line is dropped at the end", 4, {"ok\n", "123456"}, {"ok", "end: none"}},
      // A line that ends within the piece that carries it is whole.
      {"long line ending in its own piece", 4, {"123456\n"}, {"123456", "end:"}},
      {"at the limit", 4, {"1234", "\n"}, {"1234", "end:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.max, c.pieces), c.want) << c.name;
}

}  // namespace
}  // namespace tallyrig::mcpserver
