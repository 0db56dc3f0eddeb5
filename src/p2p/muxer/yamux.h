// yamux ("/yamux/1.0.0"): many streams over one secured connection. Each frame
// is a 12-byte header (version 0, type, flags, stream ID, length) and, for
// data frames, the payload. Per-stream flow control starts at a 256 KiB
// window; the dialer of the connection opens odd stream IDs, the listener
// even ones. Streams and their buffered data count against the connection's
// resource scope: a stream past a limit is refused or reset. Control frames
// the peer provokes are bounded too: at most a few ping answers wait to be
// sent (further pings are dropped), and a peer that makes us queue more
// control frames than it reads loses the session. All session and stream state lives on the connection's strand;
// the public operations may be called from anywhere and hop onto it.
#pragma once

#include <deque>
#include <functional>
#include <map>

#include "p2p/conn.h"
#include "p2p/resource_manager.h"

namespace tallyrig::p2p {

inline constexpr const char* kYamuxProtocol = "/yamux/1.0.0";

namespace yamux {
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3;
inline constexpr uint16_t kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8;
inline constexpr uint32_t kInitialWindow = 256 * 1024;
inline constexpr uint32_t kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2;
// Ping answers waiting to be written; pings beyond are not answered.
inline constexpr size_t kMaxQueuedPongs = 4;
// Control frames waiting to be written (each stream's SYN/ACK, window
// updates, resets): a peer that keeps provoking them without reading our
// side is cut off past this many.
inline constexpr size_t kMaxQueuedControl = 1024;

struct Header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  void Encode(uint8_t out[kHeaderSize]) const;
  static Header Decode(const uint8_t in[kHeaderSize]);
};
}  // namespace yamux

struct YamuxOptions {
  uint32_t max_stream_window = yamux::kInitialWindow;  // receive window we grant per stream
  size_t max_streams = 1024;                           // open streams per session, both directions
  std::chrono::seconds keepalive_interval{30};         // 0 disables keep-alive pings
};

class YamuxSession;

class YamuxStream : public Conn, public std::enable_shared_from_this<YamuxStream> {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> session, uint32_t id, uint32_t recv_window,
              std::shared_ptr<StreamScope> scope);
  ~YamuxStream() override;

  // 0 once the peer has closed its side (FIN); an error after a reset.
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  // One writer at a time per stream; waits for the peer's window.
  Task<Status> Write(std::span<const uint8_t> data) override;
  // Half-close: sends FIN; reading goes on until the peer's FIN.
  Task<Status> CloseWrite();
  // Abrupt: sends RST; pending and later operations fail.
  void Close() override { Reset(); }
  void Reset();

  uint32_t id() const { return id_; }
  const Strand& strand() const;
  // The protocol negotiated on this stream (set by the host).
  const std::string& protocol() const { return protocol_; }
  // Fails when the protocol's stream limit is reached (the caller resets).
  Status SetProtocol(std::string p);
  // Memory held for this stream's reads beyond its receive buffer (such as
  // a message being assembled) is reserved here.
  const std::shared_ptr<StreamScope>& scope() const { return scope_; }

 private:
  friend class YamuxSession;
  Task<Result<size_t>> doRead(std::span<uint8_t> buf);
  Task<Status> doWrite(std::span<const uint8_t> data);
  void doReset();
  uint16_t takeOpenFlags();
  void maybeSendWindowUpdate();

  std::shared_ptr<YamuxSession> session_;
  uint32_t id_;
  std::string protocol_;
  std::shared_ptr<StreamScope> scope_;
  MemoryReservation recv_mem_;  // what recv_ holds unread
  Bytes recv_;
  size_t recv_pos_ = 0;
  uint32_t recv_window_;  // what the peer may still send
  uint32_t unacked_ = 0;  // consumed, not yet granted back
  uint32_t send_window_ = yamux::kInitialWindow;
  uint16_t pending_flags_ = 0;  // SYN or ACK still to be carried by our next frame
  bool local_closed_ = false;   // FIN sent
  bool remote_closed_ = false;  // FIN received
  bool reset_ = false;
  Notifier readable_, writable_;
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  // conn is the secured connection (with any bytes read past the muxer
  // negotiation still in its buffer); client is true for the dialer. Without
  // a scope the session accounts against a resource manager of its own with
  // the default limits.
  YamuxSession(std::shared_ptr<BufferedConn> conn, bool client, Strand strand, YamuxOptions opts = {},
               std::shared_ptr<ConnScope> scope = nullptr);
  ~YamuxSession();

  // Called on the strand for each stream the peer opens.
  void SetInboundHandler(std::function<void(std::shared_ptr<YamuxStream>)> fn) { on_inbound_ = std::move(fn); }
  // Called once on the strand when the session has ended.
  void SetCloseHandler(std::function<void()> fn) { on_close_ = std::move(fn); }
  // Starts the reader, writer and keep-alive coroutines.
  void Start();

  Task<Result<std::shared_ptr<YamuxStream>>> OpenStream();
  // Sends GO_AWAY and closes the connection. Any thread.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  size_t NumStreams() const { return num_streams_.load(); }
  const Strand& strand() const { return strand_; }

  // Time for tests and fuzzers, on the strand: ends the current keep-alive
  // wait at once, as if the interval had passed (a ping goes out, or the
  // session ends when the last one stayed unanswered with nothing heard).
  void ExpireKeepAlive() { keepalive_timer_.cancel(); }
  // The ID our latest keep-alive ping carried (0 before the first); the
  // answer that clears it echoes this ID. On the strand.
  uint32_t LastPingId() const { return ping_id_; }

 private:
  friend class YamuxStream;
  Task<void> readLoop();
  Task<void> writeLoop();
  Task<void> keepAliveLoop();
  Task<Status> handleFrame(const yamux::Header& h);
  void handlePing(const yamux::Header& h);
  // A SYN: the new inbound stream, or null when refused (answered with RST).
  Result<std::shared_ptr<YamuxStream>> acceptStream(const yamux::Header& h);
  // A data frame's body into s, or discarded when s is null or over its
  // memory limit (then s is reset and dropped is set).
  Task<Status> readData(const yamux::Header& h, const std::shared_ptr<YamuxStream>& s, bool& dropped);
  void applyFlags(const yamux::Header& h, const std::shared_ptr<YamuxStream>& s);
  Task<Status> readBody(Bytes& body, uint32_t len);
  Task<Status> discard(uint32_t len);
  void enqueue(Bytes frame);
  void enqueueControl(Bytes frame);
  void sendControl(uint8_t type, uint16_t flags, uint32_t id, uint32_t length);
  void goAwayAndClose(uint32_t code);
  void teardown(const Status& why);
  void maybeRemove(const std::shared_ptr<YamuxStream>& s);
  Task<void> waitDrained();

  std::shared_ptr<BufferedConn> conn_;
  bool client_;
  Strand strand_;
  YamuxOptions opts_;
  std::shared_ptr<ConnScope> scope_;
  std::map<uint32_t, std::shared_ptr<YamuxStream>> streams_;
  uint32_t next_id_;
  std::deque<Bytes> outq_;   // data frames (and FIN), in order
  std::deque<Bytes> ctrlq_;  // control frames, sent first
  size_t out_bytes_ = 0;
  size_t queued_pongs_ = 0;     // ping answers in ctrlq_
  bool ctrl_overflow_ = false;  // the peer provoked too many; ending
  Notifier out_ready_, out_drained_;
  asio::steady_timer keepalive_timer_, close_timer_;
  bool closing_ = false;  // GO_AWAY queued; close the conn once flushed
  bool remote_goaway_ = false;
  bool ping_outstanding_ = false;
  bool heard_ = false;  // a frame arrived since the last keep-alive tick
  uint32_t ping_id_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> num_streams_{0};
  std::function<void(std::shared_ptr<YamuxStream>)> on_inbound_;
  std::function<void()> on_close_;
};

}  // namespace tallyrig::p2p
