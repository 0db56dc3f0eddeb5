// A yamux session driven by a script: what the peer sends (raw bytes or
// frames the target builds, up to 256 KiB data frames and bursts of more
// streams than the limits allow) interleaved with what the node does (open
// its own streams, write, read, half-close and reset them, close the
// session), keep-alive ticks, and a connection that applies back-pressure
// (writes that complete only when the script lets them). Between steps
// every coroutine runs until it waits, so an input replays exactly.
//
// The node's frames are checked as the peer would see them: version 0, no
// data frame above 64 KiB, and never more data on a stream than the peer's
// window allows. After the script the peer hangs up and the session must
// end, with every coroutine finished.
//
// Input: [role][ops...], each op [code][args]; see the switch below.
#include <cstdlib>
#include <set>

#include "p2p/muxer/yamux.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

using namespace yamux;

// Follows one direction's frames and keeps each stream's send window as the
// receiving side grants it.
struct Window {
  uint64_t credit = kInitialWindow;
};
struct FrameWatch {
  Bytes hdr;
  uint64_t skip = 0;
  std::map<uint32_t, Window> windows;
  // Calls on(header) for each complete header.
  template <typename F>
  void feed(std::span<const uint8_t> b, F&& on) {
    size_t i = 0;
    while (i < b.size()) {
      if (skip > 0) {
        size_t n = std::min<uint64_t>(skip, b.size() - i);
        skip -= n;
        i += n;
        continue;
      }
      hdr.push_back(b[i++]);
      if (hdr.size() < kHeaderSize) continue;
      Header h = Header::Decode(hdr.data());
      hdr.clear();
      if (h.type == kTypeData) skip = h.length;
      on(h);
    }
  }
};

// The secured connection under the session: reads hand out what the script
// has queued (waiting for more until the peer hangs up); writes complete at
// once, or, while back-pressure is on, only when the script releases them.
class ScriptConn : public Conn {
 public:
  explicit ScriptConn(const asio::any_io_executor& ex) : readable_(ex), writable_(ex) {}
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    while (pos_ == in_.size() && !eof_ && !closed_) co_await readable_.Wait();
    if (closed_) co_return Error("closed", ErrorKind::kClosed);
    // Tiny reads only at the start of what the peer sent last (where the
    // headers are): each read costs the node a buffer's worth of work.
    size_t chunk = chunk_ < 64 && since_push_ >= 64 ? 4096 : chunk_;
    size_t n = std::min({buf.size(), chunk, in_.size() - pos_});
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    since_push_ += n;
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
    co_return n;
  }
  Task<Status> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return Error("closed", ErrorKind::kClosed);
    uint64_t me = ++writes_;
    while (blocking_ && released_ < me && !closed_) co_await writable_.Wait();
    if (closed_) co_return Error("closed", ErrorKind::kClosed);
    if (!on_write) std::abort();
    on_write(data);
    co_return Ok();
  }
  void Close() override {
    closed_ = true;
    readable_.Notify();
    writable_.Notify();
  }

  void Push(std::span<const uint8_t> b) {
    in_.insert(in_.end(), b.begin(), b.end());
    since_push_ = 0;
    readable_.Notify();
  }
  void HangUp() {
    eof_ = true;
    readable_.Notify();
  }
  void SetChunk(size_t c) { chunk_ = std::max<size_t>(1, c); }
  void SetBlocking(bool on) {
    if (on) {
      released_ = writes_;
    } else {
      blocking_ = false;
      writable_.Notify();
    }
    blocking_ = on;
  }
  void ReleaseOne() {
    released_++;
    writable_.Notify();
  }
  std::function<void(std::span<const uint8_t>)> on_write;

 private:
  Bytes in_;
  size_t pos_ = 0, since_push_ = 0;
  size_t chunk_ = 4096;
  bool eof_ = false, closed_ = false, blocking_ = false;
  uint64_t writes_ = 0, released_ = 0;
  Notifier readable_, writable_;
};

struct Reader {
  size_t pos;
  const uint8_t* d;
  size_t n;
  bool more() const { return pos < n; }
  uint8_t u8() { return pos < n ? d[pos++] : 0; }
  uint16_t u16() {
    uint16_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Reader in{0, data, size};
  const uint8_t role = in.u8();
  const bool client = role & 1;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto conn = std::make_shared<ScriptConn>(strand);
  // Tiny reads split headers; large ones keep big frames cheap.
  conn->SetChunk((role >> 1) < 8 ? (role >> 1) + 1 : (role >> 1) * 509);

  FrameWatch from_node, from_peer;
  conn->on_write = [&](std::span<const uint8_t> b) {
    from_node.feed(b, [&](const Header& h) {
      if (h.version != 0) std::abort();
      if (h.type == kTypeData) {
        if (h.length > 64 * 1024) std::abort();
        auto& w = from_peer.windows[h.stream_id];
        if (h.length > w.credit) std::abort();
        w.credit -= h.length;
      }
    });
  };
  auto peerSends = [&](std::span<const uint8_t> b) {
    from_peer.feed(b, [&](const Header& h) {
      auto& w = from_peer.windows[h.stream_id];
      // A stream the peer (re)opens starts with a fresh window; never make
      // the record smaller than what the node may believe.
      if (h.flags & kFlagSYN) w.credit = std::max<uint64_t>(w.credit, kInitialWindow);
      if (h.type == kTypeWindowUpdate) w.credit += h.length;
    });
    conn->Push(b);
  };

  YamuxOptions opts;  // the node's real limits, keep-alive on
  auto session = std::make_shared<YamuxSession>(std::make_shared<BufferedConn>(conn), client, strand, opts);
  std::vector<std::shared_ptr<YamuxStream>> streams;
  // One reader and one writer at a time per stream, as callers must.
  std::set<YamuxStream*> reading, writing;
  session->SetInboundHandler([&](std::shared_ptr<YamuxStream> s) { streams.push_back(std::move(s)); });
  session->Start();
  io.poll();

  auto pick = [&](uint8_t b) -> std::shared_ptr<YamuxStream> {
    if (streams.empty()) return nullptr;
    return streams[b % streams.size()];
  };
  auto peerId = [&](uint8_t b) -> uint32_t {
    // High bit: one of the node's streams; otherwise one the peer may open.
    if (b & 0x80) {
      auto s = pick(b & 0x7f);
      if (s) return s->id();
    }
    return static_cast<uint32_t>(b & 0x7f) * 2 + (client ? 2 : 1);
  };
  auto frame = [&](uint8_t type, uint16_t flags, uint32_t id, uint32_t length, size_t body) {
    Bytes f(kHeaderSize + body);
    Header{0, type, flags, id, length}.Encode(f.data());
    for (size_t i = 0; i < body; i++) f[kHeaderSize + i] = static_cast<uint8_t>(i * 31 + id);
    peerSends(f);
  };
  uint32_t burst_id = 1000 + (client ? 0 : 1);

  int steps = 0;
  while (in.more() && steps++ < 200 && !session->IsClosed()) {
    uint8_t op = in.u8();
    switch (op % 12) {
      case 0: {  // raw bytes from the peer
        size_t n = in.u16();
        n = std::min(n, size - in.pos);
        peerSends({data + in.pos, n});
        in.pos += n;
        break;
      }
      case 1: {  // a frame the target builds: any type, flags, stream
        uint8_t tf = in.u8();
        uint8_t type = tf & 3;
        uint16_t flags = (tf >> 2) & 0xf;
        uint32_t id = type >= kTypePing ? 0 : peerId(in.u8());
        uint32_t len = in.u16();
        // Lengths up to 256 KiB, the whole initial window.
        if (type == kTypeData) len = std::min<uint32_t>(len * 4 + (tf >> 6), kInitialWindow + 1);
        if (type == kTypePing && (tf & 0x40)) len = session->LastPingId();
        // The body may stop short: the rest arrives with later steps.
        size_t body = type == kTypeData ? len : 0;
        if (type == kTypeData && (tf & 0x80)) body = std::min<size_t>(body, in.u8());
        frame(type, flags, id, len, body);
        break;
      }
      case 2: {  // the node opens streams
        int n = in.u8() % 8 + 1;
        for (int i = 0; i < n; i++) {
          auto open = [&, session]() -> Task<void> {
            auto r = co_await session->OpenStream();
            if (r.ok()) streams.push_back(*r);
          };
          asio::co_spawn(strand, open, asio::detached);
        }
        break;
      }
      case 3: {  // the node writes on a stream (it may wait for window or drain)
        auto s = pick(in.u8());
        size_t n = static_cast<size_t>(in.u16()) * 8 + 1;
        if (s && writing.insert(s.get()).second) {
          auto write = [s, n, &writing]() -> Task<void> {
            Bytes b(n, 0x5a);
            (void)co_await s->Write(b);
            writing.erase(s.get());
          };
          asio::co_spawn(strand, write, asio::detached);
        }
        break;
      }
      case 4: {  // the node reads from a stream
        auto s = pick(in.u8());
        size_t n = static_cast<size_t>(in.u16()) * 8 + 1;
        if (s && reading.insert(s.get()).second) {
          auto read = [s, n, &reading]() -> Task<void> {
            Bytes b(std::min<size_t>(n, 64 * 1024));
            size_t left = n;
            while (left > 0) {
              auto r = co_await s->ReadSome(std::span(b).first(std::min(left, b.size())));
              if (!r.ok() || *r == 0) break;
              left -= *r;
            }
            reading.erase(s.get());
          };
          asio::co_spawn(strand, read, asio::detached);
        }
        break;
      }
      case 5: {  // the node half-closes a stream
        if (auto s = pick(in.u8())) {
          auto fin = [s]() -> Task<void> { (void)co_await s->CloseWrite(); };
          asio::co_spawn(strand, fin, asio::detached);
        }
        break;
      }
      case 6:  // the node resets a stream
        if (auto s = pick(in.u8())) s->Reset();
        break;
      case 7:  // a keep-alive interval passes
        session->ExpireKeepAlive();
        break;
      case 8: {  // back-pressure on or off, or one write completes
        uint8_t b = in.u8();
        if (b % 3 == 0) conn->SetBlocking(true);
        else if (b % 3 == 1) conn->SetBlocking(false);
        else conn->ReleaseOne();
        break;
      }
      case 9: {  // the peer opens many streams at once, past the limits
        size_t n = static_cast<size_t>(in.u8()) * 5 + 1;
        for (size_t i = 0; i < n; i++, burst_id += 2) frame(kTypeWindowUpdate, kFlagSYN, burst_id, 0, 0);
        break;
      }
      case 10:  // the node closes the session
        session->Close();
        break;
      case 11:  // read sizes change
        conn->SetChunk(static_cast<size_t>(in.u8()) * 61 + 1);
        break;
    }
    io.poll();
  }

  // The peer hangs up; every write completes: the session must end.
  conn->SetBlocking(false);
  conn->HangUp();
  io.run();
  if (!session->IsClosed() || session->NumStreams() != 0) std::abort();
  return 0;
}
