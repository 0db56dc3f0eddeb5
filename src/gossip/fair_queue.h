// The bounded queue between the router's threads and one reader task, fair
// between the peers that fill it.
//
// Messages wait in one FIFO per peer they were received from, and the reader
// takes them round-robin, one per peer in turn: a peer that floods gets the
// reader's time of one peer, not of all. When the queue is full (count or
// bytes), room is made by dropping the newest message of the peer with the
// most waiting, unless that is the newcomer itself; so a peer that sends no
// more than the others never loses a message to one that sends more, however
// much more.
//
// Push never blocks (it runs on network threads); memory is bounded by the
// count and byte limits. All operations are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "gossip/pubsub.h"
#include "util/thread_annotations.h"

namespace tallyrig::gossip {

class FairQueue {
 public:
  // dropped counts every message refused or evicted; it may be shared.
  FairQueue(size_t capacity, size_t maxBytes, std::shared_ptr<std::atomic<uint64_t>> dropped);

  void Push(ReceivedMessage m);
  // Blocks until a message, Cancel or a stop request; fails after either.
  Result<ReceivedMessage> Next(std::stop_token stop);
  // Empties the queue; later pushes are ignored and Next fails.
  void Cancel();

  size_t Size() const;
  bool Cancelled() const;

 private:
  struct PeerQueue {
    std::deque<ReceivedMessage> q;
    size_t bytes = 0;
  };
  // Drops the newest message of the longest queue; false when that queue is
  // `from`'s own (the newcomer then yields instead).
  bool evictFromLongest(const std::string& from) REQUIRES(mu_);
  void dropBack(std::map<std::string, PeerQueue>::iterator it) REQUIRES(mu_);

  const size_t cap_;
  const size_t maxBytes_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, PeerQueue> peers_ GUARDED_BY(mu_);           // each with exactly one place in turn_
  std::set<std::pair<size_t, std::string>> bySize_ GUARDED_BY(mu_);  // (waiting, peer) for the longest
  std::deque<std::string> turn_ GUARDED_BY(mu_);                     // round-robin order of peers_
  size_t count_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

}  // namespace tallyrig::gossip
