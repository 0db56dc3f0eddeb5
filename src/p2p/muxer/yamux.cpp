#include "p2p/muxer/yamux.h"

#include <cstring>

#include "util/log.h"

namespace tallyrig::p2p {

using namespace yamux;

namespace {
// js-yamux refuses data frames above 64 KiB by default.
constexpr size_t kMaxDataFrame = 64 * 1024;
// Stream writers pause while this much is queued for the connection.
constexpr size_t kOutHighWater = 1024 * 1024;
// The writer hands at most this much to the secure channel at once.
constexpr size_t kMaxBatch = 512 * 1024;

Bytes MakeFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::span<const uint8_t> body = {}) {
  Bytes f(kHeaderSize + body.size());
  Header{0, type, flags, id, length}.Encode(f.data());
  if (!body.empty()) std::memcpy(f.data() + kHeaderSize, body.data(), body.size());
  return f;
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

Error StreamError(const YamuxStream&, bool reset) {
  return reset ? Error("stream reset", ErrorKind::kClosed) : Error("session closed", ErrorKind::kClosed);
}

}  // namespace

void Header::Encode(uint8_t out[kHeaderSize]) const {
  out[0] = version;
  out[1] = type;
  out[2] = static_cast<uint8_t>(flags >> 8);
  out[3] = static_cast<uint8_t>(flags);
  Put32(out + 4, stream_id);
  Put32(out + 8, length);
}

Header Header::Decode(const uint8_t in[kHeaderSize]) {
  return Header{in[0], in[1], static_cast<uint16_t>(in[2] << 8 | in[3]), Get32(in + 4), Get32(in + 8)};
}

// ---------------------------------------------------------------- stream

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, uint32_t id, uint32_t recv_window,
                         std::shared_ptr<StreamScope> scope)
    : session_(std::move(session)),
      id_(id),
      scope_(std::move(scope)),
      recv_mem_(scope_),
      recv_window_(recv_window),
      readable_(session_->strand()),
      writable_(session_->strand()) {}

YamuxStream::~YamuxStream() = default;

const Strand& YamuxStream::strand() const { return session_->strand(); }

Status YamuxStream::SetProtocol(std::string p) {
  if (scope_) TR_TRY(scope_->SetProtocol(p));
  protocol_ = std::move(p);
  return Ok();
}

uint16_t YamuxStream::takeOpenFlags() {
  uint16_t f = pending_flags_;
  pending_flags_ = 0;
  return f;
}

Task<Result<size_t>> YamuxStream::ReadSome(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  auto fn = [self, buf]() { return self->doRead(buf); };
  auto t = OnStrand(session_->strand(), std::move(fn));
  co_return co_await std::move(t);
}

Task<Status> YamuxStream::Write(std::span<const uint8_t> data) {
  auto self = shared_from_this();
  auto fn = [self, data]() { return self->doWrite(data); };
  auto t = OnStrand(session_->strand(), std::move(fn));
  co_return co_await std::move(t);
}

Task<Status> YamuxStream::CloseWrite() {
  auto self = shared_from_this();
  auto fn = [self]() -> Task<Status> {
    if (self->reset_ || self->session_->IsClosed()) co_return StreamError(*self, self->reset_);
    if (self->local_closed_) co_return Ok();
    self->local_closed_ = true;
    self->session_->sendControl(kTypeWindowUpdate, self->takeOpenFlags() | kFlagFIN, self->id_, 0);
    self->session_->maybeRemove(self);
    co_return Ok();
  };
  auto t = OnStrand(session_->strand(), std::move(fn));
  co_return co_await std::move(t);
}

void YamuxStream::Reset() {
  asio::dispatch(session_->strand(), [self = shared_from_this()] { self->doReset(); });
}

void YamuxStream::doReset() {
  if (reset_) return;
  bool was_open = !(local_closed_ && remote_closed_);
  reset_ = true;
  if (was_open && !session_->IsClosed()) session_->sendControl(kTypeWindowUpdate, kFlagRST, id_, 0);
  readable_.Notify();
  writable_.Notify();
  session_->maybeRemove(shared_from_this());
}

void YamuxStream::maybeSendWindowUpdate() {
  // Grant the window back once half of it has been consumed; never for a
  // stream the peer can no longer send on.
  if (reset_ || remote_closed_ || session_->IsClosed()) return;
  if (unacked_ < session_->opts_.max_stream_window / 2) return;
  session_->sendControl(kTypeWindowUpdate, takeOpenFlags(), id_, unacked_);
  recv_window_ += unacked_;
  unacked_ = 0;
}

Task<Result<size_t>> YamuxStream::doRead(std::span<uint8_t> buf) {
  auto self = shared_from_this();  // keeps the stream alive while suspended
  for (;;) {
    if (recv_pos_ < recv_.size()) {
      size_t n = std::min(buf.size(), recv_.size() - recv_pos_);
      std::memcpy(buf.data(), recv_.data() + recv_pos_, n);
      recv_pos_ += n;
      if (recv_pos_ == recv_.size()) {
        // Freed, not cleared: an idle stream keeps no copy of its largest
        // frame (the next frame's body is swapped in whole anyway).
        Bytes().swap(recv_);
        recv_pos_ = 0;
      }
      recv_mem_.Shrink(n);
      unacked_ += static_cast<uint32_t>(n);
      maybeSendWindowUpdate();
      co_return n;
    }
    if (reset_) co_return Error("stream reset", ErrorKind::kClosed);
    if (remote_closed_) co_return size_t{0};
    if (session_->IsClosed()) co_return Error("session closed", ErrorKind::kClosed);
    co_await readable_.Wait();
  }
}

Task<Status> YamuxStream::doWrite(std::span<const uint8_t> data) {
  auto self = shared_from_this();
  size_t off = 0;
  while (off < data.size()) {
    if (reset_ || session_->IsClosed()) co_return StreamError(*this, reset_);
    if (local_closed_) co_return Error("write on closed stream", ErrorKind::kClosed);
    if (send_window_ == 0) {
      co_await writable_.Wait();
      continue;
    }
    size_t n = std::min({data.size() - off, static_cast<size_t>(send_window_), kMaxDataFrame});
    session_->enqueue(MakeFrame(kTypeData, takeOpenFlags(), id_, static_cast<uint32_t>(n), data.subspan(off, n)));
    send_window_ -= static_cast<uint32_t>(n);
    off += n;
    if (session_->out_bytes_ > kOutHighWater) co_await session_->waitDrained();
  }
  co_return Ok();
}

// ---------------------------------------------------------------- session

YamuxSession::YamuxSession(std::shared_ptr<BufferedConn> conn, bool client, Strand strand, YamuxOptions opts,
                           std::shared_ptr<ConnScope> scope)
    : conn_(std::move(conn)),
      client_(client),
      strand_(std::move(strand)),
      opts_(opts),
      scope_(std::move(scope)),
      next_id_(client ? 1 : 2),
      out_ready_(strand_),
      out_drained_(strand_),
      keepalive_timer_(strand_),
      close_timer_(strand_) {
  if (opts_.max_stream_window < kInitialWindow) opts_.max_stream_window = kInitialWindow;
  if (!scope_) scope_ = ResourceManager::New(ResourceLimits::Default())->OpenConnection(!client).value();
}

YamuxSession::~YamuxSession() = default;

void YamuxSession::Start() {
  auto self = shared_from_this();
  asio::co_spawn(
      strand_, [self]() { return self->readLoop(); }, asio::detached);
  asio::co_spawn(
      strand_, [self]() { return self->writeLoop(); }, asio::detached);
  if (opts_.keepalive_interval.count() > 0)
    asio::co_spawn(
        strand_, [self]() { return self->keepAliveLoop(); }, asio::detached);
}

void YamuxSession::enqueue(Bytes frame) {
  out_bytes_ += frame.size();
  outq_.push_back(std::move(frame));
  out_ready_.Notify();
}

void YamuxSession::enqueueControl(Bytes frame) {
  if (ctrl_overflow_ || closed_) return;
  if (ctrlq_.size() >= kMaxQueuedControl) {
    // The peer makes us answer faster than it reads: end the session (from
    // the strand's next turn: the caller may be in the middle of a frame).
    ctrl_overflow_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->teardown(Error("yamux: peer does not read its control frames", ErrorKind::kInvalid));
    });
    return;
  }
  ctrlq_.push_back(std::move(frame));
  out_ready_.Notify();
}

void YamuxSession::sendControl(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  // A FIN must stay behind the stream's data; everything else (window
  // updates, pings, SYN/ACK, RST, go-away) overtakes queued bulk data, so
  // that a busy connection still answers pings and grants windows promptly.
  if (flags & kFlagFIN) enqueue(MakeFrame(type, flags, id, length));
  else enqueueControl(MakeFrame(type, flags, id, length));
}

Task<void> YamuxSession::waitDrained() {
  while (out_bytes_ > kOutHighWater && !closed_) co_await out_drained_.Wait();
}

Task<Result<std::shared_ptr<YamuxStream>>> YamuxSession::OpenStream() {
  auto self = shared_from_this();
  auto fn = [self]() -> Task<Result<std::shared_ptr<YamuxStream>>> {
    if (self->closed_ || self->closing_) co_return Error("session closed", ErrorKind::kClosed);
    if (self->remote_goaway_) co_return Error("peer sent go-away", ErrorKind::kClosed);
    if (self->streams_.size() >= self->opts_.max_streams) co_return Error("too many streams");
    if (self->next_id_ > 0xfffffffd) co_return Error("stream ids exhausted");
    TR_CO_ASSIGN(auto scope, self->scope_->OpenStream(false));
    uint32_t id = self->next_id_;
    self->next_id_ += 2;
    auto s = std::make_shared<YamuxStream>(self, id, kInitialWindow, std::move(scope));
    self->streams_[id] = s;
    self->num_streams_ = self->streams_.size();
    // Announce the stream now, so that a peer that waits for us to speak
    // still learns of it; grant a larger window right away when configured.
    uint32_t extra = self->opts_.max_stream_window - kInitialWindow;
    s->recv_window_ += extra;
    self->sendControl(kTypeWindowUpdate, kFlagSYN, id, extra);
    co_return s;
  };
  auto t = OnStrand(strand_, std::move(fn));
  co_return co_await std::move(t);
}

void YamuxSession::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->goAwayAndClose(kGoAwayNormal); });
}

void YamuxSession::goAwayAndClose(uint32_t code) {
  if (closed_ || closing_) return;
  closing_ = true;
  sendControl(kTypeGoAway, 0, 0, code);
  // The writer closes the connection once the queue is flushed; a peer that
  // stopped reading must not hold us, so a short deadline closes it anyway.
  close_timer_.expires_after(std::chrono::seconds(2));
  close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->conn_->Close();
  });
  keepalive_timer_.cancel();
}

void YamuxSession::maybeRemove(const std::shared_ptr<YamuxStream>& s) {
  if (s->reset_ || (s->local_closed_ && s->remote_closed_)) {
    auto it = streams_.find(s->id_);
    if (it != streams_.end() && it->second == s) streams_.erase(it);
    num_streams_ = streams_.size();
    // Once out of the table, teardown can no longer reach this stream: a
    // writer still waiting for window (half-closed by us mid-write, then
    // by the peer) must see the end now or it waits forever.
    s->readable_.Notify();
    s->writable_.Notify();
  }
}

void YamuxSession::teardown(const Status&) {
  if (closed_.exchange(true)) return;
  conn_->Close();
  auto streams = std::move(streams_);
  streams_.clear();
  num_streams_ = 0;
  for (auto& [id, s] : streams) {
    s->readable_.Notify();
    s->writable_.Notify();
  }
  outq_.clear();
  ctrlq_.clear();
  queued_pongs_ = 0;
  out_bytes_ = 0;
  out_ready_.Notify();
  out_drained_.Notify();
  keepalive_timer_.cancel();
  close_timer_.cancel();
  if (on_close_) {
    auto fn = std::move(on_close_);
    on_close_ = nullptr;
    fn();
  }
  on_inbound_ = nullptr;
}

Task<void> YamuxSession::writeLoop() {
  auto self = shared_from_this();
  Bytes batch;
  while (!closed_) {
    if (outq_.empty() && ctrlq_.empty()) {
      if (closing_) {
        teardown(Error("session closed", ErrorKind::kClosed));
        break;
      }
      co_await out_ready_.Wait();
      continue;
    }
    batch.clear();
    for (const auto& f : ctrlq_) batch.insert(batch.end(), f.begin(), f.end());
    ctrlq_.clear();
    queued_pongs_ = 0;
    while (!outq_.empty() && (batch.empty() || batch.size() + outq_.front().size() <= kMaxBatch)) {
      Bytes& f = outq_.front();
      size_t n = f.size();
      if (batch.empty() && outq_.size() == 1 && f.size() > 4096) {
        batch.swap(f);
      } else {
        batch.insert(batch.end(), f.begin(), f.end());
      }
      out_bytes_ -= n;
      outq_.pop_front();
    }
    out_drained_.Notify();
    auto st = co_await conn_->Write(batch);
    if (!st.ok()) {
      teardown(st);
      break;
    }
  }
}

Task<void> YamuxSession::keepAliveLoop() {
  auto self = shared_from_this();
  while (!closed_ && !closing_) {
    keepalive_timer_.expires_after(opts_.keepalive_interval);
    boost::system::error_code ec;
    co_await keepalive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_ || closing_) break;
    // A peer is gone when a whole interval passed with our ping unanswered
    // and nothing else heard from it either: a peer busy sending bulk data
    // may queue its ping answer far behind that data.
    if (ping_outstanding_ && !heard_) {
      teardown(Error("keep-alive timeout", ErrorKind::kTimeout));
      break;
    }
    heard_ = false;
    if (!ping_outstanding_) {
      ping_outstanding_ = true;
      sendControl(kTypePing, kFlagSYN, 0, ++ping_id_);
    }
  }
}

Task<void> YamuxSession::readLoop() {
  auto self = shared_from_this();
  uint8_t hb[kHeaderSize];
  Status why;
  while (!closed_) {
    auto st = co_await conn_->ReadExact(hb);
    if (!st.ok()) {
      why = st;
      break;
    }
    Header h = Header::Decode(hb);
    heard_ = true;
    st = co_await handleFrame(h);
    if (!st.ok()) {
      why = st;
      if (st.error().Is(ErrorKind::kInvalid) && !closing_) {
        // The writer flushes the GO_AWAY, then ends the session (or the
        // close deadline does, should the peer not read).
        goAwayAndClose(kGoAwayProtocolError);
        co_return;
      }
      break;
    }
  }
  teardown(why);
}

Task<Status> YamuxSession::readBody(Bytes& body, uint32_t len) {
  // Grows with what arrives: a header that announces a long body and then
  // nothing costs us no more than the bytes actually sent.
  constexpr size_t kChunk = 16 * 1024;
  while (body.size() < len) {
    size_t old = body.size();
    // Once the body has begun to arrive, the rest (already reserved against
    // the stream) is allocated at once rather than by repeated doubling.
    if (old > 0 && body.capacity() < len) body.reserve(len);
    body.resize(old + std::min<size_t>(kChunk, len - old));
    TR_CO_TRY(co_await conn_->ReadExact(std::span<uint8_t>(body).subspan(old)));
  }
  co_return Ok();
}

Task<Status> YamuxSession::discard(uint32_t len) {
  std::array<uint8_t, 4096> sink;
  while (len > 0) {
    size_t n = std::min<size_t>(len, sink.size());
    TR_CO_TRY(co_await conn_->ReadExact(std::span<uint8_t>(sink.data(), n)));
    len -= static_cast<uint32_t>(n);
  }
  co_return Ok();
}

void YamuxSession::handlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    // A peer may ping faster than it reads our answers; those beyond a
    // few waiting are dropped (it learns we are alive from the rest).
    if (!closing_ && queued_pongs_ < kMaxQueuedPongs) {
      queued_pongs_++;
      sendControl(kTypePing, kFlagACK, 0, h.length);
    }
  } else if ((h.flags & kFlagACK) && h.length == ping_id_) {
    ping_outstanding_ = false;
  }
}

Result<std::shared_ptr<YamuxStream>> YamuxSession::acceptStream(const Header& h) {
  bool remote_parity = client_ ? (h.stream_id % 2 == 0) : (h.stream_id % 2 == 1);
  if (h.stream_id == 0 || !remote_parity) return Error("yamux: bad stream id", ErrorKind::kInvalid);
  if (streams_.count(h.stream_id)) return Error("yamux: duplicate stream id", ErrorKind::kInvalid);
  Result<std::shared_ptr<StreamScope>> scope = Error("refused");
  if (!closing_ && streams_.size() < opts_.max_streams && on_inbound_) scope = scope_->OpenStream(true);
  if (!scope.ok()) {
    sendControl(kTypeWindowUpdate, kFlagRST, h.stream_id, 0);
    return std::shared_ptr<YamuxStream>();
  }
  auto s = std::make_shared<YamuxStream>(shared_from_this(), h.stream_id, kInitialWindow, std::move(scope).value());
  uint32_t extra = opts_.max_stream_window - kInitialWindow;
  s->recv_window_ += extra;
  streams_[h.stream_id] = s;
  num_streams_ = streams_.size();
  sendControl(kTypeWindowUpdate, kFlagACK, h.stream_id, extra);
  return s;
}

Task<Status> YamuxSession::readData(const Header& h, const std::shared_ptr<YamuxStream>& s, bool& dropped) {
  if (!s) {
    // Data still in flight for a stream we reset or refused: drop it, but
    // never more than a window's worth.
    if (h.length > opts_.max_stream_window) co_return Error("yamux: frame exceeds window", ErrorKind::kInvalid);
    co_return co_await discard(h.length);
  }
  if (h.length > s->recv_window_) co_return Error("yamux: frame exceeds window", ErrorKind::kInvalid);
  if (s->remote_closed_) co_return Error("yamux: data after FIN", ErrorKind::kInvalid);
  s->recv_window_ -= h.length;
  if (s->reset_ || !s->recv_mem_.Grow(h.length)) {
    // Over the memory limit of the stream or one of its scopes: the
    // stream goes, the session stays.
    s->doReset();
    dropped = true;
    co_return co_await discard(h.length);
  }
  // The body is read aside: while this coroutine waits for it, the
  // stream's reader may run and must see only whole data.
  Bytes body;
  auto st = co_await readBody(body, h.length);
  if (!st.ok() || s->reset_) {
    s->recv_mem_.Shrink(h.length);
    co_return st;
  }
  if (s->recv_pos_ == s->recv_.size()) {
    s->recv_.swap(body);
    s->recv_pos_ = 0;
  } else {
    s->recv_.insert(s->recv_.end(), body.begin(), body.end());
  }
  s->readable_.Notify();
  co_return Ok();
}

Task<Status> YamuxSession::handleFrame(const Header& h) {
  if (h.version != 0) co_return Error("yamux: bad version", ErrorKind::kInvalid);
  switch (h.type) {
    case kTypePing: handlePing(h); co_return Ok();
    case kTypeGoAway: remote_goaway_ = true; co_return Ok();
    case kTypeData:
    case kTypeWindowUpdate: break;
    default: co_return Error("yamux: bad frame type", ErrorKind::kInvalid);
  }

  std::shared_ptr<YamuxStream> s;
  if (h.flags & kFlagSYN) {
    auto accepted = acceptStream(h);
    if (!accepted.ok()) co_return std::move(accepted).error();
    s = std::move(accepted).value();
  } else if (auto it = streams_.find(h.stream_id); it != streams_.end()) {
    s = it->second;
  }

  if (h.type == kTypeData && h.length > 0) {
    // A stream reset while its data is dropped takes no flags from the frame.
    bool dropped = false;
    TR_CO_TRY(co_await readData(h, s, dropped));
    if (dropped) co_return Ok();
  } else if (h.type == kTypeWindowUpdate && s && h.length > 0) {
    uint64_t w = static_cast<uint64_t>(s->send_window_) + h.length;
    if (w > 0xffffffffu) co_return Error("yamux: window overflow", ErrorKind::kInvalid);
    s->send_window_ = static_cast<uint32_t>(w);
    s->writable_.Notify();
  }
  if (s) applyFlags(h, s);
  co_return Ok();
}

void YamuxSession::applyFlags(const Header& h, const std::shared_ptr<YamuxStream>& s) {
  if (h.flags & kFlagRST) {
    s->reset_ = true;
    s->readable_.Notify();
    s->writable_.Notify();
    maybeRemove(s);
    return;
  }
  if (h.flags & kFlagFIN) {
    s->remote_closed_ = true;
    s->readable_.Notify();
    maybeRemove(s);
  }
  if ((h.flags & kFlagSYN) && on_inbound_) on_inbound_(s);
}

}  // namespace tallyrig::p2p
