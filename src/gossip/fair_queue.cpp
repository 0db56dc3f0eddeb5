#include "gossip/fair_queue.h"

#include <iterator>

namespace tallyrig::gossip {

FairQueue::FairQueue(size_t capacity, size_t maxBytes, std::shared_ptr<std::atomic<uint64_t>> dropped)
    : cap_(capacity), maxBytes_(maxBytes), dropped_(std::move(dropped)) {}

void FairQueue::dropBack(std::map<std::string, PeerQueue>::iterator it) {
  PeerQueue& pq = it->second;
  bySize_.erase({pq.q.size(), it->first});
  size_t n = pq.q.back().Data.size();
  pq.q.pop_back();
  pq.bytes -= n;
  bytes_ -= n;
  count_--;
  (*dropped_)++;
  // An emptied peer keeps its entry, and so its one place in turn_, until
  // the reader reaches it: erasing from the middle of turn_ would be linear,
  // and a second place would give it two turns per round.
  if (!pq.q.empty()) bySize_.insert({pq.q.size(), it->first});
}

bool FairQueue::evictFromLongest(const std::string& from) {
  if (bySize_.empty()) return false;
  auto longest = std::prev(bySize_.end());
  auto mine = peers_.find(from);
  const size_t own = mine == peers_.end() ? 0 : mine->second.q.size();
  // The newcomer's message counts as its own queue's next entry: a peer at
  // least as long as the longest yields, so shares even out instead of
  // trading places.
  if (own + 1 > longest->first) return false;
  dropBack(peers_.find(longest->second));
  return true;
}

void FairQueue::Push(ReceivedMessage m) {
  {
    MutexLock l(mu_);
    if (cancelled_) return;
    if (m.Data.size() > maxBytes_) {
      (*dropped_)++;
      return;
    }
    while (count_ >= cap_ || bytes_ + m.Data.size() > maxBytes_) {
      if (!evictFromLongest(m.ReceivedFrom)) {
        (*dropped_)++;
        return;
      }
    }
    auto [it, fresh] = peers_.try_emplace(m.ReceivedFrom);
    PeerQueue& pq = it->second;
    if (fresh) turn_.push_back(it->first);
    if (!pq.q.empty()) bySize_.erase({pq.q.size(), it->first});
    pq.bytes += m.Data.size();
    bytes_ += m.Data.size();
    count_++;
    pq.q.push_back(std::move(m));
    bySize_.insert({pq.q.size(), it->first});
  }
  cv_.notify_one();
}

Result<ReceivedMessage> FairQueue::Next(std::stop_token stop) {
  MutexLock l(mu_);
  l.Wait(cv_, stop, [&]() REQUIRES(mu_) { return cancelled_ || count_ > 0; });
  if (cancelled_) return Error("subscription cancelled", ErrorKind::kCanceled);
  if (stop.stop_requested()) return Error("context canceled", ErrorKind::kCanceled);
  for (;;) {
    std::string peer = std::move(turn_.front());
    turn_.pop_front();
    auto it = peers_.find(peer);
    PeerQueue& pq = it->second;
    // A peer whose messages were all evicted gives up its place.
    if (pq.q.empty()) {
      peers_.erase(it);
      continue;
    }
    bySize_.erase({pq.q.size(), peer});
    ReceivedMessage m = std::move(pq.q.front());
    pq.q.pop_front();
    pq.bytes -= m.Data.size();
    bytes_ -= m.Data.size();
    count_--;
    if (pq.q.empty()) {
      peers_.erase(it);
    } else {
      bySize_.insert({pq.q.size(), peer});
      turn_.push_back(std::move(peer));
    }
    return m;
  }
}

void FairQueue::Cancel() {
  {
    MutexLock l(mu_);
    cancelled_ = true;
    peers_.clear();
    bySize_.clear();
    turn_.clear();
    count_ = 0;
    bytes_ = 0;
  }
  cv_.notify_all();
}

size_t FairQueue::Size() const {
  MutexLock l(mu_);
  return count_;
}

bool FairQueue::Cancelled() const {
  MutexLock l(mu_);
  return cancelled_;
}

}  // namespace tallyrig::gossip
