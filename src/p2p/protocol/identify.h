// The identify protocols (/ipfs/id/1.0.0 and /ipfs/id/push/1.0.0) as a
// service of the host. It answers a peer's identify request with our
// message (protocol and agent versions, key, listen addresses, the address
// we see the peer at, our protocols); asks the peer of every new connection
// for its message (on the host's connection events) and records what a
// peer tells about itself, when the key it names is its own, in the peer
// store; keeps the few addresses peers saw us at; and pushes our message to
// connected peers when our protocols or addresses change. Messages are
// bounded in size and in what they list.
//
// Safe from any thread; the handlers run on their streams' strands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/conn.h"
#include "p2p/host/connection.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {

class Host;
class PeerStore;
class Stream;

inline constexpr const char* kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr const char* kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";

// What identify learnt from a peer.
struct IdentifyMessage {
  std::string protocol_version;
  std::string agent_version;
  Bytes public_key;  // key protobuf
  std::vector<Bytes> listen_addrs;
  Bytes observed_addr;
  std::vector<std::string> protocols;
  Bytes signed_peer_record;
  Bytes Encode() const;
  static Result<IdentifyMessage> Decode(std::span<const uint8_t> b);
};

struct IdentifySettings {
  std::string agent_version;
  std::string protocol_version;
  // Our identify request on a new connection: negotiation and the answer.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

class IdentifyService : public ConnectionObserver {
 public:
  // Registers both handlers on host and watches its connections; host and
  // peers must outlive the host's loop.
  IdentifyService(Host& host, PeerStore& peers, IdentifySettings settings);

  // The handlers of the two protocols, public so that a stream from
  // elsewhere (a fuzzer's, a test's) is served by the same code.
  Task<void> HandleRequest(std::shared_ptr<Stream> s);
  Task<void> HandlePush(std::shared_ptr<Stream> s);

  // Sends our message to every connected peer that takes pushes.
  void Push();
  // Our addresses as connected peers reported them, most recent first,
  // each at most once (a few).
  std::vector<Multiaddr> ObservedAddrs() const;

  // Called after identify with a peer finished (its protocols are known),
  // and again after each push from it: the handler first, then the
  // listeners in the order they were added. Not removable.
  void SetIdentifiedHandler(std::function<void(const PeerID&)> fn);
  void AddIdentifiedListener(std::function<void(const PeerID&)> fn);

  void Connected(const std::shared_ptr<Connection>& c) override;

 private:
  Task<void> identify(std::shared_ptr<Connection> c);
  Task<void> pushTo(PeerID p);
  IdentifyMessage ours(const Multiaddr& observed) const;
  void record(const PeerID& p, const IdentifyMessage& m);
  void recordObserved(const Bytes& observed);
  void notifyIdentified(const PeerID& p);

  Host& host_;
  PeerStore& peers_;
  IdentifySettings settings_;
  mutable Mutex mu_;
  std::vector<Multiaddr> observed_ GUARDED_BY(mu_);  // most recent first
  std::function<void(const PeerID&)> on_identified_ GUARDED_BY(mu_);
  std::vector<std::function<void(const PeerID&)>> identified_listeners_ GUARDED_BY(mu_);
};

}  // namespace tallyrig::p2p
