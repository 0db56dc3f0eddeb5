// The gossip node's network on the real peer-to-peer stack: a libp2p Host
// listening on TCP with a GossipSub router on it, behind the Network/PubSub
// seam of pubsub.h. Each subscription holds what it receives in a bounded
// queue; when a reader falls behind, what does not fit is dropped (and
// counted), so a flood never grows memory and never stalls the router.
#pragma once

#include <memory>
#include <string>

#include "gossip/pubsub.h"
#include "p2p/gossipsub/router.h"
#include "p2p/host/host.h"

namespace tallyrig::gossip {

struct Libp2pNetworkSettings {
  int64_t port = 4020;
  // Invalid (default): the host makes a random identity for this run.
  p2p::PrivateKey identity;
  std::string listenIP = "0.0.0.0";
  p2p::AddrsFactory addrsFactory;
  p2p::GossipSubParams gossipsub;
  size_t queueCapacity = 4096;
  // The shared network loop the host runs on (see p2p::HostSettings::runtime);
  // none: the host runs its own.
  IoRuntime* runtime = nullptr;
};

struct JoinedTopics;

class Libp2pNetwork : public Network {
 public:
  explicit Libp2pNetwork(Libp2pNetworkSettings s);
  ~Libp2pNetwork() override;

  Status Start() override;
  void Stop() override;
  std::string PeerID() const override;
  int PeerCount() const override;
  std::vector<std::string> ConnectedPeers() const override;
  std::vector<std::string> ListenAddrs() const override;
  Result<std::shared_ptr<PubSub>> NewPubSub() override;

  // The started host (null before Start), for dialling and discovery.
  p2p::Host* Libp2pHost() const override { return host_.get(); }
  // Peers the router knows in the topic (-1 before the router exists).
  int TopicPeerCount(const std::string& topic) const override;
  std::optional<MeshView> Mesh(const std::string& topic) const override;
  bool Validates() const override { return true; }
  std::shared_ptr<p2p::GossipSub> Router() const { return router_; }
  // Received messages dropped because a subscription's queue was full.
  uint64_t Dropped() const;

 private:
  Libp2pNetworkSettings settings_;
  std::unique_ptr<p2p::Host> host_;
  std::shared_ptr<p2p::GossipSub> router_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<JoinedTopics> joined_;  // topics joined through NewPubSub's PubSubs
};

}  // namespace tallyrig::gossip
