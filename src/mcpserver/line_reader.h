// Newline framing for the tool server's input. A line longer than the limit
// is never held in memory: from the moment it grows past the limit its
// bytes are dropped as they arrive, and its end is reported as one
// over-long line.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallyrig::mcpserver {

class LineReader {
 public:
  // A line, without its newline; or nothing for an over-long line.
  using Sink = std::function<void(std::optional<std::string_view> line)>;

  explicit LineReader(size_t max_line) : max_(max_line) {}

  // The bytes that follow the ones fed before; calls sink once per line
  // they end.
  void Feed(std::string_view bytes, const Sink& sink);
  // At the end of input: what followed the last newline (possibly empty),
  // unless that was an over-long line (dropped without a report).
  std::optional<std::string> Finish();

 private:
  const size_t max_;
  std::string buf_;
  bool discarding_ = false;
};

}  // namespace tallyrig::mcpserver
