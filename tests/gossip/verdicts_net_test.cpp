// Verdicts on a real network: a node between a publisher and an observer,
// all libp2p hosts with GossipSub on loopback. Envelopes of a type this
// version does not know, and envelopes that this node's clock calls
// expired, are neither relayed nor held against the peer that sent them:
// it stays connected and in the mesh, and its valid messages go on being
// delivered and relayed. Runs in a private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "gossip/libp2p_network.h"
#include "gossip/node.h"
#include "gossip/topics.h"
#include "p2p/gossipsub/router.h"

namespace tallyrig::gossip {
namespace {

using Steady = std::chrono::steady_clock;

struct RawPeer {
  std::unique_ptr<p2p::Host> host;
  std::shared_ptr<p2p::GossipSub> router;
  std::atomic<int> unknown{0}, expired{0}, valid{0};
};

std::unique_ptr<RawPeer> Dial(const p2p::Multiaddr& node) {
  auto p = std::make_unique<RawPeer>();
  p2p::HostSettings hs;
  hs.listen = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto host = p2p::Host::New(std::move(hs));
  EXPECT_TRUE(host.ok());
  if (!host.ok()) return nullptr;
  p->host = std::move(*host);
  p->router = p2p::GossipSub::New(*p->host);
  RawPeer* raw = p.get();
  for (std::string_view t : AllTopics())
    p->router->Subscribe(std::string(t), [raw](const p2p::PubSubMessage& m) {
      std::string data(m.data.begin(), m.data.end());
      if (data.find("FUTURE_TYPE") != std::string::npos) raw->unknown++;
      if (data.find("expired-token") != std::string::npos) raw->expired++;
      if (data.find("valid-token") != std::string::npos) raw->valid++;
    });
  EXPECT_TRUE(p->host->ConnectBlocking(node).ok());
  return p;
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit) {
  auto deadline = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Token(const std::string& id, int64_t ageMs = 0) {
  AnnounceTokenPayload t;
  t.TokenID = id;
  t.PricingModel = "fixed";
  GossipMessage m = NewMessage(msgtype::kAnnounceToken, "publisher-node", t, 300);
  m.Timestamp -= ageMs;
  return EncodeEnvelope(m);
}

TEST(Verdicts, UnknownTypesAndExpiredMessagesAreDroppedWithoutPenalty) {
  Libp2pNetworkSettings ns;
  ns.port = 0;
  ns.listenIP = "127.0.0.1";
  auto owned = std::make_unique<Libp2pNetwork>(ns);
  Libp2pNetwork* net = owned.get();
  Node node("node-under-test", 0, 50, false, std::move(owned));
  std::atomic<int> handled{0};
  node.SetHandler([&](const GossipMessage&) { handled++; });
  ASSERT_TRUE(node.Start().ok());
  ASSERT_FALSE(net->ListenAddrs().empty());
  auto addr = p2p::Multiaddr::Parse(net->ListenAddrs()[0] + "/p2p/" + net->PeerID());
  ASSERT_TRUE(addr.ok());

  auto publisher = Dial(*addr);
  auto observer = Dial(*addr);
  ASSERT_TRUE(publisher && observer);
  const std::string tokens(kTopicTokens);
  const p2p::PeerID pubID = publisher->host->ID();
  auto inMesh = [&] {
    auto mesh = net->Router()->MeshPeers(tokens);
    return std::find(mesh.begin(), mesh.end(), pubID) != mesh.end() && !publisher->router->MeshPeers(tokens).empty() &&
           !observer->router->MeshPeers(tokens).empty();
  };
  ASSERT_TRUE(WaitUntil(inMesh, std::chrono::seconds(15)));

  for (int i = 0; i < 50; i++) {
    GossipMessage m = NewMessageRaw("FUTURE_TYPE", "publisher-node", "{\"n\":" + std::to_string(i) + "}", 300);
    ASSERT_TRUE(publisher->router->Publish(tokens, ToBytes(EncodeEnvelope(m))).ok());
  }
  // Ten minutes old: what a node whose clock runs ten minutes ahead sees.
  for (int i = 0; i < 20; i++)
    ASSERT_TRUE(publisher->router->Publish(tokens, ToBytes(Token("expired-token-" + std::to_string(i), 600'000))).ok());
  ASSERT_TRUE(publisher->router->Publish(tokens, ToBytes(Token("valid-token-1"))).ok());

  ASSERT_TRUE(WaitUntil([&] { return observer->valid.load() == 1; }, std::chrono::seconds(10)));
  // A GossipSub heartbeat or two for any late relay or penalty to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(observer->unknown.load(), 0);
  EXPECT_EQ(observer->expired.load(), 0);
  EXPECT_EQ(handled.load(), 1);
  EXPECT_GE(net->Router()->Score(pubID), 0.0);
  EXPECT_TRUE(inMesh());
  auto peers = node.ConnectedPeers();
  EXPECT_NE(std::find(peers.begin(), peers.end(), pubID.ToString()), peers.end());
  uint64_t ignored = 0, rejected = 0;
  for (const auto& c : node.ReceiveCounts()) ignored += c.ignored, rejected += c.rejected;
  EXPECT_EQ(ignored, 70u);
  EXPECT_EQ(rejected, 0u);

  // Still heard: a later valid message is delivered and relayed.
  ASSERT_TRUE(publisher->router->Publish(tokens, ToBytes(Token("valid-token-2"))).ok());
  EXPECT_TRUE(WaitUntil([&] { return observer->valid.load() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(handled.load(), 2);

  publisher->router->Stop();
  observer->router->Stop();
  node.Stop();
}

}  // namespace
}  // namespace tallyrig::gossip
