// An in-memory Conn for the p2p fuzz targets: reads hand out the input in
// chunks (sizes taken from the input's first byte), writes are kept.
#pragma once

#include <algorithm>

#include "p2p/conn.h"

namespace tallyrig::p2p {

class MemConn : public Conn {
 public:
  MemConn(std::span<const uint8_t> in, size_t chunk) : in_(in.begin(), in.end()), chunk_(std::max<size_t>(1, chunk)) {}
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return Error("closed", ErrorKind::kClosed);
    size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<Status> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return Error("closed", ErrorKind::kClosed);
    written_ += data.size();
    co_return Ok();
  }
  void Close() override { closed_ = true; }

 private:
  Bytes in_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace tallyrig::p2p
