// The gossip node's check that the router runs before it delivers or relays
// a received message.
#include <gtest/gtest.h>

#include "gossip/local_pubsub.h"
#include "gossip/node.h"
#include "gossip/topics.h"
#include "test_support.h"

namespace tallyrig::gossip {
namespace {

using testing::LogCapture;

TEST(Node, CheckReceivedRejectsJunkIgnoresCopiesAndLogsOnce) {
  LogCapture logs;
  auto hub = LocalHub::Create();
  Node n("node", 4020, 50, true, hub->NewNetwork("self"));
  ASSERT_TRUE(n.Start().ok());
  const std::string topic(kTopicTokens);
  GossipMessage valid = NewMessageRaw("PING", "sender-1", R"({"k":"v"})", 60);
  GossipMessage invalid = NewMessageRaw("PING", "", R"({"k":"x"})", 60);
  GossipMessage validCopy = valid;  // same content hash under another id
  validCopy.ID = RandomID();
  struct Step {
    const char* name;
    std::string data;
    std::string from;
    bool handleFirst;  // deliver it to the reader pipeline before checking
    Verdict want;
  };
  const std::vector<Step> steps = {
      {"own publication, even junk", "{not json", "self", false, Verdict::kAccept},
      {"undecodable", "{not json", "peerX", false, Verdict::kReject},
      {"invalid", EncodeEnvelope(invalid), "peerX", false, Verdict::kReject},
      {"invalid again: a copy", EncodeEnvelope(invalid), "peerY", false, Verdict::kIgnore},
      {"valid", EncodeEnvelope(valid), "peerX", false, Verdict::kAccept},
      {"valid, not yet handled: still new", EncodeEnvelope(valid), "peerY", false, Verdict::kAccept},
      {"copy of a handled envelope", EncodeEnvelope(validCopy), "peerY", true, Verdict::kIgnore},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ReceivedMessage m{s.data, s.from};
    if (s.handleFirst) n.HandleReceived(topic, ReceivedMessage{EncodeEnvelope(valid), "peerX"});
    EXPECT_EQ(n.CheckReceived(topic, m), s.want);
  }
  EXPECT_EQ(logs.CountPrefix("[gossip] Bad message on $KVX/tokens/v1: "), 1u);
  EXPECT_EQ(logs.Count("[gossip] Invalid message on $KVX/tokens/v1 from peerX: missing sender_id"), 1u);
  EXPECT_EQ(logs.CountPrefix("[gossip] Invalid message"), 1u);

  // Each message from a peer is received once, whichever step it ends in:
  // the two checked-and-dropped junk ones are rejected, the dropped copies
  // only received; the two accepted checks were never handled, so they do
  // not count yet; the one handled envelope is received and accepted.
  std::vector<Node::TopicCounts> counts = n.ReceiveCounts();
  ASSERT_EQ(counts.size(), 6u);
  const Node::TopicCounts* tokens = nullptr;
  for (const auto& c : counts) {
    if (c.topic == topic) {
      tokens = &c;
    } else {
      EXPECT_EQ(c.received + c.accepted + c.rejected, 0u) << c.topic;
    }
  }
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(tokens->received, 5u);
  EXPECT_EQ(tokens->accepted, 1u);
  EXPECT_EQ(tokens->rejected, 2u);
  n.HandleReceived(topic, ReceivedMessage{"{junk", "peerZ"});
  EXPECT_EQ(n.ReceiveCounts()[0].topic, std::string(AllTopics()[0]));
  for (const auto& c : n.ReceiveCounts()) {
    if (c.topic == topic) {
      EXPECT_EQ(c.rejected, 3u);
    }
  }
  n.Stop();
}

}  // namespace
}  // namespace tallyrig::gossip
