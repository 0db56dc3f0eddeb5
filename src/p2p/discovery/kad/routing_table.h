// Kademlia distance (XOR of the SHA-256 of key bytes) and the routing table:
// at most k peers per common-prefix length with our own key; a full bucket
// keeps its old peers. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/peer_id.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {
namespace kad {

using Key = std::array<uint8_t, 32>;  // SHA-256 of the key bytes
Key KeyFor(std::span<const uint8_t> key_bytes);
// Number of leading bits a and b share (256 when equal).
int CommonPrefixLen(const Key& a, const Key& b);
// True when a is closer to target than b.
bool Closer(const Key& target, const Key& a, const Key& b);

// k-buckets indexed by the common-prefix length with our own key.
class RoutingTable {
 public:
  RoutingTable(const PeerID& self, size_t bucket_size);
  // False when the peer is us or its bucket is full (it stays out).
  bool Add(const PeerID& p);
  void Remove(const PeerID& p);
  bool Contains(const PeerID& p) const;
  size_t Size() const;
  // All peers, bucket by bucket from the farthest, oldest first within one.
  std::vector<PeerID> ListPeers() const;
  // Up to count peers nearest to the key, nearest first.
  std::vector<PeerID> NearestPeers(const Key& target, size_t count) const;

 private:
  struct Entry {
    PeerID id;
    Key key;
  };
  Key self_;
  size_t bucket_size_;
  mutable Mutex mu_;
  std::vector<std::vector<Entry>> buckets_ GUARDED_BY(mu_);  // index = common prefix length (0..255)
};

}  // namespace kad
}  // namespace tallyrig::p2p
