#include "p2p/host/peer_store.h"

#include <gtest/gtest.h>

#include <set>

#include "p2p/crypto.h"

namespace tallyrig::p2p {
namespace {

PeerID TestPeer(size_t i) {
  Bytes seed{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
  Bytes mh{0x12, 0x20};
  Bytes d = Sha256(seed);
  mh.insert(mh.end(), d.begin(), d.end());
  return *PeerID::FromBytes(mh);
}

Multiaddr Addr(size_t i) { return Multiaddr::FromTcp("10.0.0.1", false, static_cast<uint16_t>(1000 + i)); }

// A full store makes room by forgetting a peer without a connection, never
// one we are connected to; with every peer connected, a newcomer is not
// kept. Addresses are kept without their /p2p part, once, up to the bound.
TEST(PeerStore, FullStoreForgetsOnlyUnconnectedPeersAndBoundsAddresses) {
  std::set<PeerID> connected;
  PeerStore store([&](const PeerID& p) { return connected.count(p) > 0; });
  for (size_t i = 0; i < PeerStore::kMaxPeers; i++) {
    store.AddAddrs(TestPeer(i), {Addr(0)});
    if (i != 7) connected.insert(TestPeer(i));
  }
  const PeerID newcomer = TestPeer(PeerStore::kMaxPeers);
  store.AddAddrs(newcomer, {Addr(1)});
  EXPECT_FALSE(store.Get(TestPeer(7)));
  ASSERT_TRUE(store.Get(newcomer));
  for (size_t i : {size_t{0}, size_t{6}, size_t{8}, PeerStore::kMaxPeers - 1}) EXPECT_TRUE(store.Get(TestPeer(i))) << i;

  connected.insert(newcomer);
  store.AddAddrs(TestPeer(PeerStore::kMaxPeers + 1), {Addr(1)});
  EXPECT_FALSE(store.Get(TestPeer(PeerStore::kMaxPeers + 1)));

  std::vector<Multiaddr> many;
  for (size_t i = 0; i < PeerStore::kMaxAddrsPerPeer + 10; i++) many.push_back(Addr(i));
  many.push_back(*Multiaddr::Parse("/ip4/10.0.0.1/tcp/1001/p2p/" + newcomer.ToString()));  // known without /p2p
  store.AddAddrs(newcomer, many);
  auto info = store.Get(newcomer);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->addrs.size(), PeerStore::kMaxAddrsPerPeer);
  EXPECT_EQ(info->addrs[0], Addr(1));
  EXPECT_EQ(info->addrs[1], Addr(0));

  store.SetIdentity(newcomer, {"/ipfs/kad/1.0.0"}, "agent", "ipfs/0.1.0");
  store.SetIdentity(TestPeer(7), {"/x"}, "a", "b");  // forgotten: not added back
  EXPECT_EQ(store.Get(newcomer)->protocols, std::vector<std::string>{"/ipfs/kad/1.0.0"});
  EXPECT_FALSE(store.Get(TestPeer(7)));
}

}  // namespace
}  // namespace tallyrig::p2p
