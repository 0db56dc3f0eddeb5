// GossipSub v1.1 router (with the IDONTWANT of v1.2) on the libp2p Host,
// falling back to flooding for "/floodsub/1.0.0" peers.
//
// Each side writes RPCs on its own outbound stream and reads the peer's on
// the inbound one. The router is built from parts that each own one piece of
// state — message cache (cache.h), seen IDs (seen.h),
// backoffs (backoff.h), per-peer outbound queues
// (queue.h), topics with their meshes and fanouts
// (topics.h) and the mesh decision (mesh.h), gossip
// (gossip.h), scores (score.h) and local subscribers
// (subs.h) — and holds them all under one lock, annotated for
// clang's -Wthread-safety, that is never held across an await; signatures
// are checked outside it. Streams, sending and messages are in
// router.cpp; control messages, joining, leaving and the heartbeat in
// control.cpp. Every message is signed
// with the host key and carries author and sequence number; a message that is
// unsigned or badly signed is dropped before it is cached, delivered or
// forwarded. Message IDs are author ‖ sequence number. Peers are scored
// (score.h): a peer that delivers invalid messages, breaks its
// IWANT promises, grafts during a backoff or shares its address with many
// others loses first our mesh, then our gossip, then our publications, and
// at the graylist threshold its connection.
//
// Local subscribers are callbacks that must not block (they hand messages to
// a bounded queue); our own publications are delivered to them too, marked
// as received from this host.
#pragma once

#include <atomic>
#include <chrono>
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

#include "p2p/gossipsub/backoff.h"
#include "p2p/gossipsub/cache.h"
#include "p2p/gossipsub/gossip.h"
#include "p2p/gossipsub/params.h"
#include "p2p/gossipsub/queue.h"
#include "p2p/gossipsub/rpc.h"
#include "p2p/gossipsub/score.h"
#include "p2p/gossipsub/seen.h"
#include "p2p/gossipsub/subs.h"
#include "p2p/gossipsub/topics.h"
#include "p2p/host/host.h"
#include "util/running_count.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {

struct GossipSubStats {
  uint64_t published = 0;
  uint64_t received = 0;  // new valid messages from peers
  uint64_t duplicates = 0;
  uint64_t rejected = 0;        // bad signature, fields or validator
  uint64_t ignored = 0;         // by the validator
  uint64_t dropped_frames = 0;  // outbound queue full
  uint64_t dropped_peers = 0;   // garbage frames
  uint64_t slow_peers = 0;      // disconnected: queue full too long
  uint64_t backoffs = 0;        // (peer, topic) backoffs held now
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
  // and after Stop(). While a peer's queue is nearly full it first waits for
  // room (GossipSubParams::PublishWait): the coroutine form on any executor,
  // the plain one from threads other than the host's (through BlockOn).
  Task<Status> PublishAsync(std::string topic, Bytes data);
  Status Publish(const std::string& topic, Bytes data);

  std::vector<PeerID> ListPeers(const std::string& topic) const;
  std::vector<PeerID> MeshPeers(const std::string& topic) const;
  // Peers we publish to in a topic we have not joined.
  std::vector<PeerID> FanoutPeers(const std::string& topic) const;
  const GossipSubParams& Params() const { return params_; }
  // The protocol negotiated on our stream to the peer; empty when none.
  std::string PeerProtocol(const PeerID& p) const;
  GossipSubStats Stats() const;
  // The peer's score (score.h); 0 for a peer never seen.
  double Score(const PeerID& p) const;

  // Reads the RPCs a peer sends on its stream to us until the stream ends:
  // what the handler registered for each of Params().Protocols runs. The
  // stream's protocol must be set. Public so that a stream from elsewhere
  // (a fuzzer's, a test's) is read by the same code. On the stream's strand.
  Task<void> HandleInbound(std::shared_ptr<Stream> s);
  // One heartbeat now, as the timer runs it every HeartbeatInterval (mesh
  // upkeep, gossip, scores; graylisted peers are disconnected). Any thread;
  // false after Stop(), when it does nothing.
  bool Heartbeat() EXCLUDES(mu_);

  // Ends the heartbeat, resets every stream and unregisters the handlers;
  // later operations fail or do nothing. Idempotent.
  void Stop();
  // True once every coroutine of the router has ended (after Stop).
  bool Idle() const { return active_.Zero(); }
  // Waits, at most limit, until Idle(); returns Idle().
  bool WaitIdle(std::chrono::steady_clock::duration limit) { return active_.WaitZero(limit); }

 private:
  struct Peer;
  using Clock = std::chrono::steady_clock;
  using OutMap = std::map<PeerID, RpcPB>;

  GossipSub(Host& host, GossipSubParams params);
  void start();

  // Coroutines on the host's threads; each takes mu_ only between awaits.
  Task<void> inboundLoop(std::shared_ptr<Stream> s);
  Task<void> openStream(PeerID p);
  Task<void> writer(std::shared_ptr<Peer> p, std::shared_ptr<Stream> s);
  Task<void> heartbeatLoop();
  Task<void> pxDial(PeerID p);

  void onConnectedness(const PeerID& p, bool connected) EXCLUDES(mu_);
  void maybeOpenLocked(const std::shared_ptr<Peer>& p) REQUIRES(mu_);
  void dropPeer(const PeerID& p) EXCLUDES(mu_);
  void removePeerLocked(const PeerID& p) REQUIRES(mu_);

  // Checks signature and fields; fills msg on success. Needs no lock.
  bool validateMessage(const PubSubMessagePB& m, PubSubMessage& msg) const;
  bool graylisted(const PeerID& p) const EXCLUDES(mu_);
  // Signature and topic validator for each new message of the RPC, once per
  // message ID; fills checked (true: accepted). False after Stop().
  bool checkMessages(const PeerID& from, const RpcPB& rpc, std::vector<std::pair<bool, PubSubMessage>>& checked)
      EXCLUDES(mu_);
  void handleRpc(const PeerID& from, RpcPB& rpc, std::vector<std::pair<bool, PubSubMessage>>& checked) EXCLUDES(mu_);
  void handleSubscriptionsLocked(Peer& p, const std::vector<SubOptsPB>& subs) REQUIRES(mu_);
  void handleMessageLocked(const std::shared_ptr<Peer>& src, const PubSubMessagePB& pb, PubSubMessage& msg,
                           std::vector<std::pair<SubscriptionHandler, PubSubMessage>>& deliveries) REQUIRES(mu_);
  void handleIHaveLocked(Peer& p, const std::vector<ControlIHavePB>& ihave, RpcPB& resp) REQUIRES(mu_);
  void handleIWantLocked(Peer& p, const std::vector<std::vector<Bytes>>& iwant) REQUIRES(mu_);
  void handleGraftLocked(Peer& p, const std::vector<std::string>& graft, RpcPB& resp) REQUIRES(mu_);
  void handlePruneLocked(Peer& p, const std::vector<ControlPrunePB>& prune, std::vector<PeerID>& px) REQUIRES(mu_);
  void handleIDontWantLocked(Peer& p, const std::vector<std::vector<Bytes>>& idontwant) REQUIRES(mu_);

  void joinLocked(const std::string& topic) REQUIRES(mu_);
  void leaveLocked(const std::string& topic) REQUIRES(mu_);

  // The heartbeat, one step per function.
  // Fills disconnect with the graylisted peers, to be closed without the lock.
  void heartbeatLocked(OutMap& out, std::vector<PeerID>& disconnect) REQUIRES(mu_);
  void maintainMeshLocked(const std::string& topic, OutMap& out) REQUIRES(mu_);
  void maintainFanoutLocked(OutMap& out) REQUIRES(mu_);
  void emitGossipLocked(const std::string& topic, const std::set<PeerID>& exclude, OutMap& out) REQUIRES(mu_);
  // Peers that may join the topic's mesh and the mesh's members, as the
  // mesh decision sees them.
  void meshCandidatesLocked(const std::string& topic, const std::set<PeerID>& mesh, std::vector<MeshCandidate>& members,
                            std::vector<MeshCandidate>& candidates) REQUIRES(mu_);
  // Tops set up to D with the topic's peers that pass ok.
  void topUpLocked(const std::string& topic, std::set<PeerID>& set, const std::function<bool(const Peer&)>& ok)
      REQUIRES(mu_);

  ControlPrunePB makePruneLocked(const PeerID& to, const std::string& topic, bool px, std::chrono::seconds backoff)
      REQUIRES(mu_);
  void addBackoffLocked(const PeerID& p, const std::string& topic, std::chrono::seconds d) REQUIRES(mu_);
  bool inBackoffLocked(const PeerID& p, const std::string& topic) const REQUIRES(mu_);
  void forwardLocked(const std::string& topic, const std::string& id, const Bytes& encoded, const PeerID& source,
                     const PeerID& author, bool flood) REQUIRES(mu_);
  std::vector<PeerID> pickLocked(const std::string& topic, size_t n, const std::function<bool(const Peer&)>& ok)
      REQUIRES(mu_);
  void sendLocked(const PeerID& p, const RpcPB& rpc) REQUIRES(mu_);
  void sendFrameLocked(Peer& p, Bytes frame) REQUIRES(mu_);
  // The global budget is spent: empties the largest queue other than keep's.
  bool evictLargestQueueLocked(const Peer& keep) REQUIRES(mu_);
  // Peers whose queue stays full leave the meshes, later the connection.
  void dropSlowPeersLocked(std::vector<PeerID>& disconnect) REQUIRES(mu_);
  // A message signed and encoded, ready to be sent.
  struct Outgoing {
    PubSubMessage msg;
    Bytes encoded;
  };
  Result<Outgoing> prepare(const std::string& topic, Bytes data) EXCLUDES(mu_);
  Status send(const Outgoing& out) EXCLUDES(mu_);
  // Publish's back-pressure (see GossipSubParams::PublishWait): the peers of
  // the topic whose queues are nearly full, each with what it has drained so
  // far; waitForRoom waits (on room_) until there are none or the time is up.
  void nearlyFullLocked(const std::string& topic, std::vector<std::pair<std::shared_ptr<Peer>, uint64_t>>& out)
      REQUIRES(mu_);
  bool roomNeeded(const std::string& topic) EXCLUDES(mu_);
  Task<void> waitForRoom(std::string topic) EXCLUDES(mu_);
  // Wakes the publishers waiting for room (a writer took frames off a queue).
  void notifyRoom();
  void flushLocked(OutMap& out) REQUIRES(mu_);
  RpcPB helloLocked() const REQUIRES(mu_);

  Host& host_;
  const GossipSubParams params_;
  RunningCount active_;  // a guard (or Add) in each router coroutine

  // The router's one lock. It guards every member below and every field of
  // every Peer; it is never held across an await nor while a subscriber's
  // callback or a validator runs.
  mutable Mutex mu_;
  // Publishers waiting for room wait here, each on a timer of its own that a
  // draining writer cancels; the count spares writers a post when none waits.
  Strand room_;
  std::set<asio::steady_timer*> roomWaiters_;  // on room_ only
  std::atomic<int> roomWaiting_{0};
  bool stopped_ GUARDED_BY(mu_) = false;
  std::unordered_map<PeerID, std::shared_ptr<Peer>> peers_ GUARDED_BY(mu_);
  TopicMeshes topics_ GUARDED_BY(mu_);
  LocalSubscriptions subs_ GUARDED_BY(mu_);
  BackoffTable backoff_ GUARDED_BY(mu_);
  MessageCache cache_ GUARDED_BY(mu_);
  SeenIDs seen_ GUARDED_BY(mu_);
  GossipExchange gossip_ GUARDED_BY(mu_);
  PeerScore score_ GUARDED_BY(mu_);
  // IDs whose checks run now, on some stream; copies wait for no one and are
  // dropped as duplicates.
  std::unordered_set<std::string> checking_ GUARDED_BY(mu_);
  OutBudget outBudget_ GUARDED_BY(mu_);
  uint64_t seqno_ GUARDED_BY(mu_) = 0;
  uint64_t ticks_ GUARDED_BY(mu_) = 0;
  size_t pendingPX_ GUARDED_BY(mu_) = 0;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  GossipSubStats stats_ GUARDED_BY(mu_);
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace tallyrig::p2p
