/*
 * Delivers publications between networks of one process through a shared LocalHub. A publish goes
 * from LocalTopic to LocalHub::Deliver, which picks the live subscriptions whose owner is started
 * and pushes a copy into each one's queue, where Next picks it up. Networks, topics and pub/subs
 * hold the hub strongly, while the hub holds subscriptions weakly. Locks are taken in one order, a
 * topic's or network's own first and the hub's second.
 */
#include "gossip/local_pubsub.h"

#include <algorithm>
#include <limits>

#include "gossip/fair_queue.h"

namespace tallyrig::gossip {

// The same fair, bounded queue the libp2p network gives its readers, without
// a byte limit (nothing here arrives from outside the process).
class LocalSubscription : public PubSubSubscription {
 public:
  LocalSubscription(std::string owner, size_t capacity, std::shared_ptr<std::atomic<uint64_t>> dropped)
      : owner_(std::move(owner)), queue_(capacity, std::numeric_limits<size_t>::max(), std::move(dropped)) {}

  Result<ReceivedMessage> Next(std::stop_token stop) override { return queue_.Next(stop); }
  void Cancel() override { queue_.Cancel(); }

  void Push(const std::string& data, const std::string& from) { queue_.Push(ReceivedMessage{data, from}); }
  bool Cancelled() const { return queue_.Cancelled(); }
  // The peer ID of the subscribing network; Deliver compares it with the started peers.
  const std::string& Owner() const { return owner_; }

 private:
  const std::string owner_;
  FairQueue queue_;
};

namespace {

class LocalTopic : public PubSubTopic {
 public:
  LocalTopic(std::shared_ptr<LocalHub> hub, std::string name, std::string self)
      : hub_(std::move(hub)), name_(std::move(name)), self_(std::move(self)) {}

  Status Publish(const std::string& data, std::stop_token stop) override {
    if (stop.stop_requested()) return Error("context canceled", ErrorKind::kCanceled);
    {
      // The lock covers only the closed test and is released before delivery, so a publish that
      // passed the test still goes out if Close runs right after it. Having no subscriber is no
      // error.
      MutexLock l(mu_);
      if (closed_) return Error("topic closed", ErrorKind::kClosed);
    }
    hub_->Deliver(name_, data, self_);
    return Ok();
  }

  Result<std::unique_ptr<PubSubSubscription>> Subscribe() override {
    // Held until the subscription is registered, so Close cannot fall between the closed test and
    // AddSubscription.
    MutexLock l(mu_);
    if (closed_) return Error("topic closed", ErrorKind::kClosed);
    auto sub = std::make_shared<LocalSubscription>(self_, hub_->QueueCapacity(), hub_->DropCounter());
    hub_->AddSubscription(name_, sub);
    // The hub keeps a weak reference; the caller owns the subscription
    // through this handle.
    struct Handle : PubSubSubscription {
      explicit Handle(std::shared_ptr<LocalSubscription> s) : s(std::move(s)) {}
      // Deliver may hold a strong reference at this moment, so the subscription can outlive the
      // handle briefly; the cancelled mark makes the hub drop it all the same.
      ~Handle() override { s->Cancel(); }
      Result<ReceivedMessage> Next(std::stop_token stop) override { return s->Next(stop); }
      void Cancel() override { s->Cancel(); }
      std::shared_ptr<LocalSubscription> s;
    };
    return std::unique_ptr<PubSubSubscription>(std::make_unique<Handle>(std::move(sub)));
  }

  Status Close() override {
    MutexLock l(mu_);
    closed_ = true;
    return Ok();
  }

 private:
  std::shared_ptr<LocalHub> hub_;
  const std::string name_;
  const std::string self_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

class LocalPubSub : public PubSub {
 public:
  LocalPubSub(std::shared_ptr<LocalHub> hub, std::string self) : hub_(std::move(hub)), self_(std::move(self)) {}

  Result<std::shared_ptr<PubSubTopic>> Join(const std::string& topic) override {
    MutexLock l(mu_);
    // A name can be joined once per LocalPubSub and is not released when the topic closes. Another
    // LocalPubSub has its own set, so two networks can join the same topic.
    if (joined_.count(topic)) return Error("topic already exists", ErrorKind::kInvalid);
    joined_.insert(topic);
    return std::shared_ptr<PubSubTopic>(std::make_shared<LocalTopic>(hub_, topic, self_));
  }

 private:
  std::shared_ptr<LocalHub> hub_;
  const std::string self_;
  Mutex mu_;
  std::set<std::string> joined_ GUARDED_BY(mu_);
};

class LocalNetwork : public Network {
 public:
  LocalNetwork(std::shared_ptr<LocalHub> hub, std::string peerID, std::optional<Error> startError)
      : hub_(std::move(hub)), peerID_(std::move(peerID)), startError_(std::move(startError)) {}
  // The qualified name calls this class's Stop directly, without virtual dispatch, which is what a
  // destructor needs.
  ~LocalNetwork() override { LocalNetwork::Stop(); }

  Status Start() override {
    if (startError_) return *startError_;
    MutexLock l(mu_);
    // The hub knows peers by ID alone, so a second started network under the same ID could not be
    // told from the first.
    if (hub_->IsStarted(peerID_)) return Error("peer " + peerID_ + " already started", ErrorKind::kInvalid);
    hub_->SetStarted(peerID_, true);
    started_ = true;
    return Ok();
  }

  void Stop() override {
    MutexLock l(mu_);
    // A network whose Start was refused as a duplicate returns here. Without this test its Stop or
    // destructor would mark the other network with that ID as stopped.
    if (!started_) return;
    started_ = false;
    hub_->SetStarted(peerID_, false);
  }

  std::string PeerID() const override {
    MutexLock l(mu_);
    return started_ ? peerID_ : std::string();
  }

  int PeerCount() const override { return static_cast<int>(ConnectedPeers().size()); }

  std::vector<std::string> ConnectedPeers() const override {
    {
      MutexLock l(mu_);
      if (!started_) return {};
    }
    auto all = hub_->StartedPeers();
    // A peer does not count itself: with a, b and c started, b sees a and c, and PeerCount gives
    // 2.
    all.erase(std::remove(all.begin(), all.end(), peerID_), all.end());
    return all;
  }

  std::vector<std::string> ListenAddrs() const override { return {}; }

  Result<std::shared_ptr<PubSub>> NewPubSub() override {
    MutexLock l(mu_);
    if (!started_) return Error("host not started", ErrorKind::kInvalid);
    return std::shared_ptr<PubSub>(std::make_shared<LocalPubSub>(hub_, peerID_));
  }

 private:
  std::shared_ptr<LocalHub> hub_;
  const std::string peerID_;
  const std::optional<Error> startError_;
  mutable Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::shared_ptr<LocalHub> LocalHub::Create(size_t queueCapacity) {
  // The constructor is private, so make_shared cannot be used. The shared_ptr is required, since
  // NewNetwork calls shared_from_this.
  return std::shared_ptr<LocalHub>(new LocalHub(queueCapacity));
}

std::unique_ptr<Network> LocalHub::NewNetwork(std::string peerID, std::optional<Error> startError) {
  return std::make_unique<LocalNetwork>(shared_from_this(), std::move(peerID), std::move(startError));
}

uint64_t LocalHub::Dropped() const { return dropped_->load(); }

void LocalHub::SetStarted(const std::string& peerID, bool started) {
  MutexLock l(mu_);
  if (started) {
    started_.insert(peerID);
  } else {
    started_.erase(peerID);
  }
}

bool LocalHub::IsStarted(const std::string& peerID) const {
  MutexLock l(mu_);
  return started_.count(peerID) > 0;
}

std::vector<std::string> LocalHub::StartedPeers() const {
  MutexLock l(mu_);
  return {started_.begin(), started_.end()};
}

void LocalHub::AddSubscription(const std::string& topic, const std::shared_ptr<LocalSubscription>& sub) {
  MutexLock l(mu_);
  // Nothing is merged here: two subscriptions of one network to the same topic each get every
  // message.
  subs_[topic].push_back(sub);
}

void LocalHub::Deliver(const std::string& topic, const std::string& data, const std::string& from) {
  std::vector<std::shared_ptr<LocalSubscription>> targets;
  {
    MutexLock l(mu_);
    auto it = subs_.find(topic);
    if (it == subs_.end()) return;
    auto& list = it->second;
    // Dead entries are removed during the walk by moving the last one into their place. With [A,
    // dead, C] and i = 1, C moves to index 1 and i stays, so C is still examined.
    for (size_t i = 0; i < list.size();) {
      auto s = list[i].lock();
      if (!s || s->Cancelled()) {
        list[i] = std::move(list.back());
        list.pop_back();
        continue;
      }
      // A stopped owner's subscription is passed over but kept in the list, so it receives again
      // if its network is restarted.
      if (started_.count(s->Owner())) targets.push_back(std::move(s));
      i++;
    }
  }
  // Pushing happens after the hub lock is released, so a delivery does not hold up other hub
  // calls. The strong references in targets keep the queues alive until then.
  for (auto& s : targets) s->Push(data, from);
}

}  // namespace tallyrig::gossip
