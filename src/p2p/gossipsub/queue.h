// One peer's outbound frames, waiting for that peer's writer: bounded in
// frames and bytes per peer, and in bytes across all peers by a shared
// OutBudget, so that peers who read slowly or not at all pin a fixed amount
// of memory however fast we publish. A frame that does not fit is refused
// (the caller counts it dropped); nothing blocks. Not thread-safe: the
// router's lock guards every queue and the budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "util/encoding.h"

namespace tallyrig::p2p {

// Bytes queued for all peers together.
class OutBudget {
 public:
  explicit OutBudget(size_t limit) : limit_(limit) {}
  bool Reserve(size_t n) {
    if (used_ + n > limit_) return false;
    used_ += n;
    return true;
  }
  void Release(size_t n) { used_ -= n; }
  size_t Used() const { return used_; }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  size_t used_ = 0;
};

class OutQueue {
 public:
  OutQueue(size_t maxFrames, size_t maxBytes, OutBudget& budget)
      : maxFrames_(maxFrames), maxBytes_(maxBytes), budget_(budget) {}
  ~OutQueue() { Clear(); }
  OutQueue(const OutQueue&) = delete;
  OutQueue& operator=(const OutQueue&) = delete;

  enum class PushResult { kQueued, kPeerFull, kBudgetFull };
  // Takes the frame (moved from) unless it would exceed the peer's or the
  // global bound; then frame is left as it was.
  PushResult Push(Bytes& frame);
  // Puts the frame first (our subscriptions, which a new stream must carry
  // before anything else); it is only refused by the global bound.
  bool PushFront(Bytes frame);
  // Moves whole frames, each with its length prefix, into batch until it
  // holds at least maxBatch bytes or the queue is empty. Returns the count.
  size_t TakeBatch(size_t maxBatch, Bytes& batch);
  void Clear();

  bool Empty() const { return frames_.empty(); }
  size_t Frames() const { return frames_.size(); }
  size_t QueuedBytes() const { return bytes_; }
  // At three quarters of either bound: Publish waits for such a queue.
  bool NearlyFull() const { return frames_.size() >= maxFrames_ * 3 / 4 || bytes_ >= maxBytes_ * 3 / 4; }
  bool HalfEmpty() const { return frames_.size() <= maxFrames_ / 2 && bytes_ <= maxBytes_ / 2; }
  // Frames taken by the writer so far.
  uint64_t Drained() const { return drained_; }

 private:
  const size_t maxFrames_;
  const size_t maxBytes_;
  OutBudget& budget_;
  std::deque<Bytes> frames_;
  size_t bytes_ = 0;
  uint64_t drained_ = 0;
};

}  // namespace tallyrig::p2p
