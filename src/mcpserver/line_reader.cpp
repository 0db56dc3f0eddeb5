#include "mcpserver/line_reader.h"

namespace tallyrig::mcpserver {

void LineReader::Feed(std::string_view bytes, const Sink& sink) {
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (bytes[i] != '\n') continue;
    if (discarding_) {
      discarding_ = false;
      buf_.clear();
      sink(std::nullopt);
    } else {
      buf_.append(bytes.substr(start, i - start));
      sink(std::string_view(buf_));
      buf_.clear();
    }
    start = i + 1;
  }
  // Only what is left waiting is held to the limit: a line that ends within
  // these bytes is passed on whole, so one may exceed the limit by up to the
  // size of one Feed.
  if (!discarding_) {
    buf_.append(bytes.substr(start));
    if (buf_.size() > max_) {
      discarding_ = true;
      buf_.clear();
    }
  }
}

std::optional<std::string> LineReader::Finish() {
  if (discarding_) return std::nullopt;
  return std::move(buf_);
}

}  // namespace tallyrig::mcpserver
