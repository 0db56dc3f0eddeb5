#include "p2p/gossipsub/queue.h"

#include "p2p/wire.h"

namespace tallyrig::p2p {

OutQueue::PushResult OutQueue::Push(Bytes& frame) {
  if (frames_.size() >= maxFrames_ || bytes_ + frame.size() > maxBytes_) return PushResult::kPeerFull;
  if (!budget_.Reserve(frame.size())) return PushResult::kBudgetFull;
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  return PushResult::kQueued;
}

bool OutQueue::PushFront(Bytes frame) {
  if (!budget_.Reserve(frame.size())) return false;
  bytes_ += frame.size();
  frames_.push_front(std::move(frame));
  return true;
}

size_t OutQueue::TakeBatch(size_t maxBatch, Bytes& batch) {
  size_t n = 0;
  while (!frames_.empty() && batch.size() < maxBatch) {
    Bytes& f = frames_.front();
    AppendUvarint(batch, f.size());
    batch.insert(batch.end(), f.begin(), f.end());
    bytes_ -= f.size();
    budget_.Release(f.size());
    frames_.pop_front();
    n++;
  }
  drained_ += n;
  return n;
}

void OutQueue::Clear() {
  budget_.Release(bytes_);
  bytes_ = 0;
  frames_.clear();
}

}  // namespace tallyrig::p2p
