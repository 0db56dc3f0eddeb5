// An in-memory Conn for the p2p fuzz targets: reads hand out the input in
// chunks (sizes taken from the input's first byte), writes are kept.
#pragma once

#include <algorithm>

#include "p2p/conn.h"
#include "p2p/muxer/yamux.h"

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

// The yamux frames of a peer that opens stream 1, sends payload on it in
// data frames of at most piece bytes, and ends its side.
inline Bytes PeerStreamFrames(std::span<const uint8_t> payload, size_t piece) {
  Bytes out;
  auto frame = [&](uint16_t flags, std::span<const uint8_t> body) {
    yamux::Header h;
    h.type = yamux::kTypeData;
    h.flags = flags;
    h.stream_id = 1;
    h.length = static_cast<uint32_t>(body.size());
    uint8_t hdr[yamux::kHeaderSize];
    h.Encode(hdr);
    out.insert(out.end(), hdr, hdr + yamux::kHeaderSize);
    out.insert(out.end(), body.begin(), body.end());
  };
  frame(yamux::kFlagSYN, {});
  for (size_t off = 0; off < payload.size(); off += piece)
    frame(0, payload.subspan(off, std::min(piece, payload.size() - off)));
  frame(yamux::kFlagFIN, {});
  return out;
}

}  // namespace tallyrig::p2p
