// The seam between the gossip node and the peer-to-peer stack below it.
//
// The node needs very little from the network: a host that starts
// listening and knows its own peer ID and its connections, and a pub/sub
// router on that host in which it joins topics, subscribes, publishes bytes
// and receives messages together with the peer they were received from. The
// libp2p host with its GossipSub router implements this for the daemon;
// LocalHub (local_pubsub.h) connects several nodes inside one process.
//
// Contract for implementations:
// - A router delivers a node's own publications back to the node's own
//   subscriptions with ReceivedFrom equal to the host's peer ID (the node
//   drops them by that).
// - Each subscription buffers what it receives in a bounded queue, so a slow
//   reader never stalls the network and a flood never grows memory without
//   bound; what does not fit is dropped.
// - Next() blocks until a message, the subscription's cancellation or the
//   stop signal; after cancellation or stop it fails.
// - All operations are safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/stop.h"

namespace tallyrig::p2p {
class Host;
}

namespace tallyrig::gossip {

struct ReceivedMessage {
  std::string Data;
  // The immediate sender: the peer this copy came from, which is not
  // necessarily the one that published it.
  std::string ReceivedFrom;
};

// A topic validator's decision about a received message: deliver and relay
// it; drop it and hold it against the peer it came from; or drop it quietly
// (a copy of something already handled).
enum class Verdict { kAccept, kReject, kIgnore };
using ReceiveValidator = std::function<Verdict(const ReceivedMessage&)>;

class PubSubSubscription {
 public:
  virtual ~PubSubSubscription() = default;
  virtual Result<ReceivedMessage> Next(std::stop_token stop) = 0;
  virtual void Cancel() = 0;
};

class PubSubTopic {
 public:
  virtual ~PubSubTopic() = default;
  virtual Status Publish(const std::string& data, std::stop_token stop) = 0;
  virtual Result<std::unique_ptr<PubSubSubscription>> Subscribe() = 0;
  virtual Status Close() = 0;
  // Installs the check that every message received on this topic passes
  // before it is delivered or relayed. It runs once per message on the
  // network's threads, so it must not block. Routers that relay nothing
  // may ignore it.
  virtual void SetValidator(ReceiveValidator v) { (void)v; }
};

class PubSub {
 public:
  virtual ~PubSub() = default;
  virtual Result<std::shared_ptr<PubSubTopic>> Join(const std::string& topic) = 0;
};

// One topic as the router sees it: the peers we forward to (the mesh of a
// joined topic, the fanout of one we only publish to) and how many peers
// are subscribed, with the degree bounds the mesh is kept within.
struct MeshView {
  std::string topic;
  std::vector<std::string> mesh;
  std::vector<std::string> fanout;
  int subscribed = 0;
  int d = 0, d_low = 0, d_high = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // Creates the host and starts listening. Its error is reported by the node
  // as "libp2p new: <error>".
  virtual Status Start() = 0;
  // Closes the host; idempotent.
  virtual void Stop() = 0;
  // Empty before Start.
  virtual std::string PeerID() const = 0;
  virtual int PeerCount() const = 0;
  virtual std::vector<std::string> ConnectedPeers() const = 0;
  // Listen addresses as multiaddr texts, without the "/p2p/" suffix.
  virtual std::vector<std::string> ListenAddrs() const = 0;
  // The router over the started host.
  virtual Result<std::shared_ptr<PubSub>> NewPubSub() = 0;
  // The started libp2p host, when the network runs on one: peer discovery
  // (DHT, mDNS) runs beside the router on it. Null otherwise.
  virtual p2p::Host* Libp2pHost() const { return nullptr; }
  // True when the router runs each topic's validator on every received
  // message before delivering it (the node then judges there, once).
  virtual bool Validates() const { return false; }
  // Peers the router knows in a topic; -1 when it cannot tell.
  virtual int TopicPeerCount(const std::string& topic) const {
    (void)topic;
    return -1;
  }
  // Empty when the network has no mesh to show.
  virtual std::optional<MeshView> Mesh(const std::string& topic) const {
    (void)topic;
    return std::nullopt;
  }
};

}  // namespace tallyrig::gossip
