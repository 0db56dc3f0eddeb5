// Kademlia DHT ("/ipfs/kad/1.0.0") on the libp2p host: peer routing
// (FIND_NODE), content routing (ADD_PROVIDER, GET_PROVIDERS) and PING, served
// and sent. Values are not stored: PUT_VALUE is refused (the stream is reset)
// and GET_VALUE answers with closer peers only.
//
// Distances are XOR of SHA-256 of the key bytes (a peer ID's multihash, or a
// content key's multihash). The routing table keeps at most k peers per
// common-prefix length with our own ID; full buckets keep their old peers.
// Peers enter it when identify shows they serve the protocol or when they
// answer one of our queries, and leave it when a query to them fails.
//
// Mode: automatic server. While reachability is public or unknown the
// protocol handler is registered (and so announced by identify); once told
// the host is not publicly reachable the DHT acts only as a client.
//
// Threads: the DHT's coroutines run on its own strand of the host's
// io_context; the blocking wrappers may be called from any other thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p2p/discovery/kad/message.h"
#include "p2p/discovery/kad/provider_store.h"
#include "p2p/discovery/kad/routing_table.h"
#include "p2p/host/host.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {

inline constexpr const char* kKadProtocol = "/ipfs/kad/1.0.0";

struct DhtSettings {
  size_t bucket_size = 20;
  int alpha = 10;      // concurrent requests per query
  int resiliency = 3;  // closest peers that must answer before a lookup ends
  std::chrono::steady_clock::duration refresh_interval = std::chrono::minutes(10);
  std::chrono::steady_clock::duration provider_ttl = std::chrono::hours(24);
  // Our own provider records are re-announced this often while kept.
  std::chrono::steady_clock::duration reprovide_interval = std::chrono::hours(12);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  size_t max_provider_keys = 10000;
  size_t max_providers_per_key = 200;
  // Peers we serve in one answer.
  size_t max_answer_peers = 20;
  // Inbound requests handled on one stream before it is closed.
  int max_requests_per_stream = 64;
};

enum class Reachability { kUnknown, kPublic, kPrivate };

class KadDHT {
 public:
  // Registers the protocol handler (server mode) and the identify listener.
  static Result<std::unique_ptr<KadDHT>> New(Host& host, DhtSettings settings = {});
  ~KadDHT();
  KadDHT(const KadDHT&) = delete;
  KadDHT& operator=(const KadDHT&) = delete;

  // Starts the refresh task: one routing-table refresh now, then every
  // refresh_interval until Close().
  Status Bootstrap();
  // Stops the tasks and takes the handler off the host; idempotent. Queries
  // in flight end with an error soon after.
  void Close();

  // Automatic server mode: kPrivate turns the DHT into a client (the
  // protocol handler is removed), anything else serves.
  void SetReachability(Reachability r);
  bool ServerMode() const { return server_.load(); }

  Host& host() { return host_; }
  const kad::RoutingTable& RoutingTable() const { return rt_; }
  std::vector<PeerID> RoutingTablePeers() const { return rt_.ListPeers(); }
  // A peer known to serve the DHT, from outside identify (a bootstrap list,
  // a test's fixture): its addresses go to the peer store and it joins the
  // routing table when its bucket has room. False when it stayed out.
  bool AddPeer(const PeerID& p, const std::vector<Multiaddr>& addrs);

  // Serves the requests a peer sends on a stream it opened to us: up to
  // max_requests_per_stream length-prefixed messages, each answered from the
  // routing table, the provider store and the peer store, each read bounded
  // by a deadline. This is what the protocol handler runs in server mode;
  // it is public so that a stream from elsewhere (a fuzzer's, a test's) is
  // served by the same code. On the stream's strand.
  Task<void> ServeStream(std::shared_ptr<Stream> s);

  // An iterative FIND_NODE lookup; returns up to k closest peers that
  // answered, nearest first. Bounded by timeout.
  Task<std::vector<PeerID>> GetClosestPeers(Bytes key, std::chrono::steady_clock::duration timeout);
  // Announces us as a provider of key (a multihash) to the k closest peers
  // and keeps the record locally. Fails when no peer took it.
  Task<Status> Provide(Bytes key, std::chrono::steady_clock::duration timeout);
  // Streams up to count providers (local ones first) to on_found as they are
  // found, each with addresses when any can be found: a provider that came
  // without them is looked up with FIND_NODE first. The next is handed over
  // once on_found has finished (the query goes on meanwhile). Ends with the
  // query.
  Task<void> FindProviders(Bytes key, size_t count, std::chrono::steady_clock::duration timeout,
                           std::function<Task<void>(PeerInfo)> on_found);
  // Addresses of one peer: the peer store, else a FIND_NODE lookup.
  Task<std::optional<PeerInfo>> FindPeer(PeerID p, std::chrono::steady_clock::duration timeout);
  // One request to one peer (PING, FIND_NODE, ...); the answer or an error.
  Task<Result<kad::Message>> SendRequest(PeerID p, kad::Message req);

  // Blocking forms for threads outside the host's io_context (BlockOn).
  std::vector<PeerID> GetClosestPeersBlocking(const Bytes& key, std::chrono::steady_clock::duration timeout);
  Status ProvideBlocking(const Bytes& key, std::chrono::steady_clock::duration timeout);
  void FindProvidersBlocking(const Bytes& key, size_t count, std::chrono::steady_clock::duration timeout,
                             std::function<void(const PeerInfo&)> on_found);

  size_t ProviderKeyCount() const { return providers_.KeyCount(); }

  // How the latest provider lookup of a key went, for operators watching
  // discovery: kept for the last few keys looked up.
  struct ProviderLookupStats {
    std::chrono::steady_clock::time_point ended;
    std::chrono::steady_clock::duration took{};
    size_t contacted = 0;  // peers asked (answered or not)
    size_t answered = 0;
    size_t providers = 0;  // found, local ones included
  };
  std::optional<ProviderLookupStats> LastProviderLookup(const Bytes& key) const;

  // Counts the coroutines still running that use this object; the
  // destructor waits for them to end.
  struct Activity;

 private:
  KadDHT(Host& host, DhtSettings s);
  Result<kad::Message> handleRequest(const PeerID& from, const Multiaddr& from_addr, const kad::Message& req);
  std::vector<kad::Peer> closestPeerRecords(const Bytes& key, const PeerID& exclude) const;
  kad::Peer peerRecord(const PeerID& p) const;
  void learnPeers(const std::vector<kad::Peer>& peers);
  void onIdentified(const PeerID& p);
  struct Lookup;
  Task<std::shared_ptr<Lookup>> runLookup(Bytes key, kad::MessageType type,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::function<bool(const PeerID&, const kad::Message&)> on_answer);
  Task<void> refreshLoop();
  void recordProviderLookup(const Bytes& key, const ProviderLookupStats& st);
  Task<void> refreshOnce();

  Host& host_;
  DhtSettings settings_;
  Strand strand_;
  kad::RoutingTable rt_;
  kad::ProviderStore providers_;
  mutable Mutex lookupStatsMu_;
  std::map<Bytes, ProviderLookupStats> lookupStats_ GUARDED_BY(lookupStatsMu_);  // bounded (dht.cpp)
  std::atomic<bool> server_{false};
  std::atomic<bool> closed_{false};
  std::shared_ptr<std::atomic<bool>> alive_;  // read by host callbacks that may outlive us
  Mutex mu_;
  std::map<Bytes, std::chrono::steady_clock::time_point> provided_ GUARDED_BY(mu_);  // our own keys, last announced
  std::shared_ptr<asio::steady_timer> refresh_timer_;
  std::shared_ptr<Activity> activity_;
  std::set<Lookup*> lookups_;  // running lookups, on strand_ only
};

}  // namespace tallyrig::p2p
