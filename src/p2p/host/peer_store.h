// What the host knows of other peers: their addresses (from our dials,
// identify and the DHT) and what identify told of them (protocols and
// versions). Bounded: at most kMaxPeers peers with kMaxAddrsPerPeer
// addresses each; when full, a peer without a connection makes room, and
// when every peer has one the newcomer is not kept. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {

struct PeerInfo {
  PeerID id;
  std::vector<Multiaddr> addrs;
  std::vector<std::string> protocols;  // from identify
  std::string agent_version;
  std::string protocol_version;
};

class PeerStore {
 public:
  static constexpr size_t kMaxPeers = 4096;
  static constexpr size_t kMaxAddrsPerPeer = 32;

  // connected says whether we hold a connection to a peer (such a peer is
  // never forgotten to make room). It is called with the store's lock held,
  // so it must not call back into the store.
  explicit PeerStore(std::function<bool(const PeerID&)> connected) : connected_(std::move(connected)) {}

  std::optional<PeerInfo> Get(const PeerID& p) const;
  // Adds the addresses not yet known (without any /p2p part), up to the
  // per-peer bound; the peer is added first when it is new.
  void AddAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs);
  // What identify told of a peer already in the store; others are ignored.
  void SetIdentity(const PeerID& p, std::vector<std::string> protocols, std::string agent_version,
                   std::string protocol_version);

 private:
  std::function<bool(const PeerID&)> connected_;
  mutable Mutex mu_;
  std::unordered_map<PeerID, PeerInfo> peers_ GUARDED_BY(mu_);
};

}  // namespace tallyrig::p2p
