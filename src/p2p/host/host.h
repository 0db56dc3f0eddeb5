// The libp2p host: our presence on the peer-to-peer network. It listens on
// TCP, has every connection upgraded (upgrader.h: multistream-select → TLS
// 1.3 or Noise → multistream-select → yamux), keeps a peer store
// (peer_store.h) and a connection manager, routes inbound streams by
// protocol ID to the handlers registered with SetStreamHandler, and tells
// the services that watch connections (ConnectionObserver) of each one
// opening and closing. Identify (identify.h) and ping (ping.h) are such
// services, made and owned by the host.
//
// Threads: the host runs on the io_context of the IoRuntime it is given (the
// daemon's), or on one of its own run by a small pool of threads; each
// connection lives on its own strand. Every public operation is safe from any
// thread. The coroutine operations (Connect, NewStream, Ping) may be awaited
// from any executor; the blocking ones (ConnectBlocking, through BlockOn in
// block_on.h) must not be called from the host's own threads. After Stop() every operation fails (or returns
// empty) instead of touching the network; the object stays usable until it is
// destroyed. Streams must be released before the Host is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "p2p/conn.h"
#include "p2p/crypto.h"
#include "p2p/host/conn_manager.h"
#include "p2p/host/connection.h"
#include "p2p/host/peer_store.h"
#include "p2p/multiaddr.h"
#include "p2p/muxer/yamux.h"
#include "p2p/peer_id.h"
#include "p2p/protocol/identify.h"
#include "p2p/protocol/ping.h"
#include "p2p/resource_manager.h"
#include "util/io_runtime.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {

class Upgrader;

// A negotiated stream to one peer. Reads may return bytes the peer sent
// together with its multistream answer.
class Stream : public Conn {
 public:
  Stream(std::shared_ptr<YamuxStream> s, PeerID remote, Multiaddr remote_addr);
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override { return buf_->ReadSome(buf); }
  Task<Status> Write(std::span<const uint8_t> data) override { return s_->Write(data); }
  // Abrupt close (RST).
  void Close() override { s_->Reset(); }
  void Reset() { s_->Reset(); }
  // Half-close (FIN): the peer reads to the end; we may still read.
  Task<Status> CloseWrite() { return s_->CloseWrite(); }
  // The half-close after the last message of an exchange. It fails only
  // when the stream was reset or its connection has closed: the peer is gone,
  // nothing is left to tell it, and the stream's state goes either way. So
  // its status is deliberately dropped.
  Task<void> Finish() { (void)co_await s_->CloseWrite(); }

  Task<Status> ReadExact(std::span<uint8_t> buf) { return buf_->ReadExact(buf); }
  // Reads a varint-length-prefixed message of at most max_len bytes. The
  // buffer grows with the bytes that arrive, each step reserved against the
  // stream's memory scope first; past that limit the read fails.
  Task<Result<Bytes>> ReadDelimited(size_t max_len);
  // Writes a varint-length-prefixed message.
  Task<Status> WriteDelimited(std::span<const uint8_t> msg);

  const PeerID& RemotePeer() const { return remote_; }
  const std::string& Protocol() const { return protocol_; }
  void SetProtocol(std::string p) { protocol_ = std::move(p); }
  // The peer's address on the connection that carries this stream.
  const Multiaddr& RemoteAddr() const { return remote_addr_; }
  const Strand& strand() const { return s_->strand(); }
  BufferedConn& buffered() { return *buf_; }

 private:
  std::shared_ptr<YamuxStream> s_;
  std::shared_ptr<BufferedConn> buf_;
  PeerID remote_;
  Multiaddr remote_addr_;
  std::string protocol_;
};

// Runs on the stream's connection strand. The stream is the handler's to
// close; dropping it without closing leaves it to the peer to end.
using StreamHandler = std::function<Task<void>(std::shared_ptr<Stream>)>;

using AddrsFactory = std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)>;

struct HostSettings {
  // The identity key; an invalid (default) key makes the host create a random
  // Ed25519 key for this run.
  PrivateKey identity;
  // Addresses to listen on ("/ip4/0.0.0.0/tcp/4020"); empty: dial only.
  std::vector<Multiaddr> listen;
  // Rewrites the address list that Addrs() reports (and identify announces).
  AddrsFactory addrs_factory;
  std::string agent_version = "tallyrigd";
  std::string protocol_version = "ipfs/0.1.0";
  // The shared network loop, which must outlive the host and be shut down
  // only after Stop(); none: the host runs its own of `threads` threads.
  IoRuntime* runtime = nullptr;
  int threads = 2;
  // Connection manager (conn_manager.h): above high_water connections, close
  // the least valuable ones past their grace period down to low_water, at
  // most once per silence, checked on every new connection and on a timer
  // of that period; inbound ones never more than conn_max_inbound.
  size_t conn_low_water = 160;
  size_t conn_high_water = 192;
  std::chrono::steady_clock::duration conn_grace = std::chrono::minutes(1);
  std::chrono::steady_clock::duration conn_silence = std::chrono::seconds(10);
  size_t conn_max_inbound = 192;
  // Whole dial (TCP connect and upgrade) and the inbound upgrade.
  std::chrono::steady_clock::duration dial_timeout = std::chrono::seconds(15);
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
  // Inbound stream protocol negotiation.
  std::chrono::steady_clock::duration negotiate_timeout = std::chrono::seconds(10);
  // Connections, handshakes, streams and memory (see ResourceLimits).
  ResourceLimits limits = ResourceLimits::Default();
  YamuxOptions yamux;
  // Security protocols, offered in this order when dialling and the only ones
  // accepted from dialling peers ("/tls/1.0.0", "/noise").
  std::vector<std::string> security = {"/tls/1.0.0", "/noise"};
};

class Host {
 public:
  // Creates the host and starts listening. Errors name the failing step
  // ("listen /ip4/0.0.0.0/tcp/4020: Address already in use").
  static Result<std::unique_ptr<Host>> New(HostSettings settings);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerID& ID() const { return id_; }
  const PrivateKey& IdentityKey() const { return key_; }
  // Listen addresses with unspecified IPs expanded to this machine's
  // interface addresses, after the address factory.
  std::vector<Multiaddr> Addrs() const;
  // The addresses actually bound (the real port when 0 was asked for).
  std::vector<Multiaddr> ListenAddrs() const;

  size_t PeerCount() const;
  std::vector<PeerID> ConnectedPeers() const;
  bool IsConnected(const PeerID& p) const;

  // Connects to the peer at one of addrs, unless already connected. Fails
  // with "dial to self attempted" (kSelfDial) for our own ID, and with kind
  // kSelfDial when an address turned out to reach this node.
  Task<Status> Connect(PeerID peer, std::vector<Multiaddr> addrs);
  // Blocking form for a multiaddr ending in /p2p/<id> (or with an empty peer
  // ID, which then fails). Not from the host's threads.
  Status ConnectBlocking(const Multiaddr& addr);
  // Dials addr afresh even when already connected to peer, completes the
  // handshake (the peer ID checked) and closes that connection at once: a
  // test of whether the peer is reachable there. Bounded by timeout as a
  // whole.
  Task<Status> DialProbe(PeerID peer, Multiaddr addr, std::chrono::steady_clock::duration timeout);

  void SetStreamHandler(const std::string& protocol, StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);
  std::vector<std::string> Protocols() const;

  // Opens a stream to a connected peer (dialling its known addresses when
  // not connected) and negotiates the first protocol of the list it accepts.
  Task<Result<std::shared_ptr<Stream>>> NewStream(PeerID peer, std::vector<std::string> protocols);

  // One ping round trip (PingService::Ping).
  Task<Result<std::chrono::nanoseconds>> Ping(PeerID peer);

  // Sends our identify message to every connected peer (after our protocols
  // or addresses changed), so that they update what they know of us.
  void PushIdentify();
  // Our addresses as connected peers reported them in identify, most recent
  // first, each at most once (a few).
  std::vector<Multiaddr> ObservedAddrs() const;
  IdentifyService& Identify() { return *identify_; }

  std::optional<PeerInfo> PeerStoreGet(const PeerID& p) const;
  void PeerStoreAddAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs);

  // Called (on a connection strand) when the first connection to a peer
  // opens (true) and when the last one closes (false).
  void SetConnectednessHandler(std::function<void(const PeerID&, bool)> fn);
  // Called after identify with a peer finished (its protocols are known), and
  // again after each identify push from it.
  void SetIdentifiedHandler(std::function<void(const PeerID&)> fn);
  // Further callbacks at the same moment, for protocols that keep their own
  // view of peers (the DHT); they run after the handler above. Not removable.
  void AddIdentifiedListener(std::function<void(const PeerID&)> fn);
  // Further connectedness callbacks (after the handler above), for protocols
  // that keep per-peer state (GossipSub). Not removable.
  void AddConnectednessListener(std::function<void(const PeerID&, bool)> fn);
  // Watches every connection open and close (connection.h). Not owned: o
  // must outlive the host's loop. Not removable.
  void AddConnectionObserver(ConnectionObserver* o);
  // True when one of our connections to p was dialled by us.
  bool IsOutbound(const PeerID& p) const;
  // Closes every connection to p (a peer that broke a protocol).
  void ClosePeer(const PeerID& p);
  // Where protocols mark the peers worth keeping (Protect, protected sources).
  ConnManager& ConnMgr() { return cm_; }

  // Closes the listeners and every connection; idempotent.
  void Stop();
  bool Stopped() const { return stopped_.load(); }
  // Fires when Stop() begins: after it, coroutines still suspended on the
  // host may never run again, so whoever waits for one stops waiting.
  std::stop_token StopToken() const { return stopping_.get_token(); }
  // Fires once Stop() has stopped the loop: from then on nothing suspended on
  // the host runs again, so an object its coroutines use may go. On a shared
  // loop it fires at the end of Stop() too, but what is left of the host's
  // there may still run (against the stopped host) until the loop's owner
  // ends the loop: such objects stay until then.
  std::stop_token LoopEnded() const { return loopEnded_.get_token(); }

  asio::io_context& io() { return ioc_; }
  ResourceManager& resources() { return *rm_; }
  // Inbound connections now in their handshake.
  size_t PendingInbound() const;

 private:
  explicit Host(HostSettings s);
  Status listen();
  Task<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acc);
  Task<void> handleInbound(std::shared_ptr<class TcpConn> tcp, std::shared_ptr<ConnScope> scope);
  void admitPendingLocked(const std::shared_ptr<class TcpConn>& tcp, const std::string& ip) REQUIRES(mu_);
  Task<Result<std::shared_ptr<Connection>>> dialOne(PeerID peer, Multiaddr addr, bool keep = true,
                                                    std::chrono::steady_clock::duration timeout = {});
  Task<Result<std::shared_ptr<Connection>>> upgrade(std::shared_ptr<class TcpConn> tcp, Strand strand, bool outbound,
                                                    std::optional<PeerID> expected, std::shared_ptr<ConnScope> scope);
  void addConnection(const std::shared_ptr<Connection>& c);
  // Wakes Stop once no connection or handshake is left.
  void noteDrainedLocked() REQUIRES(mu_);
  void removeConnection(const std::shared_ptr<Connection>& c);
  void closeConnections(const std::vector<ConnManager::Key>& keys);
  Task<void> trimLoop();
  std::shared_ptr<Connection> connectionTo(const PeerID& p) const;
  Task<void> handleStream(std::shared_ptr<Connection> c, std::shared_ptr<YamuxStream> s);

  HostSettings settings_;
  std::shared_ptr<ResourceManager> rm_;
  // An io_context whose services can be shut down ahead of its destruction
  // (see ~Host).
  struct Context : asio::io_context {
    using asio::io_context::shutdown;
  };
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  // Without a runtime the host runs loops of its own, one context per thread
  // (settings_.threads); none when settings_.runtime is given.
  std::vector<std::unique_ptr<Context>> ownContexts_;
  static std::vector<std::unique_ptr<Context>> OwnContexts(const HostSettings& s);
  // The host's own work (accepting, timers, protocols' loops): the runtime's
  // first context, or the first of ownContexts_.
  asio::io_context& ioc_;
  std::atomic<size_t> next_context_{0};
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
  // A strand for a new connection, taking the threads in turn.
  Strand connStrand();
  PrivateKey key_;
  PeerID id_;
  std::unique_ptr<Upgrader> upgrader_;

  // Guards the members below it; cm_ has its own lock.
  mutable Mutex mu_;
  std::atomic<bool> stopped_{false};
  std::stop_source stopping_;
  std::stop_source loopEnded_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_ GUARDED_BY(mu_);
  std::vector<Multiaddr> bound_ GUARDED_BY(mu_);
  std::unordered_map<PeerID, std::vector<std::shared_ptr<Connection>>> conns_ GUARDED_BY(mu_);
  size_t num_conns_ GUARDED_BY(mu_) = 0;
  std::set<std::shared_ptr<class TcpConn>> pending_ GUARDED_BY(mu_);  // dials and inbound handshakes in progress
  // Stop waits on it for the connections to end or the loop to run out;
  // notified as either happens.
  std::condition_variable_any drained_;
  // Threads still inside ioc_.run(); one while a shared loop runs.
  int loopThreads_ GUARDED_BY(mu_) = 0;
  // Inbound handshakes in progress, oldest first, with the source address.
  std::list<std::pair<std::shared_ptr<class TcpConn>, std::string>> pending_in_ GUARDED_BY(mu_);
  ConnManager cm_;
  std::map<std::string, StreamHandler> handlers_ GUARDED_BY(mu_);
  std::function<void(const PeerID&, bool)> on_connectedness_ GUARDED_BY(mu_);
  std::vector<std::function<void(const PeerID&, bool)>> connectedness_listeners_ GUARDED_BY(mu_);
  std::vector<ConnectionObserver*> observers_ GUARDED_BY(mu_);
  // Its own lock, taken before mu_ (its eviction asks who is connected): the
  // host never calls it while holding mu_.
  PeerStore peers_;
  std::unique_ptr<IdentifyService> identify_;
  std::unique_ptr<PingService> ping_;
};

}  // namespace tallyrig::p2p
