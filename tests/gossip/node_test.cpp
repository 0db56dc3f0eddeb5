#include "gossip/node.h"

#include <gtest/gtest.h>

#include "gossip/local_pubsub.h"
#include "gossip/seen_set.h"
#include "gossip/topics.h"
#include "test_support.h"

namespace tallyrig::gossip {
namespace {

using testing::LogCapture;

// Envelopes handed to one node's handler, in order.
class Received {
 public:
  MessageHandler Handler() {
    return [this](const GossipMessage& m) {
      std::lock_guard<std::mutex> l(mu_);
      msgs_.push_back(m);
      cv_.notify_all();
    };
  }
  // Waits (bounded) until a message whose payload is `payload` arrived.
  bool WaitForPayload(const std::string& payload) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& m : msgs_)
        if (m.Payload == payload) return true;
      return false;
    });
  }
  size_t CountPayload(const std::string& payload) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& m : msgs_) n += m.Payload == payload;
    return n;
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return msgs_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<GossipMessage> msgs_;
};

GossipMessage Ping(const std::string& sender, const std::string& payload) {
  return NewMessageRaw("PING", sender, payload, 60);
}

// A bare participant of the hub that publishes raw bytes, as a peer of
// another implementation would.
class RawPeer {
 public:
  RawPeer(LocalHub& hub, const std::string& peerID) : net_(hub.NewNetwork(peerID)) {
    EXPECT_TRUE(net_->Start().ok());
    ps_ = *net_->NewPubSub();
  }
  PubSubTopic& Topic(std::string_view name) {
    auto& t = topics_[std::string(name)];
    if (!t) t = *ps_->Join(std::string(name));
    return *t;
  }
  void Publish(std::string_view topic, const std::string& data) {
    ASSERT_TRUE(Topic(topic).Publish(data, stop_.get_token()).ok());
  }

 private:
  std::unique_ptr<Network> net_;
  std::shared_ptr<PubSub> ps_;
  std::map<std::string, std::shared_ptr<PubSubTopic>> topics_;
  std::stop_source stop_;
};

TEST(Node, StartLogsPublishesAndStops) {
  LogCapture logs;
  auto hub = LocalHub::Create();
  Node a("node-a", 4020, 50, true, hub->NewNetwork("12D3KooWA"));
  Node b("node-b", 4021, 50, true, hub->NewNetwork("12D3KooWB"));
  EXPECT_EQ(a.PeerCount(), 0);
  EXPECT_EQ(a.PeerID(), "");
  Status early = a.Publish(Ping("node-a", "{}"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "unknown topic for message type PING");

  Received ra, rb;
  a.SetHandler(ra.Handler());
  b.SetHandler(rb.Handler());
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  EXPECT_EQ(a.PeerID(), "12D3KooWA");
  EXPECT_EQ(a.PeerCount(), 1);
  EXPECT_EQ(b.ConnectedPeers(), std::vector<std::string>{"12D3KooWA"});

  auto lines = logs.Lines();
  std::vector<std::string> want = {"[gossip] libp2p peer ID: 12D3KooWA"};
  for (auto t : AllTopics()) want.push_back("[gossip] Subscribed to " + std::string(t));
  want.push_back("[gossip] GossipSub ready on port 4020");
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())), want);

  // A PING travels on the tokens topic; the publisher never handles its own.
  RawPeer watcher(*hub, "watcher");
  ASSERT_TRUE(a.Publish(Ping("node-a", R"({"n":1})")).ok());
  ASSERT_TRUE(rb.WaitForPayload(R"({"n":1})"));
  ASSERT_TRUE(b.Publish(Ping("node-b", R"({"n":2})")).ok());
  ASSERT_TRUE(ra.WaitForPayload(R"({"n":2})"));
  EXPECT_EQ(ra.CountPayload(R"({"n":1})"), 0u);
  EXPECT_EQ(rb.CountPayload(R"({"n":2})"), 0u);

  GossipMessage big = Ping("node-a", "\"" + std::string(70000, 'x') + "\"");
  Status tooBig = a.Publish(big);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().message().rfind("message too large: ", 0), 0u);

  a.Stop();
  EXPECT_EQ(logs.Count("[gossip] Stopped"), 1u);
  a.Stop();
  EXPECT_EQ(logs.Count("[gossip] Stopped"), 1u);
  EXPECT_EQ(b.PeerCount(), 1);  // the watcher
}

TEST(Node, StartFailureIsWrapped) {
  auto hub = LocalHub::Create();
  Node n("node", 4020, 50, true, hub->NewNetwork("p", Error("listen tcp4 0.0.0.0:4020: address already in use")));
  Status st = n.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "libp2p new: listen tcp4 0.0.0.0:4020: address already in use");
}

TEST(Node, ReceivePipeline) {
  LogCapture logs;
  auto hub = LocalHub::Create();
  Node b("node-b", 4020, 50, true, hub->NewNetwork("peerB"));
  Received rb;
  b.SetHandler(rb.Handler());
  ASSERT_TRUE(b.Start().ok());
  RawPeer p(*hub, "peerX");

  // Undecodable and invalid envelopes are logged once each and dropped.
  p.Publish(kTopicTokens, "{not json");
  GossipMessage noSender = Ping("", R"({"k":"blocked"})");
  p.Publish(kTopicTokens, EncodeEnvelope(noSender));
  // Recorded before validation: a valid copy with the same type, sender and
  // payload is blocked too. Here the sender differs, so it passes.
  GossipMessage m = Ping("sender-1", R"({"k":"v"})");
  p.Publish(kTopicTokens, EncodeEnvelope(m));
  // The same content again under another id and timestamp: a duplicate.
  GossipMessage copy = m;
  copy.ID = RandomID();
  copy.Timestamp -= 1000;
  p.Publish(kTopicTokens, EncodeEnvelope(copy));
  p.Publish(kTopicTokens, EncodeEnvelope(m));
  GossipMessage expired = Ping("sender-1", R"({"k":"old"})");
  expired.Timestamp -= 61000;
  p.Publish(kTopicChat, EncodeEnvelope(expired));
  // The topic a message arrives on is not checked against its type.
  p.Publish(kTopicBlocks, EncodeEnvelope(Ping("sender-2", R"({"k":"sentinel"})")));

  ASSERT_TRUE(rb.WaitForPayload(R"({"k":"sentinel"})"));
  GossipMessage last = Ping("sender-3", R"({"k":"last"})");
  p.Publish(kTopicTokens, EncodeEnvelope(last));
  p.Publish(kTopicChat, EncodeEnvelope(Ping("sender-3", R"({"k":"last-chat"})")));
  ASSERT_TRUE(rb.WaitForPayload(R"({"k":"last"})"));
  ASSERT_TRUE(rb.WaitForPayload(R"({"k":"last-chat"})"));
  EXPECT_EQ(rb.CountPayload(R"({"k":"v"})"), 1u);
  EXPECT_EQ(rb.Size(), 4u);
  EXPECT_EQ(logs.CountPrefix("[gossip] Bad message on $KVX/tokens/v1: "), 1u);
  EXPECT_EQ(logs.Count("[gossip] Invalid message on $KVX/tokens/v1 from peerX: missing sender_id"), 1u);
  EXPECT_EQ(logs.Count("[gossip] Invalid message on $KVX/chat/v1 from peerX: message expired (TTL exceeded)"), 1u);

  // A blocked hash keeps blocking the valid copy.
  GossipMessage fixed = Ping("sender-4", R"({"k":"fixme"})");
  fixed.Hops = 11;
  p.Publish(kTopicTokens, EncodeEnvelope(fixed));
  fixed.Hops = 0;
  p.Publish(kTopicTokens, EncodeEnvelope(fixed));
  p.Publish(kTopicTokens, EncodeEnvelope(Ping("sender-4", R"({"k":"after"})")));
  ASSERT_TRUE(rb.WaitForPayload(R"({"k":"after"})"));
  EXPECT_EQ(rb.CountPayload(R"({"k":"fixme"})"), 0u);
  EXPECT_EQ(logs.Count("[gossip] Invalid message on $KVX/tokens/v1 from peerX: max hops exceeded"), 1u);
  b.Stop();
}

TEST(SeenSet, BoundedButKeepsEveryCopyInsideItsTTL) {
  const int64_t t0 = 1700000000000;
  MessageDigest a{}, b{}, c{};
  a[0] = 1;
  b[0] = 2;
  c[0] = 3;
  SeenSet s(2);
  EXPECT_TRUE(s.Insert(a, t0, 600, t0));
  EXPECT_FALSE(s.Insert(a, t0, 600, t0 + 1));
  // Still blocked at the end of its TTL, gone after it.
  EXPECT_TRUE(s.Contains(a, t0 + 600000));
  EXPECT_FALSE(s.Contains(a, t0 + 600001));
  // A later copy with a later timestamp extends the entry.
  EXPECT_TRUE(s.Insert(b, t0, 300, t0));
  EXPECT_FALSE(s.Insert(b, t0 + 200000, 300, t0 + 250000));
  EXPECT_TRUE(s.Contains(b, t0 + 500000));
  // Expired or invalid envelopes still block copies for the minimum time.
  EXPECT_TRUE(s.Insert(c, t0 - 10'000'000, 0, t0));
  EXPECT_TRUE(s.Contains(c, t0 + SeenSet::kMinRetentionMillis));
  // Huge TTLs are held no longer than the maximum retention.
  SeenSet big;
  EXPECT_TRUE(big.Insert(a, INT64_MAX, INT64_MAX, t0));
  EXPECT_TRUE(big.Contains(a, t0 + SeenSet::kMaxRetentionMillis));
  EXPECT_FALSE(big.Contains(a, t0 + SeenSet::kMaxRetentionMillis + 1));
  EXPECT_TRUE(big.Insert(b, INT64_MIN, INT64_MIN, t0));
  // Over capacity the soonest-expiring entry goes first.
  SeenSet capped(2);
  EXPECT_TRUE(capped.Insert(a, t0, 1000, t0));
  EXPECT_TRUE(capped.Insert(b, t0, 100, t0));
  EXPECT_TRUE(capped.Insert(c, t0, 500, t0));
  EXPECT_EQ(capped.Size(), 2u);
  EXPECT_FALSE(capped.Contains(b, t0));
  EXPECT_TRUE(capped.Contains(a, t0));
}

}  // namespace
}  // namespace tallyrig::gossip
