// The byte-stream seam between the layers of a connection: TCP, the Noise
// channel over it, and each yamux stream are all a Conn. Every Conn belongs to
// one connection strand; its coroutines must run there (see OnStrand). The
// coroutine helpers themselves (Task, TR_CO_TRY) are in util/coro.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "util/asio.h"
#include "util/coro.h"
#include "util/encoding.h"
#include "util/error.h"

namespace tallyrig::p2p {

namespace asio = boost::asio;
// The network layers name the shared coroutine type as their own.
using tallyrig::Task;
using Strand = asio::strand<asio::io_context::executor_type>;

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte into buf; 0 means the peer ended its side
  // cleanly. Only one read may be outstanding at a time.
  virtual Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  // Writes all of data. Only one write may be outstanding at a time (yamux
  // streams serialise their own writers).
  virtual Task<Status> Write(std::span<const uint8_t> data) = 0;
  // Ends the connection at once; pending reads and writes fail. Idempotent.
  virtual void Close() = 0;
};

// A Conn with a read buffer, so that a protocol can parse messages and hand
// what it read past its own end on to the next layer (a peer may pipeline a
// multistream answer together with the first bytes of what follows).
class BufferedConn : public Conn {
 public:
  // chunk: the read-ahead buffer's size. A stream over yamux already holds
  // its data in the session, so it needs only a small one.
  static constexpr size_t kDefaultChunk = 16 * 1024;
  explicit BufferedConn(std::shared_ptr<Conn> inner, size_t chunk = kDefaultChunk)
      : inner_(std::move(inner)), chunk_(chunk) {}
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<Status> Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  void Close() override { inner_->Close(); }

  // Reads exactly buf.size() bytes; an early end is an error.
  Task<Status> ReadExact(std::span<uint8_t> buf);
  // Reads one unsigned varint (at most max_bytes long).
  Task<Result<uint64_t>> ReadUvarint(size_t max_bytes = 9);
  // Bytes already read from the inner conn and not yet consumed.
  size_t Buffered() const { return end_ - pos_; }
  const std::shared_ptr<Conn>& inner() const { return inner_; }

 private:
  Task<Status> Fill();
  std::shared_ptr<Conn> inner_;
  size_t chunk_;
  // Allocated on the first parse and kept while parsing goes on (a peer that
  // trickles one byte per segment must not cost an allocation per byte).
  // Dropped once the layer above reads around it (TLS after its handshake
  // never parses here again): an idle connection keeps no dead buffer.
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A wake-up point for coroutines on one strand: Wait() suspends until
// Notify() is called (or the timer is destroyed). Callers re-check their
// condition after waking, so spurious wake-ups are harmless.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> Wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Waits with a deadline; false when the deadline passed.
  Task<bool> WaitUntil(asio::steady_timer::time_point deadline);
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Runs f (returning Task<T>) on the strand: directly when this coroutine
// already runs there, otherwise as a child coroutine there whose result is
// awaited here.
template <typename F>
auto OnStrand(const Strand& strand, F f) -> decltype(f()) {
  // The test is on this coroutine's executor, not on the thread: a coroutine
  // of another executor may be resumed inline inside the strand's turn, yet
  // after its next suspension it would continue outside the strand.
  auto ex = co_await asio::this_coro::executor;
  if (const Strand* mine = ex.template target<Strand>(); mine && *mine == strand) co_return co_await f();
  // co_spawn's awaitable form needs a default-constructible result, which
  // Result<T> is not; carry it out through an optional instead.
  using R = typename decltype(f())::value_type;
  std::optional<R> out;
  auto child = [&out, f = std::move(f)]() mutable -> Task<void> { out.emplace(co_await f()); };
  auto spawned = asio::co_spawn(strand, std::move(child), asio::use_awaitable);
  co_await std::move(spawned);
  co_return std::move(*out);
}

// A buffer that is filled before it is read (no zeroing), grown on demand.
struct RawBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0;
  void Ensure(size_t n) {
    if (cap >= n) return;
    data = std::make_unique_for_overwrite<uint8_t[]>(n);
    cap = n;
  }
  void Free() {
    data.reset();
    cap = 0;
  }
};

// Gives a busy connection's buffers back once it has gone quiet. Touch() on
// each read and write costs a clock read; while the connection is busy the
// timer waits once per quiet period, and an idle connection that has given
// its buffers back has no wait pending at all.
class QuietTimer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kQuiet = std::chrono::milliseconds(500);
  // release runs on ex (the connection's strand) while owner lives.
  void Init(const asio::any_io_executor& ex, std::weak_ptr<void> owner, std::function<void()> release) {
    timer_.emplace(ex);
    owner_ = std::move(owner);
    release_ = std::move(release);
  }
  bool Ready() const { return timer_.has_value(); }
  void Touch() {
    last_ = Clock::now();
    if (armed_ || !timer_) return;
    armed_ = true;
    arm(kQuiet);
  }

 private:
  void arm(Clock::duration d);
  std::optional<asio::steady_timer> timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> release_;
  Clock::time_point last_{};
  bool armed_ = false;
};

// Closes c when the deadline passes before Cancel() is called. Used to bound
// handshakes and dials: the pending operation then fails.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d, std::shared_ptr<Conn> c);
  ~Deadline() { Cancel(); }
  void Cancel();
  bool Expired() const { return *expired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> expired_;
};

}  // namespace tallyrig::p2p
