#include "p2p/conn.h"

#include <cstring>

namespace tallyrig::p2p {
// Adds at least one byte behind the unread ones or fails. Unread bytes slide to the front first:
// with pos_ 10 and end_ 14, four bytes move and end_ becomes 4.
Task<Status> BufferedConn::Fill() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(chunk_);
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == chunk_) co_return Error("read buffer full", ErrorKind::kInvalid);
  auto n = co_await inner_->ReadSome(std::span<uint8_t>(buf_.get() + end_, chunk_ - end_));
  if (!n.ok()) co_return n.error();
  if (*n == 0) co_return Error("unexpected end of stream", ErrorKind::kClosed);
  end_ += *n;
  co_return Ok();
}

Task<Result<size_t>> BufferedConn::ReadSome(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (pos_ < end_) {
    size_t n = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), buf_.get() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // The window is empty here, so dropping the buffer loses nothing.
  buf_.reset();
  pos_ = end_ = 0;
  co_return co_await inner_->ReadSome(buf);
}

Task<Status> BufferedConn::ReadExact(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (pos_ < end_) {
      size_t n = std::min(buf.size() - done, end_ - pos_);
      std::memcpy(buf.data() + done, buf_.get() + pos_, n);
      pos_ += n;
      done += n;
      continue;
    }
    // Large reads go straight to the caller's buffer.
    if (buf.size() - done >= chunk_) {
      auto n = co_await inner_->ReadSome(buf.subspan(done));
      if (!n.ok()) co_return n.error();
      if (*n == 0) co_return Error("unexpected end of stream", ErrorKind::kClosed);
      done += *n;
      continue;
    }
    TR_CO_TRY(co_await Fill());
  }
  co_return Ok();
}

Task<Result<uint64_t>> BufferedConn::ReadUvarint(size_t max_bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < max_bytes; i++) {
    if (pos_ == end_) TR_CO_TRY(co_await Fill());
    uint8_t b = buf_[pos_++];
    // Nine bytes carry 63 bits, so a tenth may only add bit 63; anything above 1 would overflow.
    if (i == 9 && b > 1) break;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) co_return v;
  }
  co_return Error("varint too long", ErrorKind::kInvalid);
}

Task<bool> Notifier::WaitUntil(asio::steady_timer::time_point deadline) {
  // A second timer bounds the wait by cancelling this one. Once it has fired,
  // cancelling it no longer stops its handler: when a notification wakes the
  // wait in that moment, the handler runs after this frame has ended and,
  // often, after the owner has freed this notifier. So it shares only `bound`
  // with the frame and leaves the notifier alone once the wait is over.
  struct Bound {
    bool expired = false;
    bool over = false;
  };
  auto bound = std::make_shared<Bound>();
  asio::steady_timer limit(timer_.get_executor(), deadline);
  limit.async_wait([this, bound](boost::system::error_code ec) {
    if (ec || bound->over) return;
    bound->expired = true;
    timer_.cancel();
  });
  co_await Wait();
  bound->over = true;
  limit.cancel();
  co_return !bound->expired;
}

void QuietTimer::arm(Clock::duration d) {
  timer_->expires_after(d);
  timer_->async_wait([this, weak = owner_](boost::system::error_code ec) {
    if (ec) return;
    // The owner holds this timer: alive while the owner is.
    auto owner = weak.lock();
    if (!owner) return;
    auto idle = Clock::now() - last_;
    if (idle < kQuiet) {
      arm(kQuiet - idle);
      return;
    }
    armed_ = false;
    release_();
  });
}

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d, std::shared_ptr<Conn> c)
    : timer_(std::make_shared<asio::steady_timer>(ex, d)), expired_(std::make_shared<bool>(false)) {
  // The handler holds its own references, so the flag and the connection outlive the Deadline
  // object if need be.
  timer_->async_wait([c = std::move(c), expired = expired_](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    c->Close();
  });
}

void Deadline::Cancel() {
  if (timer_) timer_->cancel();
}

}  // namespace tallyrig::p2p
