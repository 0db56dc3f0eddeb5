// The gossip node: the daemon's presence on the peer-to-peer network. It
// starts the host, joins the six topics, publishes envelopes and hands every
// received envelope that is new and valid to one handler.
//
// Receiving runs on six reader tasks, one per topic, each taking messages
// from its subscription's bounded queue: skip the node's own publications,
// decode, record the content hash (before validation, so an invalid envelope
// also blocks its copies), validate, then call the handler on that task. Up to
// six handler calls can therefore run at the same time. Log lines a peer can
// provoke at will are limited per peer it came from (receive_log.h).
//
// The network below is reached only through the Network/PubSub seam
// (pubsub.h).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gossip/admission.h"
#include "gossip/discovery.h"
#include "gossip/protocol.h"
#include "gossip/pubsub.h"
#include "gossip/seen_set.h"
#include "util/clock.h"
#include "util/log_limit.h"
#include "util/stop.h"
#include "util/task_group.h"
#include "util/thread_annotations.h"

namespace tallyrig::gossip {

using MessageHandler = std::function<void(const GossipMessage&)>;
// A check the router runs on a received envelope after the node's own
// (decoding, validation, bounds): it may refuse what only the daemon can
// judge, such as a block's work. It logs what it refuses and must not block.
using MessageCheck = std::function<Verdict(const GossipMessage&)>;

class Node {
 public:
  // NewNode: stores its arguments and touches nothing on the network. The
  // network carries the identity key the host is created with.
  Node(std::string nodeID, int64_t port, int64_t maxPeers, bool enableDHT, std::unique_ptr<Network> network,
       const Clock& clock = SystemClock());
  // Stops a node that is still running, without the log line.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Replaces the handler; safe while reader tasks run.
  void SetHandler(MessageHandler h);
  // Replaces the extra check; safe while messages arrive.
  void SetMessageCheck(MessageCheck c);
  // Quotas on state-creating messages (admission.h); before Start.
  void SetAdmissionSettings(Admission::Settings s);
  // Admitted and throttled messages per kind, in Admission::Kind order.
  std::array<Admission::Counts, Admission::kKinds> AdmissionCounts() const;

  // Errors: "libp2p new: …", "gossipsub: …", "join topic T: …",
  // "subscribe T: …". What was built before a failure is not undone.
  Status Start();

  // Serialises (size limit), records the hash as seen and publishes on the
  // type's topic. Before Start: "unknown topic for message type T".
  Status Publish(const GossipMessage& m);

  // AutoNAT timers and thresholds for the DHT's automatic mode; before Start.
  void SetAutoNATSettings(p2p::AutoNATSettings s) { autonatSettings_ = s; }

  // Dials the bootstrap peers now and whenever every connection is lost;
  // nothing without a DHT (disabled, or not started).
  void BootstrapDHT(const std::vector<std::string>& addrs);

  int PeerCount() const;
  std::string PeerID() const;
  std::vector<std::string> ConnectedPeers() const;

  // Fires the stop signal, cancels the subscriptions, closes the topics, lets
  // the reader tasks finish the message in hand, closes the host and logs
  // "[gossip] Stopped". A second call does nothing.
  void Stop();

  // One received message through the pipeline, on the caller's thread: what
  // a reader task does per message. Exposed for benchmarks and fuzzing.
  void HandleReceived(std::string_view topic, const ReceivedMessage& msg);

  // The router's check before it delivers or relays a received message:
  // our own publications pass; an envelope that does not decode, is
  // invalid, breaks a bound or fails the extra check is rejected or ignored
  // as payload_check.h says (logged as HandleReceived would, and its hash
  // recorded so that its copies are dropped quietly); a copy of an envelope
  // already handled is ignored. Records nothing for an accepted envelope:
  // HandleReceived does, when the message reaches its reader.
  Verdict CheckReceived(std::string_view topic, const ReceivedMessage& msg);

  // This node's clock minus its peers': per peer that forwarded envelopes
  // within kOffsetWindow, of its last kOffsetSamples (arrival time -
  // creation time) the one nearest zero (a peer relays others' envelopes
  // too, its own among them), and the median of those over the peers (of an
  // even count's middle two, the one nearer zero). Empty while fewer than
  // kMinOffsetPeers peers have. Includes the network's delay.
  std::optional<std::chrono::milliseconds> ClockOffset() const;
  static constexpr size_t kOffsetSamples = 8;
  static constexpr size_t kMinOffsetPeers = 2;
  static constexpr size_t kOffsetPeers = 64;
  static constexpr std::chrono::minutes kOffsetWarning{1};
  static constexpr std::chrono::minutes kOffsetWindow{10};

  const std::string& NodeID() const { return nodeID_; }
  size_t SeenCount() const { return seen_.Size(); }

  // Messages from other peers per topic, for the node's metrics: received
  // (copies included), accepted (new and valid, handed on) and rejected
  // (undecodable or invalid). One entry per topic, in AllTopics() order.
  struct TopicCounts {
    std::string topic;
    uint64_t received = 0;
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t ignored = 0;  // dropped without penalty: unknown type, expired
  };
  std::vector<TopicCounts> ReceiveCounts() const;
  // Open libp2p connections and peers in the DHT's routing table; empty
  // when the node runs without a libp2p host or without a DHT. Call after
  // Start.
  std::optional<size_t> ConnectionCount() const;
  std::optional<size_t> RoutingTableSize() const;

  // The router's view of every topic, in AllTopics() order; empty without a
  // router that can show one.
  std::vector<MeshView> Meshes() const;
  // The DHT as operators see it; empty without a DHT.
  struct DhtView {
    bool server_mode = false;
    size_t routing_table = 0;
    // Non-empty buckets: (common prefix length with our ID, peers).
    std::vector<std::pair<int, size_t>> buckets;
    size_t provider_keys = 0;
    std::optional<p2p::KadDHT::ProviderLookupStats> rendezvous_lookup;
  };
  std::optional<DhtView> DHT() const;

 private:
  void readLoop(std::string topic, PubSubSubscription* sub);
  struct AtomicCounts;
  // The node's verdict on a decoded envelope that is not a copy: validation,
  // bounds and payload, logged under the Part's lines; a verdict other
  // than accept is counted.
  Verdict judge(std::string_view topic, const GossipMessage& m, const ReceivedMessage& msg, int64_t now,
                AtomicCounts* counts);
  void sampleClock(const GossipMessage& m, std::string_view from, int64_t now);
  // The quota for a message that passed every check; false: over quota
  // (counted as ignored, logged in the quota's summary).
  bool admit(const GossipMessage& m, std::string_view from);
  // False when already stopped.
  bool shutdown();

  const std::string nodeID_;
  const int64_t port_;
  [[maybe_unused]] const int64_t maxPeers_;  // recorded only; the host's own limits apply
  [[maybe_unused]] const bool enableDHT_;    // the DHT comes with discovery
  std::unique_ptr<Network> network_;
  const Clock& clock_;

  std::shared_ptr<PubSub> ps_;
  mutable SharedMutex mu_;  // guards the topic look-up in Publish
  std::map<std::string, std::shared_ptr<PubSubTopic>, std::less<>> topics_ GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<PubSubSubscription>, std::less<>> subs_ GUARDED_BY(mu_);
  // One reader task per topic; they end on stop_ (and their subscription's
  // cancellation).
  TaskGroup readers_;
  // Set once Start created the host; read by the reader tasks without a lock.
  std::string selfPeerID_;

  Mutex handlerMu_;
  std::shared_ptr<const MessageHandler> handler_ GUARDED_BY(handlerMu_);
  std::shared_ptr<const MessageCheck> check_ GUARDED_BY(handlerMu_);

  // Recent clock samples per forwarding peer, the peer heard from last at
  // the end; one vote per connection, so a peer cannot outvote the others
  // by sending more.
  struct ClockSamples {
    std::string peer;
    std::array<int64_t, kOffsetSamples> ring{};
    size_t count = 0;
    size_t next = 0;
    SteadyTime last{};
    int64_t Nearest() const;
  };
  mutable Mutex offsetMu_;
  std::vector<ClockSamples> offsets_ GUARDED_BY(offsetMu_);
  bool offsetLogged_ GUARDED_BY(offsetMu_) = false;
  bool offsetWarned_ GUARDED_BY(offsetMu_) = false;

  SeenSet seen_;
  std::unique_ptr<Admission> admission_;
  struct AtomicCounts {
    std::atomic<uint64_t> received{0}, accepted{0}, rejected{0}, ignored{0};
  };
  // Indexed as AllTopics(); a topic outside it is not counted.
  std::array<AtomicCounts, 6> counts_;
  AtomicCounts* countsFor(std::string_view topic);
  // Receive-side log lines, per peer a message came from (receive_log.h).
  LogLimiter receiveLog_;
  LogLimiter itemLog_;  // per-item lines of handled messages
  std::stop_source stop_;
  // DHT, mDNS and discovery tasks on a libp2p network; declared after the
  // network so that it goes first (its tasks use the host).
  std::unique_ptr<DiscoveryService> discovery_;
  p2p::AutoNATSettings autonatSettings_;
  Mutex lifeMu_;
  bool stopped_ GUARDED_BY(lifeMu_) = false;
};

}  // namespace tallyrig::gossip
