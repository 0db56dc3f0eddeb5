// Kademlia: the message codec, distances, routing table, provider records,
// and DHTs on several in-process hosts over loopback (the test binary runs in
// a private network namespace).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "p2p/discovery/kad/kad.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

using namespace std::chrono_literals;

PeerID RandomPeer() { return PeerID::FromPublicKey(PrivateKey::GenerateEd25519().value().GetPublic()); }

TEST(KadMessage, RoundTripsEveryShape) {
  kad::Peer a{RandomPeer().bytes(), {Multiaddr::Parse("/ip4/10.0.0.1/tcp/4020").value().ToBytes()}, 1};
  kad::Peer b{RandomPeer().bytes(), {}, 0};
  std::vector<kad::Message> cases(4);
  cases[0].type = kad::MessageType::kPing;
  cases[1].type = kad::MessageType::kFindNode;
  cases[1].key = a.id;
  cases[1].closer_peers = {a, b};
  cases[2].type = kad::MessageType::kGetProviders;
  cases[2].key = Sha256Multihash(AsBytes(std::string_view("x")));
  cases[2].provider_peers = {a};
  cases[2].closer_peers = {b};
  cases[2].cluster_level_raw = 3;
  cases[3].type = kad::MessageType::kPutValue;
  cases[3].key = {1, 2, 3};
  cases[3].record = kad::Record{{1, 2, 3}, {4, 5}, "2024-01-01"};
  for (const auto& m : cases) {
    auto back = kad::Message::Decode(m.Encode());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
}

TEST(KadMessage, PingEncodesAsTypeFieldOnly) {
  kad::Message m;
  m.type = kad::MessageType::kFindNode;
  EXPECT_EQ(m.Encode(), (Bytes{0x08, 0x04}));
}

TEST(KadMessage, MalformedInputIsRejected) {
  Bytes many_peers;
  for (int i = 0; i < 300; i++) many_peers.insert(many_peers.end(), {0x42, 0x02, 0x0a, 0x00});
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"truncated length", {0x12, 0x05, 0x01}},
      {"unknown type", {0x08, 0x09}},
      {"group wire type", {0x0b}},
      {"peer with truncated id", {0x42, 0x03, 0x0a, 0x05, 0x01}},
      {"too many peers", many_peers},
  };
  for (const auto& [name, b] : bad) EXPECT_FALSE(kad::Message::Decode(b).ok()) << name;
}

TEST(KadKeys, RendezvousCidAndKnownVector) {
  // The raw-codec CIDv1 of "hello world" is a widely published value.
  auto hello = CidV1Raw(Sha256Multihash(AsBytes(std::string_view("hello world"))));
  EXPECT_EQ(CidToString(hello), "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e");
  Bytes key = RoutingDiscovery::NamespaceKey("$KVX-gossip-v1");
  ASSERT_EQ(key.size(), 34u);
  EXPECT_EQ(key[0], 0x12);
  EXPECT_EQ(key[1], 0x20);
  EXPECT_EQ(Bytes(key.begin() + 2, key.end()), Sha256(AsBytes(std::string_view("$KVX-gossip-v1"))));
}

TEST(KadRoutingTable, BucketsAreBoundedAndNearestIsByXorDistance) {
  PeerID self = RandomPeer();
  kad::RoutingTable rt(self, 20);
  std::vector<PeerID> all;
  for (int i = 0; i < 200; i++) all.push_back(RandomPeer());
  size_t added = 0;
  for (const auto& p : all) added += rt.Add(p);
  EXPECT_FALSE(rt.Add(self));
  EXPECT_EQ(rt.Size(), added);
  // Half of random peers share no prefix bit with us: bucket 0 fills at 20.
  auto self_key = kad::KeyFor(self.bytes());
  size_t in_bucket0 = 0;
  for (const auto& p : rt.ListPeers()) in_bucket0 += kad::CommonPrefixLen(self_key, kad::KeyFor(p.bytes())) == 0;
  EXPECT_EQ(in_bucket0, 20u);
  EXPECT_LT(added, all.size());

  kad::Key target = kad::KeyFor(all[7].bytes());
  auto listed = rt.ListPeers();
  std::sort(listed.begin(), listed.end(), [&](const PeerID& a, const PeerID& b) {
    return kad::Closer(target, kad::KeyFor(a.bytes()), kad::KeyFor(b.bytes()));
  });
  listed.resize(10);
  EXPECT_EQ(rt.NearestPeers(target, 10), listed);

  rt.Remove(listed[0]);
  EXPECT_FALSE(rt.Contains(listed[0]));
  EXPECT_EQ(rt.Size(), added - 1);
}

TEST(KadProviderStore, ExpiresAndStaysBounded) {
  kad::ProviderStore ps(10s, 2, 3);
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  Bytes k1{1}, k2{2}, k3{3};
  std::vector<PeerID> peers;
  for (int i = 0; i < 5; i++) peers.push_back(RandomPeer());
  for (int i = 0; i < 5; i++) ps.Add(k1, peers[i], t0 + std::chrono::seconds(i));
  // At most 3 per key: the ones expiring first gave way.
  auto got = ps.Get(k1, t0 + 5s);
  EXPECT_EQ(got.size(), 3u);
  for (int i = 0; i < 2; i++) EXPECT_EQ(std::count(got.begin(), got.end(), peers[i]), 0);
  ps.Add(k2, peers[0], t0);
  ps.Add(k3, peers[0], t0);  // a third key does not fit
  EXPECT_EQ(ps.KeyCount(), 2u);
  EXPECT_TRUE(ps.Get(k3, t0).empty());
  // After expiry nothing is served, and room is made for new keys.
  EXPECT_TRUE(ps.Get(k2, t0 + 11s).empty());
  ps.Add(k3, peers[1], t0 + 20s);
  EXPECT_EQ(ps.Get(k3, t0 + 21s).size(), 1u);
  ps.Sweep(t0 + 1h);
  EXPECT_EQ(ps.KeyCount(), 0u);
}

// Several hosts with DHTs on loopback.
class KadNet : public ::testing::Test {
 protected:
  struct NodeUnderTest {
    std::unique_ptr<Host> host;
    std::unique_ptr<KadDHT> dht;
  };
  void SetUp() override {
    for (int i = 0; i < 5; i++) {
      HostSettings hs;
      hs.listen.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value());
      auto h = Host::New(std::move(hs));
      ASSERT_TRUE(h.ok()) << h.error().message();
      NodeUnderTest n;
      n.host = std::move(*h);
      auto d = KadDHT::New(*n.host);
      ASSERT_TRUE(d.ok());
      n.dht = std::move(*d);
      nodes.push_back(std::move(n));
    }
  }
  void TearDown() override {
    for (auto& n : nodes) n.dht->Close();
    for (auto& n : nodes) n.host->Stop();
    nodes.clear();
  }
  Status Connect(int from, int to) {
    auto& t = *nodes[static_cast<size_t>(to)].host;
    return nodes[static_cast<size_t>(from)].host->ConnectBlocking(
        t.ListenAddrs()[0].Encapsulate(Multiaddr::Parse("/p2p/" + t.ID().ToString()).value()));
  }
  static bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
  std::vector<NodeUnderTest> nodes;
};

TEST_F(KadNet, ProvidersAreFoundThroughAThirdPeerAndLookupsFillTables) {
  // A star around node 0: the others only know node 0 at first.
  for (int i = 1; i < 5; i++) ASSERT_TRUE(Connect(i, 0).ok());
  ASSERT_TRUE(WaitFor([&] { return nodes[0].dht->RoutingTable().Size() == 4; }));
  for (int i = 1; i < 5; i++) ASSERT_TRUE(WaitFor([&] { return nodes[size_t(i)].dht->RoutingTable().Size() >= 1; }));

  // A lookup of our own ID through node 0 learns the others. It may end once
  // the three closest have answered, so the fourth can still be in flight.
  auto closest = nodes[1].dht->GetClosestPeersBlocking(nodes[1].host->ID().bytes(), 10s);
  EXPECT_GE(closest.size(), 3u);
  EXPECT_GE(nodes[1].dht->RoutingTable().Size(), 3u);

  Bytes key = RoutingDiscovery::NamespaceKey("$KVX-gossip-v1");
  ASSERT_TRUE(nodes[4].dht->ProvideBlocking(key, 10s).ok());
  std::vector<PeerInfo> found;
  nodes[2].dht->FindProvidersBlocking(key, 10, 10s, [&](const PeerInfo& p) { found.push_back(p); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, nodes[4].host->ID());
  // The lookup's record: whom it asked, and what it found.
  auto st = nodes[2].dht->LastProviderLookup(key);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->providers, 1u);
  EXPECT_GE(st->answered, 1u);
  EXPECT_GE(st->contacted, st->answered);
  EXPECT_LE(st->contacted, 4u);
  EXPECT_GT(st->took.count(), 0);
  EXPECT_FALSE(nodes[3].dht->LastProviderLookup(key).has_value());
  ASSERT_FALSE(found[0].addrs.empty());
  // The address that came with the record reaches the provider.
  EXPECT_TRUE(
      nodes[2]
          .host
          ->ConnectBlocking(found[0].addrs[0].Encapsulate(Multiaddr::Parse("/p2p/" + found[0].id.ToString()).value()))
          .ok());

  // A key nobody provides: the query ends within its limit with nothing.
  std::vector<PeerInfo> none;
  auto t0 = std::chrono::steady_clock::now();
  nodes[3].dht->FindProvidersBlocking(RoutingDiscovery::NamespaceKey("nobody"), 10, 3s,
                                      [&](const PeerInfo& p) { none.push_back(p); });
  EXPECT_TRUE(none.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  auto nobody = nodes[3].dht->LastProviderLookup(RoutingDiscovery::NamespaceKey("nobody"));
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(nobody->providers, 0u);
}

TEST_F(KadNet, ServesPingRefusesValuesAndChecksProviderSender) {
  ASSERT_TRUE(Connect(1, 0).ok());
  ASSERT_TRUE(Connect(2, 0).ok());
  auto run = [&](int from, kad::Message m) {
    std::promise<Result<kad::Message>> done;
    auto& n = nodes[size_t(from)];
    asio::co_spawn(
        n.host->io(), [&]() -> Task<void> { done.set_value(co_await n.dht->SendRequest(nodes[0].host->ID(), m)); },
        asio::detached);
    return done.get_future().get();
  };
  kad::Message ping;
  ping.type = kad::MessageType::kPing;
  auto pong = run(1, ping);
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->type, kad::MessageType::kPing);

  kad::Message put;
  put.type = kad::MessageType::kPutValue;
  put.key = {1};
  put.record = kad::Record{{1}, {2}, ""};
  EXPECT_FALSE(run(1, put).ok());

  // Node 1 announcing node 2 as a provider is ignored.
  Bytes key = Sha256Multihash(AsBytes(std::string_view("k")));
  kad::Message add;
  add.type = kad::MessageType::kAddProvider;
  add.key = key;
  add.provider_peers.push_back(kad::Peer{nodes[2].host->ID().bytes(), {nodes[2].host->ListenAddrs()[0].ToBytes()}, 0});
  ASSERT_TRUE(run(1, add).ok());
  kad::Message get;
  get.type = kad::MessageType::kGetProviders;
  get.key = key;
  std::this_thread::sleep_for(100ms);  // ADD_PROVIDER has no answer to wait for
  auto providers = run(2, get);
  ASSERT_TRUE(providers.ok());
  EXPECT_TRUE(providers->provider_peers.empty());
  EXPECT_EQ(nodes[0].dht->ProviderKeyCount(), 0u);

  // Switching to client mode takes the protocol off the host.
  nodes[0].dht->SetReachability(Reachability::kPrivate);
  EXPECT_FALSE(nodes[0].dht->ServerMode());
  EXPECT_FALSE(run(1, ping).ok());
}

TEST_F(KadNet, ClientModeLeavesPeersTablesKeepsQueryingAndReturns) {
  // Node 0 sits between 1 and 2; 1 knows only 0.
  ASSERT_TRUE(Connect(1, 0).ok());
  ASSERT_TRUE(Connect(2, 0).ok());
  auto in_table = [&](int of, int who) {
    return nodes[size_t(of)].dht->RoutingTable().Contains(nodes[size_t(who)].host->ID());
  };
  ASSERT_TRUE(WaitFor([&] { return in_table(0, 1) && in_table(1, 0) && in_table(0, 2); }));

  // Node 1 learns it is not reachable: its peers drop it at once (identify
  // push), not at their next failed query.
  nodes[1].dht->SetReachability(Reachability::kPrivate);
  EXPECT_FALSE(nodes[1].dht->ServerMode());
  auto protos = nodes[1].host->Protocols();
  EXPECT_EQ(std::count(protos.begin(), protos.end(), std::string(kKadProtocol)), 0);
  EXPECT_TRUE(WaitFor([&] { return !in_table(0, 1); }, 5s));
  // It still queries: a lookup through 0 finds 2, which is not told of 1.
  auto found = nodes[1].dht->GetClosestPeersBlocking(nodes[2].host->ID().bytes(), 5s);
  EXPECT_NE(std::find(found.begin(), found.end(), nodes[2].host->ID()), found.end());
  EXPECT_TRUE(in_table(1, 2));
  EXPECT_FALSE(in_table(2, 1));
  EXPECT_FALSE(in_table(0, 1));

  // Reachable again: back in its peers' tables.
  nodes[1].dht->SetReachability(Reachability::kPublic);
  EXPECT_TRUE(nodes[1].dht->ServerMode());
  EXPECT_TRUE(WaitFor([&] { return in_table(0, 1); }, 5s));
}

}  // namespace
}  // namespace tallyrig::p2p
