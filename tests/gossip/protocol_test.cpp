#include "gossip/protocol.h"

#include <gtest/gtest.h>

#include "gossip/topics.h"

namespace tallyrig::gossip {
namespace {

// Unix time in milliseconds; TTLs are in seconds, so a TTL of 60 allows an age of 60000 against
// this value.
constexpr int64_t kNow = 1700000000000;

// Passes every validation check at kNow, with an age of zero. The ID is fixed rather than random
// because other tests compare the encoded text, its length and the hash exactly.
GossipMessage ValidMessage() {
  GossipMessage m;
  m.ID = "0123456789abcdef0123456789abcdef";
  m.Type = "PING";
  m.Version = "0.1.0";
  m.SenderID = "node1";
  m.Timestamp = kNow;
  m.TTL = 60;
  m.Hops = 0;
  m.Payload = "{}";
  return m;
}

TEST(EnvelopeDecode, KeepsRawPayloadByteForByte) {
  struct Case {
    const char* payload;
  };
  // Each payload would change if it were parsed and written again: odd spacing, escapes next to
  // raw UTF-8, a number with an exponent. The braces and quotes inside the second string, and the
  // inner "payload" key in the array, would mislead a scan that merely looks for those characters.
  const Case cases[] = {
      {R"({ "x" : "\u00e9\n" ,	"y":[1, 2 ] })"},
      {R"("text with } and \" and {")"},
      {"null"},
      {"-12.5e3"},
      {R"([{"payload":1},{}])"},
      {"{\"k\":\"\xc3\xa9 \\u2028 <&>\"}"},
  };
  for (const auto& c : cases) {
    // The extra blanks around the colon and before the comma lie outside the value, so they must
    // not show up in Payload, while blanks inside the value must.
    std::string doc = std::string(R"({"id":"a", "payload" :  )") + c.payload + R"(  , "type":"PING"})";
    auto m = DecodeMessage(doc);
    ASSERT_TRUE(m.ok()) << doc << ": " << m.error().message();
    EXPECT_EQ(m->Payload, c.payload);
    EXPECT_EQ(m->ID, "a");
    EXPECT_EQ(m->Type, "PING");
    // Written back unchanged, never re-encoded.
    EXPECT_NE(EncodeEnvelope(*m).find(std::string("\"payload\":") + c.payload + "}"), std::string::npos);
  }
}

TEST(EnvelopeDecode, PayloadKeyFoundOnlyAtTopLevel) {
  // The name occurs once as a key of an inner object and once as an array element. Neither counts,
  // so Payload stays empty, which validation later reports as a missing payload.
  auto nested = DecodeMessage(R"({"x":{"payload":1},"y":["payload"],"id":"a"})");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->Payload, "");

  auto escapedKey = DecodeMessage(R"({"pay\u006coad":{"a":1}})");
  ASSERT_TRUE(escapedKey.ok());
  EXPECT_EQ(escapedKey->Payload, R"({"a":1})");

  // With duplicate keys the last one wins.
  auto last = DecodeMessage(R"({"payload":1,"payload":[2]})");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->Payload, "[2]");
}

TEST(EnvelopeDecode, AllFieldsAndAbsentKeys) {
  auto m = DecodeMessage(R"({"id":"i","type":"HELLO","version":"v","sender_id":"s","timestamp":-5,"ttl":7,"hops":3,)"
                         R"("payload":{},"signature":"sig","extra":{"deep":[1,2,{"a":null}]}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->ID, "i");
  EXPECT_EQ(m->Type, "HELLO");
  EXPECT_EQ(m->Version, "v");
  EXPECT_EQ(m->SenderID, "s");
  EXPECT_EQ(m->Timestamp, -5);
  EXPECT_EQ(m->TTL, 7);
  EXPECT_EQ(m->Hops, 3);
  EXPECT_EQ(m->Signature, "sig");

  auto empty = DecodeMessage(R"({"timestamp":null,"id":null})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ID, "");
  EXPECT_EQ(empty->Timestamp, 0);
  EXPECT_EQ(empty->Payload, "");
}

TEST(EnvelopeDecode, WrongTypesAndBadJsonFail) {
  // Integers must be written as plain integers: 1e2 and 1.0 fail although their values are whole.
  // The two long timestamps lie one step outside the int64 range on either side. The later rows
  // cover trailing text, a trailing comma, a top level that is not an object, empty input and a
  // byte that is not valid UTF-8.
  const char* bad[] = {
      R"({"timestamp":"1700000000000"})",
      R"({"ttl":1.5})",
      R"({"hops":1e2})",
      R"({"ttl":1.0})",
      R"({"timestamp":9223372036854775808})",
      R"({"timestamp":-9223372036854775809})",
      R"({"id":5})",
      R"({"type":["PING"]})",
      R"({"sender_id":{}})",
      R"({"version":true})",
      R"({"signature":1})",
      R"({"id":"a"} x)",
      R"({"id":"a",})",
      R"([{"id":"a"}])",
      R"("text")",
      "null",
      "",
      "{\"id\":\"\xff\"}",
  };
  for (const char* doc : bad) EXPECT_FALSE(DecodeMessage(doc).ok()) << doc;
  auto e = DecodeMessage(R"({"ttl":1.5})");
  // The text quotes the number as it was written and names the JSON key, not the C++ member.
  EXPECT_EQ(e.error().message(), "cannot unmarshal number 1.5 into field GossipMessage.ttl of type int64");
  // The extreme integers themselves fit.
  auto edge = DecodeMessage(R"({"timestamp":-9223372036854775808,"ttl":9223372036854775807})");
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->Timestamp, INT64_MIN);
  EXPECT_EQ(edge->TTL, INT64_MAX);
}

TEST(EnvelopeEncode, FieldOrderAndSignatureOmittedWhenEmpty) {
  GossipMessage m = ValidMessage();
  m.Payload = R"({"b":1, "a":2})";
  // The blank after the comma in the payload survives, while the envelope's own keys are written
  // without spaces. No signature key appears, because the field is empty.
  EXPECT_EQ(EncodeEnvelope(m),
            R"({"id":"0123456789abcdef0123456789abcdef","type":"PING","version":"0.1.0","sender_id":"node1",)"
            R"("timestamp":1700000000000,"ttl":60,"hops":0,"payload":{"b":1, "a":2}})");
  m.Signature = "s<g";
  std::string withSig = EncodeEnvelope(m);
  std::string tail = R"("hops":0,"payload":{"b":1, "a":2},"signature":"s\u003cg"})";
  ASSERT_GE(withSig.size(), tail.size());
  EXPECT_EQ(withSig.substr(withSig.size() - tail.size()), tail);
  auto round = DecodeMessage(EncodeEnvelope(m));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(round->Signature, "s<g");
  EXPECT_EQ(round->Payload, m.Payload);
}

TEST(EnvelopeEncode, SizeLimitAt65536) {
  GossipMessage m = ValidMessage();
  m.Payload = "\"\"";
  // Size of the whole envelope with an empty JSON string as payload, both quotes included. Each
  // letter put between the quotes then adds exactly one byte, so kMaxMessageSize - base letters
  // land exactly on the limit.
  size_t base = EncodeEnvelope(m).size();
  m.Payload = "\"" + std::string(kMaxMessageSize - base, 'a') + "\"";
  auto ok = Serialize(m);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->size(), 65536u);
  // One letter more gives 65537 bytes, so the limit itself is still allowed and the first size
  // above it fails.
  m.Payload = "\"" + std::string(kMaxMessageSize - base + 1, 'a') + "\"";
  auto tooBig = Serialize(m);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().message(), "message too large: 65537 > 65536");
}

TEST(Validate, ChecksInOrderWithExactReasons) {
  struct Case {
    const char* name;
    void (*edit)(GossipMessage&);
    int64_t now;
    const char* reason;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](GossipMessage&) {}, kNow, ""},
      {"no id beats everything", [](GossipMessage& m) { m = GossipMessage(); }, kNow, "missing id"},
      {"bad type",
       [](GossipMessage& m) {
         m.Type = "hello";
         m.Version = "";
       },
       kNow, "invalid type: hello"},
      {"empty type", [](GossipMessage& m) { m.Type = ""; }, kNow, "invalid type: "},
      {"HELLO_ACK is a type", [](GossipMessage& m) { m.Type = "HELLO_ACK"; }, kNow, ""},
      {"no version",
       [](GossipMessage& m) {
         m.Version = "";
         m.SenderID = "";
       },
       kNow, "missing version"},
      {"any version", [](GossipMessage& m) { m.Version = "9"; }, kNow, ""},
      {"no sender",
       [](GossipMessage& m) {
         m.SenderID = "";
         m.Timestamp = 0;
       },
       kNow, "missing sender_id"},
      {"no timestamp",
       [](GossipMessage& m) {
         m.Timestamp = 0;
         m.TTL = -1;
       },
       kNow, "missing timestamp"},
      {"negative ttl",
       [](GossipMessage& m) {
         m.TTL = -1;
         m.Hops = -1;
       },
       kNow, "invalid ttl"},
      {"negative hops",
       [](GossipMessage& m) {
         m.Hops = -1;
         m.Payload = "";
       },
       kNow, "invalid hops"},
      {"no payload",
       [](GossipMessage& m) {
         m.Payload = "";
         m.Timestamp = 1;
       },
       kNow, "missing payload"},
      {"null payload", [](GossipMessage& m) { m.Payload = "null"; }, kNow, ""},
      {"ttl 0 same ms", [](GossipMessage& m) { m.TTL = 0; }, kNow, ""},
      {"ttl 0 one ms old", [](GossipMessage& m) { m.TTL = 0; }, kNow + 1, "message expired (TTL exceeded)"},
      {"age equal to ttl", [](GossipMessage& m) { m.TTL = 60; }, kNow + 60000, ""},
      {"future timestamp",
       [](GossipMessage& m) {
         m.Timestamp = kNow + 999999;
         m.TTL = 0;
       },
       kNow, ""},
      {"negative timestamp judged by ttl", [](GossipMessage& m) { m.Timestamp = -5; }, kNow,
       "message expired (TTL exceeded)"},
      {"extreme timestamp does not overflow", [](GossipMessage& m) { m.Timestamp = INT64_MIN; }, kNow, ""},
      {"hops 10", [](GossipMessage& m) { m.Hops = 10; }, kNow, ""},
      {"hops 11", [](GossipMessage& m) { m.Hops = 11; }, kNow, "max hops exceeded"},
      {"expiry before hops",
       [](GossipMessage& m) {
         m.Hops = 11;
         m.TTL = 0;
       },
       kNow + 5, "message expired (TTL exceeded)"},
  };
  for (const auto& c : cases) {
    GossipMessage m = ValidMessage();
    c.edit(m);
    Validation v = ValidateMessageAt(m, c.now);
    EXPECT_EQ(v.valid, std::string(c.reason).empty()) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST(Hash, OverTypeSenderAndRawPayloadOnly) {
  GossipMessage a = ValidMessage();
  // A literal digest catches a change in what is hashed or how, which comparing two hashes from
  // the same build would miss.
  EXPECT_EQ(HashMessage(a), "63d3a47886ab3f950c191e47f9536797");
  GossipMessage b = a;
  // None of these fields may affect the hash. The node relies on that to recognise the same
  // content sent again under a new id or timestamp.
  b.ID = "ffffffffffffffffffffffffffffffff";
  b.Timestamp = 1;
  b.TTL = 9;
  b.Hops = 4;
  b.Version = "2";
  b.Signature = "x";
  EXPECT_EQ(HashMessage(a), HashMessage(b));

  GossipMessage c = a;
  c.Type = "BLOCK_ANNOUNCE";
  c.SenderID = "abc";
  c.Payload = R"({ "a" : "\u00e9" })";
  EXPECT_EQ(HashMessage(c), "cb7cec18fc574512533427fe2a7cd764");
  // One more blank before the value is enough to change the hash, since the raw bytes are hashed
  // and not the parsed JSON.
  c.Payload = R"({ "a" :  "\u00e9" })";
  EXPECT_NE(HashMessage(c), "cb7cec18fc574512533427fe2a7cd764");
}

TEST(Topics, MappingAndOrder) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"PING", kTopicTokens},
      {"HELLO", kTopicTokens},
      {"ANNOUNCE_TOKEN", kTopicTokens},
      {"TRANSFER_EVENT", kTopicTransfers},
      {"HOLDER_UPDATE", kTopicTransfers},
      {"TICKET_STAMP", kTopicStamps},
      {"CHAT_MESSAGE", kTopicChat},
      {"CONTENT_REQUEST", kTopicContent},
      {"CONTENT_OFFER", kTopicContent},
      {"BLOCK_ANNOUNCE", kTopicBlocks},
      {"block_announce", kTopicTokens},
      {"", kTopicTokens},
  };
  for (const auto& [type, topic] : cases) EXPECT_EQ(TopicForType(type), topic) << type;
  const auto& all = AllTopics();
  std::vector<std::string> got(all.begin(), all.end());
  EXPECT_EQ(got, (std::vector<std::string>{"$KVX/tokens/v1", "$KVX/transfers/v1", "$KVX/stamps/v1", "$KVX/chat/v1",
                                           "$KVX/content/v1", "$KVX/blocks/v1"}));
}

TEST(NewMessage, BlockAnnounce) {
  // Set 123 ms after the payload's own timestamp, so the test can tell the envelope's time, taken
  // from the clock, from the block's time, which must stay kNow.
  FakeClock clock(FromUnixMillis(kNow + 123));
  BlockAnnouncePayload p;
  p.Hash = "00ab";
  p.Height = 7;
  p.MinerAddress = "1Miner";
  p.Timestamp = kNow;
  p.Bits = 3;
  p.TargetHex = "000fff";
  p.MerkleRoot = "mr";
  p.PrevHash = "ph";
  p.Nonce = 42;
  p.Version = 1;
  p.ItemCount = 2;
  GossipMessage m = NewBlockAnnounce("node-x", p, clock);
  EXPECT_EQ(m.Type, "BLOCK_ANNOUNCE");
  EXPECT_EQ(m.Version, "0.1.0");
  EXPECT_EQ(m.SenderID, "node-x");
  EXPECT_EQ(m.TTL, 300);
  EXPECT_EQ(m.Hops, 0);
  EXPECT_EQ(m.Timestamp, kNow + 123);
  EXPECT_TRUE(m.Signature.empty());
  ASSERT_EQ(m.ID.size(), 32u);
  EXPECT_EQ(m.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Same sender, payload and clock reading, yet the ids must differ.
  EXPECT_NE(m.ID, NewBlockAnnounce("node-x", p, clock).ID);
  // The JSON keys are not always the member names: TargetHex is written as "target".
  EXPECT_EQ(m.Payload,
            R"({"hash":"00ab","height":7,"miner_address":"1Miner","timestamp":1700000000000,"bits":3,)"
            R"("target":"000fff","merkle_root":"mr","prev_hash":"ph","nonce":42,"version":1,"item_count":2})");
  EXPECT_TRUE(ValidateMessage(m, clock).valid);
  auto back = DecodeBlockAnnouncePayload(m.Payload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->TargetHex, "000fff");
  EXPECT_EQ(back->ItemCount, 2);
}

template <typename T>
std::string Json(const T& p) {
  // WriteJson is picked by overload for T, and the fresh writer makes the result hold that one
  // payload only.
  JsonWriter w;
  WriteJson(w, p);
  return w.Take();
}

TEST(Payloads, OmitWhenEmptyRules) {
  EXPECT_EQ(Json(AnnounceTokenPayload{}),
            R"({"token_id":"","current_supply":0,"current_price_sats":0,"base_price_sats":0,"pricing_model":"",)"
            R"("verified":false})");
  AnnounceTokenPayload full{"t", "N", "@h", 5, 6, 7, "linear", "pre", true, "tx"};
  EXPECT_EQ(
      Json(full),
      R"({"token_id":"t","name":"N","issuer_handle":"@h","current_supply":5,"current_price_sats":6,)"
      R"("base_price_sats":7,"pricing_model":"linear","content_preview":"pre","verified":true,"verify_txid":"tx"})");
  EXPECT_EQ(Json(TransferEventPayload{}), R"({"token_id":"","to_address":"","amount":0,"txid":""})");
  EXPECT_EQ(
      Json(TransferEventPayload{"t", "f", "to", 3, "x", 9, 10}),
      R"({"token_id":"t","from_address":"f","to_address":"to","amount":3,"txid":"x","block_height":9,"block_time":10})");
  EXPECT_EQ(Json(ChatPayload{}), R"({"channel":"","content":"","sender_address":"","timestamp":0})");
  EXPECT_EQ(
      Json(ChatPayload{"t", "c", "hi", "h", "a", "s", 1}),
      R"({"token_id":"t","channel":"c","content":"hi","sender_handle":"h","sender_address":"a","signature":"s","timestamp":1})");
  EXPECT_EQ(
      Json(TicketStampPayload{"t", "a", "p", "123", "pk", "sig"}),
      R"({"token_id":"t","address":"a","path":"p","timestamp":"123","indexer_pubkey":"pk","indexer_signature":"sig"})");
  EXPECT_EQ(
      Json(HelloPayload{"n", "0.1.0", {"mine", "relay"}, 4, 4020}),
      R"({"node_id":"n","version":"0.1.0","capabilities":["mine","relay"],"tokens_count":4,"listening_port":4020})");
}

TEST(Payloads, DecodeRules) {
  auto tok = DecodeAnnounceTokenPayload(R"({"token_id":"t","unknown":[1],"name":null,"current_supply":5})");
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(tok->TokenID, "t");
  EXPECT_EQ(tok->Name, "");
  EXPECT_EQ(tok->CurrentSupply, 5);

  // A payload that is null as a whole decodes to the defaults, whereas DecodeMessage refuses null
  // as an envelope.
  auto nul = DecodeTransferEventPayload("null");
  ASSERT_TRUE(nul.ok());
  EXPECT_EQ(nul->TokenID, "");

  auto hello = DecodeHelloPayload(R"({"capabilities":["a",null]})");
  ASSERT_TRUE(hello.ok());
  // A null element becomes an empty string and keeps its place instead of being dropped.
  EXPECT_EQ(hello->Capabilities, (std::vector<std::string>{"a", ""}));

  // Each decoder returns a different result type, so a lambda reduces it to a bool and one table
  // can hold them all. The bits value is the largest unsigned 64-bit number, which is too big for
  // the field.
  const std::pair<const char*, bool (*)(std::string_view)> bad[] = {
      {R"({"current_supply":"5"})", [](std::string_view s) { return DecodeAnnounceTokenPayload(s).ok(); }},
      {R"({"verified":"yes"})", [](std::string_view s) { return DecodeAnnounceTokenPayload(s).ok(); }},
      {R"({"amount":1.5})", [](std::string_view s) { return DecodeTransferEventPayload(s).ok(); }},
      {R"({"timestamp":5})", [](std::string_view s) { return DecodeTicketStampPayload(s).ok(); }},
      {R"({"capabilities":"a"})", [](std::string_view s) { return DecodeHelloPayload(s).ok(); }},
      {R"({"capabilities":[1]})", [](std::string_view s) { return DecodeHelloPayload(s).ok(); }},
      {R"({"bits":18446744073709551615})", [](std::string_view s) { return DecodeBlockAnnouncePayload(s).ok(); }},
      {R"([1])", [](std::string_view s) { return DecodeChatPayload(s).ok(); }},
      {R"("x")", [](std::string_view s) { return DecodeBlockAnnouncePayload(s).ok(); }},
  };
  for (const auto& [doc, decodes] : bad) EXPECT_FALSE(decodes(doc)) << doc;
  EXPECT_EQ(DecodeAnnounceTokenPayload(R"({"current_supply":"5"})").error().message(),
            "cannot unmarshal string into field AnnounceTokenPayload.current_supply of type int64");
}

}  // namespace
}  // namespace tallyrig::gossip
