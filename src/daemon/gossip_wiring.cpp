// Start step 7 and Stop step 5: the gossip node over the libp2p host with
// its message handler; and the gossip side of the mining wiring (steps 9.4
// and 9.7): the block announcer, the peer-block observer and the work
// submitter.
#include <algorithm>

#include "daemon/daemon.h"
#include "gossip/block_exchange.h"
#include "gossip/libp2p_network.h"
#include "p2p/host/host.h"
#include "p2p/host/local_ip.h"
#include "util/log.h"

namespace tallyrig::daemon {

Status Daemon::startGossip() {
  std::unique_ptr<gossip::Network> net = std::move(gossipNetworkOverride);
  if (!net) {
    gossip::Libp2pNetworkSettings ns;
    ns.port = cfg.Gossip.Port;
    ns.addrsFactory = p2p::LanAddrsFactoryForPort(cfg.Gossip.Port);
    if (networkIdentity) ns.identity = *networkIdentity;
    ns.runtime = runtime_.get();
    net = std::make_unique<gossip::Libp2pNetwork>(std::move(ns));
  }
  gossipNode = std::make_unique<gossip::Node>(nodeID, cfg.Gossip.Port, cfg.Gossip.MaxPeers, cfg.Gossip.EnableDHT,
                                              std::move(net));
  p2p::AutoNATSettings nat;
  nat.boot_delay = cfg.Gossip.AutoNATBootDelay;
  nat.retry_interval = std::max<std::chrono::steady_clock::duration>(cfg.Gossip.AutoNATRetryInterval,
                                                                     std::chrono::milliseconds(100));
  nat.peer_cooldown = nat.retry_interval;
  nat.confidence = static_cast<int>(std::clamp<int64_t>(cfg.Gossip.AutoNATConfidence, 1, 16));
  gossipNode->SetAutoNATSettings(nat);
  gossipStore = std::make_unique<gossip::DatabaseRecordStore>(db_);
  gossipHandler = std::make_unique<gossip::Handler>(nodeID, *gossipStore);
  gossipNode->SetHandler([h = gossipHandler.get()](const gossip::GossipMessage& m) { h->HandleMessage(m); });
  TR_TRY_WRAP("gossip start", gossipNode->Start());
  return Ok();
}

void Daemon::stopGossip() {
  if (gossipNode) gossipNode->Stop();
}

std::function<void(const chain::IndexerBlock&, int64_t)> Daemon::gossipBlockAnnouncer(
    std::shared_ptr<chain::DifficultyAdjuster> adj) {
  return [this, adj = std::move(adj)](const chain::IndexerBlock& block, int64_t height) {
    gossip::AnnounceBlock(gossipNode.get(), nodeID, *adj, block, height);
  };
}

void Daemon::attachPeerBlockObserver(std::shared_ptr<chain::DifficultyAdjuster> adj) {
  if (!gossipHandler) return;
  auto ownHeight = [this] { return miner ? miner->BlocksMined() : 0; };
  // The router asks before it relays: a block that is wrong or outside the
  // windows goes no further than this node.
  if (gossipNode) {
    gossipNode->SetMessageCheck([adj, ownHeight](const gossip::GossipMessage& m) {
      if (m.Type != gossip::msgtype::kBlockAnnounce) return gossip::Verdict::kAccept;
      auto p = gossip::DecodeBlockAnnouncePayload(m.Payload);
      if (!p.ok()) return gossip::Verdict::kReject;  // the node's own check has logged it
      return gossip::CheckPeerBlock(*adj, m.SenderID, *p, ownHeight(), SystemClock().Now());
    });
  }
  gossipHandler->SetBlockObserver([this, adj = std::move(adj), ownHeight](const std::string& sender,
                                                                          const gossip::BlockAnnouncePayload& p) {
    gossip::AcceptPeerBlock(*adj, db_, sender, p, SystemClock(), ownHeight());
  });
}

void Daemon::attachWorkSubmitter(gossip::WorkSubmitter submit) {
  if (gossipHandler) gossipHandler->SetWorkSubmitter(std::move(submit));
}

int Daemon::PeerCount() const { return gossipNode ? gossipNode->PeerCount() : 0; }

std::string Daemon::GossipPeerID() const { return gossipNode ? gossipNode->PeerID() : std::string(); }

}  // namespace tallyrig::daemon
