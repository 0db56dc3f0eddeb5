#include "gossip/libp2p_network.h"

#include <set>
#include <thread>

#include <fmt/format.h>

#include "gossip/fair_queue.h"
#include "util/thread_annotations.h"

namespace tallyrig::gossip {

// The topics joined so far, read when the connection manager asks which
// peers are in a mesh.
struct JoinedTopics {
  Mutex mu;
  std::set<std::string> names GUARDED_BY(mu);
};

namespace {

// 32 << 20 is 33,554,432 bytes, a limit for each subscription's queue that applies beside the
// message capacity.
constexpr size_t kMaxQueuedBytes = 32 << 20;
constexpr const char* kMeshProtectTag = "gossipsub-mesh";

class Subscription : public PubSubSubscription {
 public:
  Subscription(std::shared_ptr<p2p::GossipSub> r, std::shared_ptr<FairQueue> q, uint64_t id)
      : router_(std::move(r)), q_(std::move(q)), id_(id) {}
  ~Subscription() override { Cancel(); }
  Result<ReceivedMessage> Next(std::stop_token stop) override { return q_->Next(stop); }
  void Cancel() override {
    // The exchange leaves 0 behind, so the destructor after an explicit Cancel does not
    // unsubscribe again. Unsubscribing comes before the queue is cancelled, which stops the source
    // first.
    if (id_) router_->Unsubscribe(std::exchange(id_, 0));
    q_->Cancel();
  }

 private:
  std::shared_ptr<p2p::GossipSub> router_;
  std::shared_ptr<FairQueue> q_;
  uint64_t id_;
};

class Topic : public PubSubTopic {
 public:
  Topic(std::shared_ptr<p2p::GossipSub> r, std::string name, size_t cap, std::shared_ptr<std::atomic<uint64_t>> dropped)
      : router_(std::move(r)), name_(std::move(name)), cap_(cap), dropped_(std::move(dropped)) {}

  Status Publish(const std::string& data, std::stop_token stop) override {
    if (stop.stop_requested()) return Error("context canceled", ErrorKind::kCanceled);
    // Stop is tested before closed, so a publish during shutdown reports kCanceled even when the
    // topic is closed too.
    if (closed_) return Error("topic is closed", ErrorKind::kClosed);
    return router_->Publish(name_, Bytes(data.begin(), data.end()));
  }

  Result<std::unique_ptr<PubSubSubscription>> Subscribe() override {
    if (closed_) return Error("topic is closed", ErrorKind::kClosed);
    // Each reader queue is shared fairly between the peers that fill it.
    auto q = std::make_shared<FairQueue>(cap_, kMaxQueuedBytes, dropped_);
    // The callback holds its own reference to the queue, so a push stays valid even if the
    // Subscription object is destroyed while the router is still delivering.
    uint64_t id = router_->Subscribe(name_, [q](const p2p::PubSubMessage& m) {
      q->Push(ReceivedMessage{std::string(m.data.begin(), m.data.end()), m.received_from.ToString()});
    });
    // An id of 0 means that the router refused; Subscription relies on this when it uses 0 for
    // "nothing to unsubscribe".
    if (id == 0) return Error("pubsub closed", ErrorKind::kClosed);
    return std::unique_ptr<PubSubSubscription>(std::make_unique<Subscription>(router_, std::move(q), id));
  }

  Status Close() override {
    // Closing only blocks later Publish and Subscribe calls through this object. Subscriptions
    // already handed out go on until they are cancelled.
    closed_ = true;
    return Ok();
  }

  void SetValidator(ReceiveValidator v) override {
    if (!v) {
      router_->SetValidator(name_, nullptr);
      return;
    }
    router_->SetValidator(name_, [v = std::move(v)](const p2p::PubSubMessage& m) {
      switch (v(ReceivedMessage{std::string(m.data.begin(), m.data.end()), m.received_from.ToString()})) {
        case Verdict::kAccept: return p2p::ValidationResult::kAccept;
        case Verdict::kIgnore: return p2p::ValidationResult::kIgnore;
        case Verdict::kReject: break;
      }
      return p2p::ValidationResult::kReject;
    });
  }

 private:
  std::shared_ptr<p2p::GossipSub> router_;
  const std::string name_;
  const size_t cap_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  std::atomic<bool> closed_{false};
};

class GossipPubSub : public PubSub {
 public:
  GossipPubSub(std::shared_ptr<p2p::GossipSub> r, size_t cap, std::shared_ptr<std::atomic<uint64_t>> dropped,
               std::shared_ptr<JoinedTopics> joined)
      : router_(std::move(r)), cap_(cap), dropped_(std::move(dropped)), joined_(std::move(joined)) {}
  Result<std::shared_ptr<PubSubTopic>> Join(const std::string& topic) override {
    if (topic.empty()) return Error("empty topic name", ErrorKind::kInvalid);
    {
      // The name is recorded before the topic is handed out, so the connection manager's callback
      // knows it before any subscription can build a mesh. Joining a name twice is allowed: the
      // set keeps it once, and each call gets its own Topic.
      MutexLock l(joined_->mu);
      joined_->names.insert(topic);
    }
    return std::shared_ptr<PubSubTopic>(std::make_shared<Topic>(router_, topic, cap_, dropped_));
  }

 private:
  std::shared_ptr<p2p::GossipSub> router_;
  const size_t cap_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  std::shared_ptr<JoinedTopics> joined_;
};

}  // namespace

Libp2pNetwork::Libp2pNetwork(Libp2pNetworkSettings s) : settings_(std::move(s)) {}

Libp2pNetwork::~Libp2pNetwork() { Stop(); }

Status Libp2pNetwork::Start() {
  if (settings_.port < 0 || settings_.port > 65535)
    return Error(fmt::format("multiaddr: invalid port {}", settings_.port));
  auto ma = p2p::Multiaddr::Parse(fmt::format("/ip4/{}/tcp/{}", settings_.listenIP, settings_.port));
  if (!ma.ok()) return Error::Wrap("multiaddr", std::move(ma).error());
  p2p::HostSettings hs;
  hs.identity = settings_.identity;
  hs.listen = {*ma};
  hs.addrs_factory = settings_.addrsFactory;
  hs.runtime = settings_.runtime;
  TR_ASSIGN(host_, p2p::Host::New(std::move(hs)));
  return Ok();
}

void Libp2pNetwork::Stop() {
  // The router's coroutines hold streams, which must be gone before the host
  // is. They run on the host's threads, so they can only finish while those
  // still run: wait for them first (bounded), then stop the host, which
  // closes the connections and so ends any that still wait on a read.
  if (router_) {
    // The callback asks the router for mesh peers, so it is removed before the router is stopped.
    if (host_) host_->ConnMgr().SetProtectedSource(kMeshProtectTag, nullptr);
    router_->Stop();
    router_->WaitIdle(std::chrono::seconds(2));
  }
  if (host_) host_->Stop();
}

std::string Libp2pNetwork::PeerID() const { return host_ ? host_->ID().ToString() : std::string(); }

int Libp2pNetwork::PeerCount() const { return host_ ? static_cast<int>(host_->PeerCount()) : 0; }

std::vector<std::string> Libp2pNetwork::ConnectedPeers() const {
  std::vector<std::string> out;
  if (!host_) return out;
  for (const auto& p : host_->ConnectedPeers()) out.push_back(p.ToString());
  return out;
}

std::vector<std::string> Libp2pNetwork::ListenAddrs() const {
  std::vector<std::string> out;
  if (!host_) return out;
  for (const auto& a : host_->Addrs()) out.push_back(a.ToString());
  return out;
}

Result<std::shared_ptr<PubSub>> Libp2pNetwork::NewPubSub() {
  if (!host_) return Error("host not started", ErrorKind::kInvalid);
  auto joined = std::make_shared<JoinedTopics>();
  // The router is made once. A later call reuses it together with the first joined_ set, the one
  // the callback below captured, and its own fresh set is discarded.
  if (!router_) {
    router_ = p2p::GossipSub::New(*host_, settings_.gossipsub);
    // Mesh peers carry our topics: the connection manager keeps them. Asked
    // at each of its decisions, so the set is never stale.
    host_->ConnMgr().SetProtectedSource(kMeshProtectTag, [weak = std::weak_ptr<p2p::GossipSub>(router_), joined] {
      std::vector<p2p::PeerID> out;
      // The weak reference keeps the connection manager from owning the router; once the router is
      // gone, no peer is protected.
      auto r = weak.lock();
      if (!r) return out;
      std::set<std::string> topics;
      {
        MutexLock l(joined->mu);
        // The names are copied so that the router is not called with the lock held. A peer in the
        // meshes of two topics is listed twice.
        topics = joined->names;
      }
      for (const auto& t : topics)
        for (auto& p : r->MeshPeers(t)) out.push_back(std::move(p));
      return out;
    });
    joined_ = joined;
  }
  return std::shared_ptr<PubSub>(std::make_shared<GossipPubSub>(router_, settings_.queueCapacity, dropped_, joined_));
}

int Libp2pNetwork::TopicPeerCount(const std::string& topic) const {
  // Zero means that the router knows no peer in the topic, while -1 means that there is no router
  // yet; Node's topic discovery tells the two apart.
  return router_ ? static_cast<int>(router_->ListPeers(topic).size()) : -1;
}

std::optional<MeshView> Libp2pNetwork::Mesh(const std::string& topic) const {
  if (!router_) return std::nullopt;
  MeshView v;
  v.topic = topic;
  // Mesh, fanout and subscriber count are read in separate calls, so they can differ slightly when
  // peers change in between.
  for (const auto& p : router_->MeshPeers(topic)) v.mesh.push_back(p.ToString());
  for (const auto& p : router_->FanoutPeers(topic)) v.fanout.push_back(p.ToString());
  v.subscribed = static_cast<int>(router_->ListPeers(topic).size());
  const auto& params = router_->Params();
  v.d = params.D;
  v.d_low = params.Dlo;
  v.d_high = params.Dhi;
  return v;
}

uint64_t Libp2pNetwork::Dropped() const { return dropped_->load(); }

}  // namespace tallyrig::gossip
