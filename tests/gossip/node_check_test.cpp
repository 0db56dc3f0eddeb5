// The gossip node's check that the router runs before it delivers or relays
// a received message.
#include <gtest/gtest.h>

#include <functional>

#include "gossip/local_pubsub.h"
#include "gossip/node.h"
#include "gossip/payload_check.h"
#include "gossip/topics.h"
#include "test_support.h"

namespace tallyrig::gossip {
namespace {

using testing::LogCapture;

// Every reason a received envelope can fail for, and the verdict it gets:
// only what is wrong whatever the receiver's clock or version is held
// against the peer.
TEST(Node, EachReasonHasItsVerdict) {
  LogCapture logs;
  auto hub = LocalHub::Create();
  Node n("node", 4020, 50, true, hub->NewNetwork("self"));
  ASSERT_TRUE(n.Start().ok());
  // Each case has a payload of its own: a refused envelope blocks its
  // copies (same type, sender and payload), which would be ignored.
  int serial = 0;
  auto env = [&serial](std::function<void(GossipMessage&)> edit) {
    GossipMessage m = NewMessageRaw("PING", "sender-1", "{\"case\":" + std::to_string(++serial) + "}", 60);
    edit(m);
    return EncodeEnvelope(m);
  };
  auto payload = [&](const char* type, std::string json) {
    return env([&](GossipMessage& m) {
      m.Type = type;
      m.Payload = std::move(json);
    });
  };
  const std::string big(300, 'n');
  struct Case {
    const char* name;
    std::string data;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"undecodable", "{not json", Verdict::kReject},
      {"missing id", env([](GossipMessage& m) { m.ID.clear(); }), Verdict::kReject},
      {"unknown type", env([](GossipMessage& m) { m.Type = "NEW_TYPE_V2"; }), Verdict::kIgnore},
      {"missing version", env([](GossipMessage& m) { m.Version.clear(); }), Verdict::kReject},
      {"missing sender", env([](GossipMessage& m) { m.SenderID.clear(); }), Verdict::kReject},
      {"missing timestamp", env([](GossipMessage& m) { m.Timestamp = 0; }), Verdict::kReject},
      {"negative ttl", env([](GossipMessage& m) { m.TTL = -1; }), Verdict::kReject},
      {"negative hops", env([](GossipMessage& m) { m.Hops = -1; }), Verdict::kReject},
      {"missing payload",
       R"({"id":"a","type":"PING","version":"0.1.0","sender_id":"s","timestamp":)" +
           std::to_string(UnixMillis(SystemClock().Now())) + R"(,"ttl":60,"hops":0})",
       Verdict::kReject},
      {"expired", env([](GossipMessage& m) { m.Timestamp -= 61'000; }), Verdict::kIgnore},
      {"too many hops", env([](GossipMessage& m) { m.Hops = 11; }), Verdict::kIgnore},
      {"oversized sender", env([](GossipMessage& m) { m.SenderID = std::string(129, 's'); }), Verdict::kReject},
      {"larger than any node sends", env([](GossipMessage& m) { m.Payload = "\"" + std::string(70000, 'x') + "\""; }),
       Verdict::kReject},
      {"token payload of the wrong type", payload("ANNOUNCE_TOKEN", R"({"token_id":"t","current_supply":"1"})"),
       Verdict::kReject},
      {"token name too long", payload("ANNOUNCE_TOKEN", R"({"token_id":"t","name":")" + big + R"("})"),
       Verdict::kReject},
      {"token id too long", payload("ANNOUNCE_TOKEN", R"({"token_id":")" + std::string(76, 'a') + R"("})"),
       Verdict::kReject},
      {"transfer address too long",
       payload("TRANSFER_EVENT", R"({"token_id":"t","to_address":")" + std::string(36, '1') + R"("})"),
       Verdict::kReject},
      {"chat that does not decode", payload("CHAT_MESSAGE", "[1]"), Verdict::kReject},
      {"block hash too long", payload("BLOCK_ANNOUNCE", R"({"hash":")" + std::string(65, '0') + R"("})"),
       Verdict::kReject},
      {"stamp at its bounds",
       payload("TICKET_STAMP",
               R"({"token_id":")" + std::string(75, 'a') + R"(","address":")" + std::string(35, '1') + R"("})"),
       Verdict::kAccept},
      {"a type without a record takes any payload", payload("HOLDER_UPDATE", "[\"" + big + "\"]"), Verdict::kAccept},
  };
  for (const auto& c : cases) {
    // Each from a peer of its own: a peer's refusals are logged ten per 10 s.
    EXPECT_EQ(n.CheckReceived(kTopicTokens, ReceivedMessage{c.data, std::string("peer-") + c.name}), c.want) << c.name;
  }
  EXPECT_EQ(logs.Count("[gossip] Invalid message on $KVX/tokens/v1 from peer-unknown type: invalid type: NEW_TYPE_V2"),
            1u);
  EXPECT_EQ(logs.CountPrefix("[gossip] Bad ANNOUNCE_TOKEN payload: name too long: 300 > 256 bytes"), 1u);
  EXPECT_EQ(logs.CountPrefix(
                "[gossip] Invalid message on $KVX/tokens/v1 from peer-larger than any node sends: message too large: "),
            1u);
  uint64_t rejected = 0, ignored = 0;
  for (const auto& c : n.ReceiveCounts()) rejected += c.rejected, ignored += c.ignored;
  EXPECT_EQ(ignored, 3u);
  EXPECT_EQ(rejected, 16u);
  n.Stop();
}

// Every bounded field of every payload record and of the envelope: at its
// bound it passes, one byte past it the message is rejected, naming the
// field.
TEST(PayloadCheck, EveryFieldAtAndPastItsBound) {
  struct Case {
    std::string_view type;
    const char* field;
    size_t bound;
  };
  const Case cases[] = {
      {msgtype::kHello, "node_id", limits::kSenderID},
      {msgtype::kHello, "version", limits::kVersion},
      {msgtype::kAnnounceToken, "token_id", limits::kTokenID},
      {msgtype::kAnnounceToken, "name", limits::kName},
      {msgtype::kAnnounceToken, "issuer_handle", limits::kHandle},
      {msgtype::kAnnounceToken, "pricing_model", limits::kPricingModel},
      {msgtype::kAnnounceToken, "content_preview", limits::kPreview},
      {msgtype::kAnnounceToken, "verify_txid", limits::kTxid},
      {msgtype::kTransferEvent, "token_id", limits::kTokenID},
      {msgtype::kTransferEvent, "from_address", limits::kAddress},
      {msgtype::kTransferEvent, "to_address", limits::kAddress},
      {msgtype::kTransferEvent, "txid", limits::kTxid},
      {msgtype::kTicketStamp, "token_id", limits::kTokenID},
      {msgtype::kTicketStamp, "address", limits::kAddress},
      {msgtype::kTicketStamp, "path", limits::kPath},
      {msgtype::kTicketStamp, "timestamp", limits::kStampTime},
      {msgtype::kTicketStamp, "indexer_pubkey", limits::kPubkey},
      {msgtype::kTicketStamp, "indexer_signature", limits::kSignature},
      {msgtype::kChatMessage, "token_id", limits::kTokenID},
      {msgtype::kChatMessage, "channel", limits::kChannel},
      {msgtype::kChatMessage, "content", limits::kContent},
      {msgtype::kChatMessage, "sender_handle", limits::kHandle},
      {msgtype::kChatMessage, "sender_address", limits::kAddress},
      {msgtype::kChatMessage, "signature", limits::kSignature},
      {msgtype::kBlockAnnounce, "hash", limits::kHash},
      {msgtype::kBlockAnnounce, "miner_address", limits::kAddress},
      {msgtype::kBlockAnnounce, "target", limits::kTarget},
      {msgtype::kBlockAnnounce, "merkle_root", limits::kHash},
      {msgtype::kBlockAnnounce, "prev_hash", limits::kHash},
  };
  for (const auto& c : cases) {
    for (size_t len : {c.bound, c.bound + 1}) {
      GossipMessage m = NewMessageRaw(c.type, "sender-1",
                                      std::string("{\"") + c.field + "\":\"" + std::string(len, '1') + "\"}", 60);
      const Judgement j = CheckPayload(m);
      const bool over = len > c.bound;
      EXPECT_EQ(j.verdict, over ? Verdict::kReject : Verdict::kAccept) << c.type << " " << c.field << " " << len;
      if (over) {
        EXPECT_NE(j.log.find(c.field), std::string::npos) << j.log;
      }
    }
  }
  struct EnvelopeCase {
    const char* field;
    size_t bound;
    std::function<void(GossipMessage&, std::string)> set;
  };
  const EnvelopeCase envelope[] = {
      {"id", limits::kID, [](GossipMessage& m, std::string v) { m.ID = std::move(v); }},
      {"type", limits::kType, [](GossipMessage& m, std::string v) { m.Type = std::move(v); }},
      {"version", limits::kVersion, [](GossipMessage& m, std::string v) { m.Version = std::move(v); }},
      {"sender_id", limits::kSenderID, [](GossipMessage& m, std::string v) { m.SenderID = std::move(v); }},
  };
  for (const auto& c : envelope) {
    for (size_t len : {c.bound, c.bound + 1}) {
      GossipMessage m = NewMessageRaw("PING", "sender-1", "{}", 60);
      c.set(m, std::string(len, 'a'));
      const Judgement j = CheckEnvelopeBounds(m, EncodeEnvelope(m).size());
      EXPECT_EQ(j.verdict, len > c.bound ? Verdict::kReject : Verdict::kAccept) << c.field << " " << len;
    }
  }
}

// The clock offset against peers: one vote per forwarding peer, warned
// about once when it passes a minute.
TEST(Node, ClockOffsetIsTheMedianOverPeersAndWarnsOnce) {
  LogCapture logs;
  FakeClock clock(FromUnixMillis(1'800'000'000'000));
  auto hub = LocalHub::Create();
  Node n("node", 4020, 50, true, hub->NewNetwork("self"), clock);
  ASSERT_TRUE(n.Start().ok());
  auto from = [&](const std::string& peer, int64_t behindMs, int i) {
    GossipMessage m = NewMessageRaw("PING", "s" + std::to_string(i), "{}", 300, clock);
    m.Timestamp -= behindMs;
    n.HandleReceived(kTopicTokens, ReceivedMessage{EncodeEnvelope(m), peer});
  };
  from("peerA", 200, 1);
  EXPECT_FALSE(n.ClockOffset().has_value());
  from("peerC", 400, 2);
  ASSERT_TRUE(n.ClockOffset().has_value());
  EXPECT_EQ(logs.Count("[gossip] Clock offset against peers: 200ms (median of 2 peers)"), 1u);
  // One peer sending many skewed envelopes still has one vote.
  for (int i = 0; i < 20; i++) from("peerB", 3'600'000, 100 + i);
  EXPECT_EQ(n.ClockOffset()->count(), 400);
  EXPECT_EQ(logs.CountPrefix("[gossip] WARNING: this node's clock"), 0u);
  // This node's clock runs ten minutes ahead: every envelope looks ten
  // minutes old (expired, and so ignored), and the node says so once.
  clock.Advance(std::chrono::minutes(10));
  for (int i = 0; i < 8; i++) {
    from("peerA", 600'000, 10 + i);
    from("peerC", 600'000, 20 + i);
  }
  // A peer that relays a skewed node's envelopes beside its own counts as
  // the clock nearest ours.
  from("peerD", 600'000, 40);
  from("peerD", 0, 41);
  from("peerE", 0, 42);
  // Peers A, B, C (one vote each, B an hour off) against D and E.
  EXPECT_EQ(n.ClockOffset()->count(), 600'000);
  EXPECT_EQ(logs.Count("[gossip] WARNING: this node's clock runs 10m0s ahead of its peers'; messages may look "
                       "expired. Check the system clock"),
            1u);
  // Peers that went quiet no longer vote: ten minutes on, only D and E do.
  clock.Advance(std::chrono::minutes(11));
  EXPECT_FALSE(n.ClockOffset().has_value());
  from("peerD", 0, 50);
  from("peerE", 0, 51);
  EXPECT_EQ(n.ClockOffset()->count(), 0);
  n.Stop();
}

// Two peers that disagree do not say which is off: a peer whose clock runs
// ten minutes late beside one in time gives no warning, either way round.
TEST(Node, ClockOffsetOfTwoPeersThatDisagreeWarnsOfNothing) {
  for (int64_t late : {600'000, -600'000}) {
    LogCapture logs;
    FakeClock clock(FromUnixMillis(1'800'000'000'000));
    auto hub = LocalHub::Create();
    Node n("node", 4020, 50, true, hub->NewNetwork("self"), clock);
    ASSERT_TRUE(n.Start().ok());
    for (int i = 0; i < 8; i++) {
      for (auto [peer, behind] : {std::pair{"peerA", int64_t{30}}, std::pair{"peerB", late}}) {
        GossipMessage m = NewMessageRaw("PING", "s" + std::to_string(i) + peer, "{}", 3600, clock);
        m.Timestamp -= behind;
        n.HandleReceived(kTopicTokens, ReceivedMessage{EncodeEnvelope(m), peer});
      }
    }
    ASSERT_TRUE(n.ClockOffset().has_value());
    EXPECT_EQ(n.ClockOffset()->count(), 30) << late;
    EXPECT_EQ(logs.CountPrefix("[gossip] WARNING: this node's clock"), 0u) << late;
    n.Stop();
  }
}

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
