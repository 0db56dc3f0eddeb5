// An in-process pub/sub network: every Network made by one LocalHub sees the
// others as connected peers once started, and a publication on a topic
// reaches every started network's subscriptions to that topic, the
// publisher's own included (marked as received from the publisher, as a real
// router delivers local publications). Used by tests to join several gossip
// nodes inside one process, and by a daemon that runs without a network
// router, where it keeps publishing and receiving local-only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gossip/pubsub.h"
#include "util/thread_annotations.h"

namespace tallyrig::gossip {

class LocalSubscription;

class LocalHub : public std::enable_shared_from_this<LocalHub> {
 public:
  // Messages a subscription holds before new ones are dropped.
  static constexpr size_t kDefaultQueueCapacity = 1024;

  static std::shared_ptr<LocalHub> Create(size_t queueCapacity = kDefaultQueueCapacity);

  // A network under the given peer ID. startError, when set, is what its
  // Start returns (a port in use, for tests).
  std::unique_ptr<Network> NewNetwork(std::string peerID, std::optional<Error> startError = std::nullopt);

  // Messages dropped because a subscriber's queue was full.
  uint64_t Dropped() const;

  // Internal to the local implementation.
  void SetStarted(const std::string& peerID, bool started);
  bool IsStarted(const std::string& peerID) const;
  std::vector<std::string> StartedPeers() const;
  void AddSubscription(const std::string& topic, const std::shared_ptr<LocalSubscription>& sub);
  void Deliver(const std::string& topic, const std::string& data, const std::string& from);
  size_t QueueCapacity() const { return capacity_; }
  const std::shared_ptr<std::atomic<uint64_t>>& DropCounter() const { return dropped_; }

 private:
  explicit LocalHub(size_t capacity) : capacity_(capacity) {}

  const size_t capacity_;
  mutable Mutex mu_;
  std::set<std::string> started_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::weak_ptr<LocalSubscription>>> subs_ GUARDED_BY(mu_);
  const std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace tallyrig::gossip
