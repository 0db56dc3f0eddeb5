// Kademlia DHT messages as a peer sends them on "/ipfs/kad/1.0.0": the
// decoder, then what serving a request does with the decoded peers (peer IDs,
// binary multiaddrs, the routing table and provider store). What decodes must
// re-encode to bytes that decode to the same message.
#include <cstdlib>

#include "p2p/discovery/kad/kad.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

const PeerID& Self() {
  static const PeerID id = [] {
    auto key = PrivateKey::GenerateEd25519();
    if (!key.ok()) std::abort();
    return PeerID::FromPublicKey(key->GetPublic());
  }();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = kad::Message::Decode(std::span<const uint8_t>(data, size));
  if (!msg.ok()) return 0;
  Bytes once = msg->Encode();
  auto again = kad::Message::Decode(once);
  if (!again.ok() || !(*again == *msg) || again->Encode() != once) std::abort();

  kad::RoutingTable table(Self(), 4);
  kad::ProviderStore providers(std::chrono::hours(1), 8, 8);
  auto now = std::chrono::steady_clock::now();
  kad::Key target = kad::KeyFor(msg->key);
  for (const auto* list : {&msg->closer_peers, &msg->provider_peers}) {
    for (const auto& p : *list) {
      for (const auto& a : p.addrs) {
        auto ma = Multiaddr::FromBytes(a);
        if (ma.ok()) (void)ma->WithoutPeerID().ToString();
      }
      auto id = PeerID::FromBytes(p.id);
      if (!id.ok()) continue;
      if (id->bytes() != p.id) std::abort();
      table.Add(*id);
      providers.Add(msg->key, *id, now);
    }
  }
  auto nearest = table.NearestPeers(target, 3);
  for (size_t i = 1; i < nearest.size(); i++) {
    if (kad::Closer(target, kad::KeyFor(nearest[i].bytes()), kad::KeyFor(nearest[i - 1].bytes()))) std::abort();
  }
  (void)providers.Get(msg->key, now);
  return 0;
}
