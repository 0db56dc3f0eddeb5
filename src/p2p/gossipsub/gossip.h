// Gossip in both directions, with the per-peer bookkeeping it needs.
//
// Out: at each heartbeat, the IHAVE for a topic goes to Dlazy peers outside
// its mesh (or GossipFactor of them, when that is more), each announcing at
// most MaxIHaveLength IDs. In: of the IDs a peer announces, we ask with
// IWANT only for unseen ones of topics we are in, and only after at most
// MaxIHaveMessages IHAVEs and up to MaxIHaveLength IDs from that peer per
// heartbeat, so a peer cannot make us ask for more than it could deliver.
// IDONTWANT: the IDs a peer said it has, not to be sent to it, kept for
// three heartbeats and at most MaxIDontWant per peer. Whether an announced
// message then arrives is PeerScore's business. Not thread-safe: the
// router's lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/gossipsub/params.h"
#include "p2p/gossipsub/rpc.h"
#include "p2p/gossipsub/seen.h"
#include "p2p/peer_id.h"

namespace tallyrig::p2p {

class GossipExchange {
 public:
  explicit GossipExchange(const GossipSubParams& params) : params_(params) {}

  // Adds the topic's IHAVE for ids to out for the first of peers (shuffled
  // by the caller, all eligible) up to the gossip target.
  void Announce(const std::string& topic, const std::vector<std::string>& ids, std::vector<PeerID> peers,
                std::map<PeerID, RpcPB>& out, std::mt19937_64& rng) const;
  // The IDs of peer's IHAVEs to ask for; joined says whether we are in a
  // topic. Empty when the peer is over its limits for this heartbeat.
  std::vector<Bytes> Wanted(const PeerID& peer, const std::vector<ControlIHavePB>& ihave,
                            const std::function<bool(const std::string&)>& joined, const SeenIDs& seen,
                            std::mt19937_64& rng);

  void DontWant(const PeerID& peer, const std::vector<std::vector<Bytes>>& ids);
  bool Unwanted(const PeerID& peer, const std::string& id) const;

  // A new heartbeat: IHAVE limits start over, old IDONTWANTs go.
  void Tick();
  void RemovePeer(const PeerID& peer) { peers_.erase(peer); }
  size_t Tracked() const { return peers_.size(); }

 private:
  struct PeerState {
    int ihaves = 0;
    size_t asked = 0;
    std::unordered_map<std::string, uint64_t> dontWant;  // ID -> tick it expires at
  };
  const GossipSubParams& params_;
  std::unordered_map<PeerID, PeerState> peers_;
  uint64_t tick_ = 0;
};

}  // namespace tallyrig::p2p
