// Peer discovery: how a node finds the others.
//  1. configured bootstrap peers, dialled at start and again whenever every
//     connection is gone (BootstrapDHT and its reconnect task);
//  2. a rendezvous in the Kademlia DHT: every node provides one well-known
//     key and connects to the other providers (dhtDiscoveryLoop);
//  3. a crawl of the DHT routing table (crawlDHTRoutingTable);
//  4. mDNS on the local network (HandlePeerFound): found peers wait in one
//     bounded queue for a few dialling tasks, so that a flood of forged
//     announcements costs neither threads nor memory.
// Besides these, each gossip topic is advertised in the DHT under
// "floodsub:" + topic and looked up there while the topic lacks peers.
//
// Every task is a coroutine on one strand of the host's executor, waiting on
// timers rather than sleeping threads; discovery owns no thread. The node's
// stop token ends the waits; the destructor waits for the coroutines to end
// (the host and the DHT must outlive them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "p2p/discovery/kad/kad.h"
#include "p2p/discovery/mdns.h"
#include "p2p/host/host.h"
#include "p2p/protocol/autonat.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/thread_annotations.h"

namespace tallyrig::gossip {

inline constexpr const char* kRendezvous = "$KVX-gossip-v1";
inline constexpr const char* kMdnsServiceName = "$KVX-gossip";
inline constexpr const char* kTopicNamespacePrefix = "floodsub:";

// What discovery needs from the network below: the host's connections and
// the DHT's rendezvous and routing table. The plain calls are safe from any
// thread; the coroutines are awaited on Executor().
class DiscoveryNet {
 public:
  virtual ~DiscoveryNet() = default;
  // Where discovery's coroutines run: the host's executor.
  virtual p2p::asio::any_io_executor Executor() = 0;
  // Fires once that executor runs no coroutine any more (the host stopped).
  virtual std::stop_token Stopped() const = 0;
  virtual p2p::PeerID SelfID() const = 0;
  virtual size_t PeerCount() const = 0;
  virtual bool IsConnected(const p2p::PeerID& p) const = 0;
  // Connects within the time limit (zero: the host's own limits only).
  virtual p2p::Task<Status> Connect(p2p::PeerInfo p, std::chrono::nanoseconds limit) = 0;
  virtual bool HasDHT() const = 0;
  // Provides the namespace's key in the DHT.
  virtual p2p::Task<Status> Advertise(std::string ns, std::chrono::nanoseconds limit) = 0;
  // Hands up to `limit` providers of the namespace's key to on_found, one
  // at a time as they are found, until the query ends; an error when it
  // cannot start.
  virtual p2p::Task<Status> FindPeers(std::string ns, size_t limit, std::chrono::nanoseconds timeout,
                                      std::function<p2p::Task<void>(p2p::PeerInfo)> on_found) = 0;
  // A lookup of the peers closest to our own ID (fills the routing table).
  virtual p2p::Task<void> LookupSelf(std::chrono::nanoseconds timeout) = 0;
  // The routing table in its order, each peer with the addresses known.
  virtual std::vector<p2p::PeerInfo> RoutingTablePeers() const = 0;
  // Marks a configured bootstrap peer as one whose connection is kept.
  virtual void ProtectBootstrapPeer(const p2p::PeerID&) {}
};

// How discovery waits. Real() leaves both empty: timers on discovery's
// strand. Tests set them to a fake clock's, which return at once.
struct DiscoveryTimers {
  // The initial wait, which only tearing the discovery down ends early.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // A wait that the stop token ends too; true when stopped.
  std::function<bool(std::chrono::nanoseconds)> wait;
  static DiscoveryTimers Real() { return {}; }
};

struct DiscoverySettings {
  std::chrono::nanoseconds initial_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds pass_interval = std::chrono::seconds(15);
  std::chrono::nanoseconds reconnect_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds bootstrap_connect_limit = std::chrono::seconds(15);
  std::chrono::nanoseconds provide_limit = std::chrono::seconds(60);
  std::chrono::nanoseconds find_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds crawl_limit = std::chrono::seconds(15);
  size_t rendezvous_limit = 100;
  // Topic advertisement: re-provided this often; looked up while a topic
  // has fewer than topic_min_peers peers (GossipSub's D_low).
  std::chrono::nanoseconds topic_readvertise = std::chrono::minutes(157) + std::chrono::seconds(30);
  int topic_min_peers = 5;
  // mDNS: peers found wait in one queue of at most mdns_queue entries (a
  // full queue forgets its oldest entry) for mdns_dialers tasks. A dial
  // tries at most mdns_max_addrs of the announced addresses: an honest peer
  // announces a few LAN addresses, a forged one can name 32 that never
  // answer, each worth a dial timeout.
  size_t mdns_dialers = 3;
  size_t mdns_queue = 32;
  size_t mdns_max_addrs = 4;
};

class Discovery {
 public:
  Discovery(DiscoveryNet& net, std::stop_token stop, DiscoverySettings settings = {},
            DiscoveryTimers timers = DiscoveryTimers::Real(), const Clock& clock = SystemClock());
  // Ends the one wait the stop token does not cut short, then waits for
  // every coroutine to end (not at all once the host has stopped: then none
  // runs again).
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  void BootstrapDHT(const std::vector<std::string>& addrs);
  // Logs and drops entries that are not multiaddrs or lack "/p2p/".
  static std::vector<p2p::PeerInfo> parseBootstrapPeers(const std::vector<std::string>& addrs);
  // One dial per peer, all at once.
  void connectToBootstrapPeers(const std::vector<p2p::PeerInfo>& peers);

  // Starts dhtDiscoveryLoop.
  void StartDHTDiscovery();
  p2p::Task<void> dhtDiscoveryLoop();
  p2p::Task<void> findRendezvousPeers();
  p2p::Task<void> crawlDHTRoutingTable();

  // Starts the topic advertisement task for the given topics. peersInTopic
  // tells how many peers the router knows in a topic (absent: the number of
  // connected peers).
  void StartTopicDiscovery(std::vector<std::string> topics, std::function<int(const std::string&)> peersInTopic);

  // mDNS notifee: queues the peer for the dialling tasks (a peer already
  // queued or being dialled is not queued twice). Never blocks.
  void HandlePeerFound(const p2p::PeerInfo& peer);
  // What the mDNS queue holds and has forgotten because it was full.
  size_t MdnsQueued() const;
  uint64_t MdnsDropped() const;

  // Runs a task of discovery's on its strand; Join waits for it.
  void Run(std::function<p2p::Task<void>()> task);
  // Waits for every task to end (after the stop token; at once when the host
  // has stopped).
  void Join();

 private:
  struct Activity;
  p2p::Task<void> reconnectLoop(std::vector<p2p::PeerInfo> peers);
  p2p::Task<void> topicLoop(std::vector<std::string> topics, std::function<int(const std::string&)> peersInTopic);
  p2p::Task<void> topicPass(const std::vector<std::string>& topics,
                            const std::function<int(const std::string&)>& peersInTopic,
                            std::optional<SteadyTime>& advertised);
  // Runs `pass` on a ticker of `interval` until stop: passes never overlap,
  // and one tick that fell due during a long pass starts the next at once.
  p2p::Task<void> tickerLoop(std::chrono::nanoseconds interval, std::function<p2p::Task<void>()> pass);
  // Waits d on the strand. A stoppable wait ends early on stop or teardown
  // (true then), the other on teardown only.
  p2p::Task<bool> pause(std::chrono::nanoseconds d, bool stoppable);
  // Cancels every timer now waiting, so that its wait looks at the flags.
  void wakeAll();
  p2p::Task<void> mdnsDialLoop();
  bool stopped() const { return stop_.stop_requested() || teardown_.load(); }

  DiscoveryNet& net_;
  std::stop_token stop_;
  // Set only when this object goes away: a stopped node whose process lives
  // on still finishes the initial wait, but nothing outlives us.
  std::atomic<bool> teardown_{false};
  DiscoverySettings settings_;
  DiscoveryTimers timers_;
  const Clock& clock_;
  p2p::asio::strand<p2p::asio::any_io_executor> strand_;
  // Running coroutines, shared with them: one that never runs again (the host
  // stopped) is freed with the io_context, after this object.
  std::shared_ptr<Activity> activity_;
  std::set<p2p::asio::steady_timer*> waits_;  // on strand_ only

  mutable Mutex mdnsMu_;
  std::deque<p2p::PeerInfo> mdnsQueue_ GUARDED_BY(mdnsMu_);
  std::set<p2p::PeerID> mdnsDialling_ GUARDED_BY(mdnsMu_);
  size_t mdnsDialers_ GUARDED_BY(mdnsMu_) = 0;
  uint64_t mdnsDropped_ GUARDED_BY(mdnsMu_) = 0;

  // Last: it may fire during construction, and must be gone first.
  std::optional<StopCallback> onStop_;
};

// A peer ID text cut to its first 16 characters.
std::string ShortPeerID(const p2p::PeerID& p);

// The DiscoveryNet of a libp2p host with an optional DHT.
std::unique_ptr<DiscoveryNet> NewLibp2pDiscoveryNet(p2p::Host& host, p2p::KadDHT* dht);

// What the gossip node runs beside its router on a libp2p host: the DHT in
// automatic server mode, mDNS under kMdnsServiceName, and the discovery
// tasks above. Destroy it before the host (it waits for its tasks first).
class DiscoveryService {
 public:
  DiscoveryService(p2p::Host& host, std::stop_token stop, p2p::DhtSettings dht = {}, p2p::MdnsSettings mdns = {},
                   p2p::AutoNATSettings autonat = {});
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  // Creates and bootstraps the DHT, and AutoNAT, which moves the DHT between
  // server and client mode as our reachability changes. Errors: "dht new:
  // ...", "dht bootstrap: ...", "autonat: ...".
  Status StartDHT();
  p2p::Reachability Reachability() const { return autonat_ ? autonat_->Status() : p2p::Reachability::kUnknown; }
  bool HasDHT() const { return dht_ != nullptr; }
  p2p::KadDHT* DHT() const { return dht_.get(); }
  // Logs "[gossip] mDNS start failed (non-fatal): ..." on failure.
  void StartMdns();
  void StartDHTDiscovery();
  void StartTopicDiscovery(std::vector<std::string> topics, std::function<int(const std::string&)> peersInTopic);
  void BootstrapDHT(const std::vector<std::string>& addrs);
  // The mDNS dial queue (Discovery::MdnsQueued, MdnsDropped).
  size_t MdnsQueued() const { return discovery_ ? discovery_->MdnsQueued() : 0; }
  uint64_t MdnsDropped() const { return discovery_ ? discovery_->MdnsDropped() : 0; }
  // After the stop signal: stops mDNS and closes the DHT; tasks end by
  // themselves. Join() waits for them.
  void Close();
  void Join();

 private:
  Discovery& discovery();

  p2p::Host& host_;
  std::stop_token stop_;
  p2p::DhtSettings dhtSettings_;
  p2p::MdnsSettings mdnsSettings_;
  p2p::AutoNATSettings autonatSettings_;
  std::unique_ptr<p2p::KadDHT> dht_;
  std::unique_ptr<p2p::AutoNAT> autonat_;
  std::unique_ptr<p2p::MdnsService> mdns_;
  std::unique_ptr<DiscoveryNet> net_;
  std::unique_ptr<Discovery> discovery_;
};

}  // namespace tallyrig::gossip
