// GossipSub v1.1 router (with the IDONTWANT of v1.2) on the libp2p Host,
// falling back to flooding for "/floodsub/1.0.0" peers.
//
// Each side writes RPCs on its own outbound stream and reads the peer's on
// the inbound one. All router state sits under one mutex that is never held
// across an await; signatures are checked outside it. Every message is signed
// with the host key and carries author and sequence number; a message that is
// unsigned or badly signed is dropped before it is cached, delivered or
// forwarded. Message IDs are author ‖ sequence number. Peer scoring is not
// kept: every peer scores zero, so every threshold is met and the "best"
// peers of mesh maintenance are chosen at random.
//
// Local subscribers are callbacks that must not block (they hand messages to
// a bounded queue); our own publications are delivered to them too, marked
// as received from this host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/host.h"
#include "p2p/pubsub_rpc.h"

namespace tallyrig::p2p {

inline constexpr const char* kMeshsub13 = "/meshsub/1.3.0";
inline constexpr const char* kMeshsub12 = "/meshsub/1.2.0";
inline constexpr const char* kMeshsub11 = "/meshsub/1.1.0";
inline constexpr const char* kMeshsub10 = "/meshsub/1.0.0";
inline constexpr const char* kFloodsub = "/floodsub/1.0.0";

struct GossipSubParams {
  int D = 6;
  int Dlo = 5;
  int Dhi = 12;
  int Dscore = 4;
  int Dout = 2;
  int Dlazy = 6;
  double GossipFactor = 0.25;
  std::chrono::milliseconds HeartbeatInitialDelay{100};
  std::chrono::milliseconds HeartbeatInterval{1000};
  int HistoryLength = 5;
  int HistoryGossip = 3;
  std::chrono::seconds FanoutTTL{60};
  std::chrono::seconds PruneBackoff{60};
  std::chrono::seconds UnsubscribeBackoff{10};
  size_t MaxIHaveLength = 5000;
  int MaxIHaveMessages = 10;
  int GossipRetransmission = 3;
  size_t PrunePeers = 16;
  std::chrono::seconds SeenTTL{120};
  size_t MaxSeen = 1 << 20;
  // Largest encoded message; an RPC frame may carry a little more.
  size_t MaxMessageSize = 1 << 20;
  // Messages at least this large are announced to mesh peers with IDONTWANT
  // before being forwarded.
  size_t IDontWantThreshold = 1024;
  size_t MaxIDontWant = 10000;  // per peer, remembered for 3 heartbeats
  // Outbound bound per peer; frames beyond it are dropped.
  size_t MaxQueuedFrames = 8192;
  size_t MaxQueuedBytes = 64 << 20;
  // How long Publish waits, at most, for a subscriber whose queue is three
  // quarters full to drain, so that a fast publisher is slowed rather than
  // losing messages. A peer that drains nothing in that time counts as
  // stalled and is no longer waited for until its queue is half empty.
  std::chrono::milliseconds PublishWait{1000};
  size_t MaxPendingPXDials = 16;
  // Protocol IDs offered, best first.
  std::vector<std::string> Protocols = {kMeshsub13, kMeshsub12, kMeshsub11, kMeshsub10, kFloodsub};
};

struct PubSubMessage {
  std::string topic;
  Bytes data;
  PeerID from;  // author
  Bytes seqno;
  PeerID received_from;
  std::string id;
};

using SubscriptionHandler = std::function<void(const PubSubMessage&)>;
// False rejects the message (not delivered, cached or forwarded).
using TopicValidator = std::function<bool(const PubSubMessage&)>;

struct GossipSubStats {
  uint64_t published = 0;
  uint64_t received = 0;  // new valid messages from peers
  uint64_t duplicates = 0;
  uint64_t rejected = 0;  // bad signature, fields or validator
  uint64_t dropped_frames = 0;  // outbound queue full
  uint64_t dropped_peers = 0;  // garbage frames
};

class GossipSub : public std::enable_shared_from_this<GossipSub> {
 public:
  // Registers the protocol handlers on the host and starts the heartbeat.
  // The host must outlive the router's Stop().
  static std::shared_ptr<GossipSub> New(Host& host, GossipSubParams params = {});
  ~GossipSub();

  // The first handler of a topic subscribes us (announced to every peer,
  // mesh built at once); removing the last one leaves the topic.
  uint64_t Subscribe(const std::string& topic, SubscriptionHandler fn);
  void Unsubscribe(uint64_t id);
  void SetValidator(const std::string& topic, TopicValidator v);

  // Signs and sends to every known peer of the topic (flood publish); the
  // local subscribers get it too. Fails for a message over the size limit
  // and after Stop().
  Status Publish(const std::string& topic, Bytes data);

  std::vector<PeerID> ListPeers(const std::string& topic) const;
  std::vector<PeerID> MeshPeers(const std::string& topic) const;
  // The protocol negotiated on our stream to the peer; empty when none.
  std::string PeerProtocol(const PeerID& p) const;
  GossipSubStats Stats() const;

  // Ends the heartbeat, resets every stream and unregisters the handlers;
  // later operations fail or do nothing. Idempotent.
  void Stop();
  // True once every coroutine of the router has ended (after Stop).
  bool Idle() const { return active_.load() == 0; }

 private:
  struct Peer;
  struct CacheEntry {
    Bytes encoded;  // the Message protobuf
    std::string topic;
    std::unordered_map<PeerID, int> sent;  // IWANT answers per peer
  };
  using Clock = std::chrono::steady_clock;
  using OutMap = std::map<PeerID, RpcPB>;

  GossipSub(Host& host, GossipSubParams params);
  void start();

  Task<void> inboundLoop(std::shared_ptr<Stream> s);
  Task<void> openStream(PeerID p);
  Task<void> writer(std::shared_ptr<Peer> p, std::shared_ptr<Stream> s);
  Task<void> heartbeatLoop();
  Task<void> pxDial(PeerID p);

  void onConnectedness(const PeerID& p, bool connected);
  void maybeOpenLocked(const std::shared_ptr<Peer>& p);
  void dropPeer(const PeerID& p);
  void removePeerLocked(const PeerID& p);

  // Checks signature and fields; fills msg on success.
  bool validateMessage(const PubSubMessagePB& m, PubSubMessage& msg) const;
  void handleRpc(const PeerID& from, RpcPB& rpc, std::vector<std::pair<bool, PubSubMessage>>& checked);
  void handleMessageLocked(const std::shared_ptr<Peer>& src, const PubSubMessagePB& pb, PubSubMessage& msg,
                           std::vector<std::pair<SubscriptionHandler, PubSubMessage>>& deliveries);
  void handleIHaveLocked(Peer& p, const std::vector<ControlIHavePB>& ihave, RpcPB& resp);
  void handleIWantLocked(Peer& p, const std::vector<std::vector<Bytes>>& iwant, RpcPB& resp);
  void handleGraftLocked(Peer& p, const std::vector<std::string>& graft, RpcPB& resp);
  void handlePruneLocked(Peer& p, const std::vector<ControlPrunePB>& prune, std::vector<PeerID>& px);

  void joinLocked(const std::string& topic);
  void leaveLocked(const std::string& topic);
  void heartbeatLocked(OutMap& out);
  ControlPrunePB makePruneLocked(const PeerID& to, const std::string& topic, bool px, std::chrono::seconds backoff);
  void addBackoffLocked(const PeerID& p, const std::string& topic, std::chrono::seconds d);
  bool inBackoffLocked(const PeerID& p, const std::string& topic) const;
  bool markSeenLocked(const std::string& id);
  void cachePutLocked(const std::string& id, const std::string& topic, Bytes encoded);
  void forwardLocked(const std::string& topic, const std::string& id, const Bytes& encoded, const PeerID& source,
                     const PeerID& author, bool flood);
  std::vector<PeerID> pickLocked(const std::string& topic, size_t n, const std::function<bool(const Peer&)>& ok);
  void sendLocked(const PeerID& p, const RpcPB& rpc);
  void sendFrameLocked(Peer& p, Bytes frame);
  bool nearlyFull(const Peer& p) const;
  // Publish's back-pressure (see GossipSubParams::PublishWait).
  void waitForRoom(const std::string& topic);
  void flushLocked(OutMap& out);
  RpcPB helloLocked() const;

  Host& host_;
  const GossipSubParams params_;
  std::atomic<int> active_{0};

  mutable std::mutex mu_;
  std::condition_variable drained_;  // a writer took frames off a queue
  bool stopped_ = false;
  std::unordered_map<PeerID, std::shared_ptr<Peer>> peers_;
  std::map<std::string, std::set<PeerID>> topicPeers_;
  std::map<std::string, std::set<PeerID>> mesh_;
  std::map<std::string, std::set<PeerID>> fanout_;
  std::map<std::string, Clock::time_point> lastPub_;
  std::map<std::string, std::map<uint64_t, SubscriptionHandler>> subs_;
  std::map<uint64_t, std::string> subTopic_;
  uint64_t nextSub_ = 1;
  std::map<std::string, TopicValidator> validators_;
  std::map<std::string, std::map<PeerID, Clock::time_point>> backoff_;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::deque<std::vector<std::string>> windows_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<Clock::time_point, std::string>> seenOrder_;
  uint64_t seqno_ = 0;
  uint64_t ticks_ = 0;
  size_t pendingPX_ = 0;
  std::mt19937_64 rng_;
  GossipSubStats stats_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace tallyrig::p2p
