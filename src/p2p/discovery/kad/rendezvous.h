#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "p2p/discovery/kad/dht.h"
#include "util/encoding.h"

namespace tallyrig::p2p {

// Content keys: the CIDv1 (raw codec 0x55) of the SHA2-256 multihash of a
// text, as routing discovery names a namespace. The wire key is the multihash.
Bytes Sha256Multihash(std::span<const uint8_t> data);
Bytes CidV1Raw(const Bytes& multihash);
// "b…" (multibase base32, lower case) text of a CID.
std::string CidToString(const Bytes& cid);

// Rendezvous over the DHT: Advertise provides the namespace's key, FindPeers
// looks its providers up.
class RoutingDiscovery {
 public:
  explicit RoutingDiscovery(KadDHT& dht) : dht_(dht) {}
  static Bytes NamespaceKey(const std::string& ns);
  Status Advertise(const std::string& ns, std::chrono::steady_clock::duration timeout);
  void FindPeers(const std::string& ns, size_t limit, std::chrono::steady_clock::duration timeout,
                 std::function<void(const PeerInfo&)> on_found);
  KadDHT& dht() { return dht_; }

 private:
  KadDHT& dht_;
};

}  // namespace tallyrig::p2p
