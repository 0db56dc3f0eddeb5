// Wire formats: varints, the protobuf reader, keys and peer IDs (checked
// against values made by js-libp2p), multiaddrs, multistream messages and
// the Noise payload.
#include <gtest/gtest.h>

#include "p2p/crypto.h"
#include "p2p/host/host.h"
#include "p2p/host/local_ip.h"
#include "p2p/host/multistream.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "p2p/security/noise.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

Bytes Hex(std::string_view h) { return HexDecode(h).value(); }

TEST(Wire, UvarintRoundTripsAndRejectsOverlong) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16383ull, 16384ull, (1ull << 63), ~0ull}) {
    Bytes b;
    AppendUvarint(b, v);
    auto r = ReadUvarint(b);
    ASSERT_TRUE(r) << v;
    EXPECT_EQ(r->value, v);
    EXPECT_EQ(r->size, b.size());
  }
  EXPECT_FALSE(ReadUvarint(Hex("80")));                    // truncated
  EXPECT_FALSE(ReadUvarint(Hex("ffffffffffffffffff02")));  // beyond 64 bits
  EXPECT_FALSE(ReadUvarint(Hex("80808001"), 3));           // longer than allowed
}

TEST(Wire, ProtoReaderChecksEveryLength) {
  struct Case {
    const char* hex;
    bool ok;
  };
  const Case cases[] = {
      {"0801120401020304", true},  // varint field, bytes field
      {"08011205010203", false},   // bytes longer than the message
      {"0b", false},               // group start: unsupported
      {"0d01020304", true},        // fixed32, skipped
      {"0901020304", false},       // truncated fixed64
      {"00", false},               // field number 0
      {"08", false},               // missing varint
  };
  for (const auto& c : cases) {
    Bytes msg = Hex(c.hex);
    ProtoReader r(msg);
    bool ok = true;
    for (;;) {
      auto more = r.Next();
      if (!more.ok()) {
        ok = false;
        break;
      }
      if (!*more) break;
    }
    EXPECT_EQ(ok, c.ok) << c.hex;
  }
}

// Keys, peer IDs (both text forms) and signatures made by js-libp2p 2.x.
TEST(Keys, MatchJsLibp2p) {
  struct Vec {
    const char* priv;
    const char* id;
    const char* cid;
    const char* sig;
  };
  const Vec vecs[] = {
      {"08011240fa9833be33979c46b3f7ea4a9b7f80cd3e6e0174c9c9da468be11bc990e9536a73cfc157a1b81c523f3a7294c473b343708d9a"
       "811a31938b77c02bb9bf087450",
       "12D3KooWHcSnzk2A5MC2UMAzdUxRnardxq2LCBMDzwT9zXuB9o7V",
       "bafzaajaiaejca46pyfl2doa4ki7tu4uuyrz3gq3qrwnicgrrsofxpqblxg7qq5cq",
       "9a5157a9eca8659b7c20b67dd96a696b0188de5bb76d793e9cf4a37a51f0928615ece7400d89599d28e72e729e116131edd824a0ab9e1"
       "6defa963a1ca6f27806"},
      {"080212202a86983ba071ca74004c1490d9a9941e148f5625803862e11b7f1f8d48d9b8b7",
       "16Uiu2HAmErS2ZEbdKeQFQ8NmjNk2tSGEipPLMg4N1YAt8gyuA8Yy",
       "bafzaajiiaijccazauxf3ywpfpy567t7ll676uq25nzyazveq47mcv3pfgnnftz5xei",
       "304402200eaad137f65e5b57fd61d475252e84b52a64911d4af2039b99e6ac6ffee3e18402207b856db333ea73854ceaa780bab561a9"
       "ac7a84751012fce7bc2a2782d33e7255"},
  };
  const std::string msg = "tallyrig vector";
  for (const auto& v : vecs) {
    auto key = PrivateKey::Unmarshal(Hex(v.priv));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(HexEncode(key->Marshal().value()), v.priv);
    PeerID id = PeerID::FromPublicKey(key->GetPublic());
    EXPECT_EQ(id.ToString(), v.id);
    EXPECT_EQ(PeerID::Parse(v.id).value(), id);
    EXPECT_EQ(PeerID::Parse(v.cid).value(), id);
    EXPECT_TRUE(key->GetPublic().Verify(AsBytes(msg), Hex(v.sig)));
    EXPECT_FALSE(key->GetPublic().Verify(AsBytes("tallyrig vectoR"), Hex(v.sig)));
    // Our own signature verifies under the key the peer ID carries.
    auto sig = key->Sign(AsBytes(msg)).value();
    auto inlined = id.ExtractPublicKey();
    ASSERT_TRUE(inlined);
    EXPECT_TRUE(inlined->Verify(AsBytes(msg), sig));
  }
}

TEST(Keys, GeneratedEd25519IsThe68ByteProtobuf) {
  auto k = PrivateKey::GenerateEd25519().value();
  Bytes pb = k.Marshal().value();
  ASSERT_EQ(pb.size(), 68u);
  EXPECT_EQ(HexEncode(pb).substr(0, 8), "08011240");
  EXPECT_EQ(PeerID::FromPublicKey(k.GetPublic()).ToString().substr(0, 8), "12D3KooW");
  auto again = PrivateKey::Unmarshal(pb).value();
  EXPECT_EQ(again.GetPublic(), k.GetPublic());
  // A seed whose stored public half does not match is refused.
  pb[67] ^= 1;
  EXPECT_FALSE(PrivateKey::Unmarshal(pb).ok());
  EXPECT_FALSE(PrivateKey::Unmarshal(Hex("0801")).ok());
  EXPECT_FALSE(PrivateKey::Unmarshal(Hex("080912020102")).ok());  // unknown key type
}

TEST(PeerIDs, ParseRejectsWhatIsNotAPeerID) {
  // An RSA peer ID is a SHA-256 multihash.
  EXPECT_TRUE(PeerID::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").ok());
  for (const char* bad : {"", "0OIl", "1", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", "bafybeigdyrzt"})
    EXPECT_FALSE(PeerID::Parse(bad).ok()) << bad;
}

TEST(Multiaddrs, TextAndBinaryForms) {
  struct Case {
    const char* text;
    const char* hex;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip4/0.0.0.0/udp/4020/quic-v1", "040000000091020fb4cd03"},
      {"/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      {"/dns/a.b/tcp/1", "3503612e62060001"},
      {"/dns6/x/tcp/2", "370178060002"},
      {"/ip4/1.2.3.4/tcp/4020/p2p/12D3KooWHcSnzk2A5MC2UMAzdUxRnardxq2LCBMDzwT9zXuB9o7V", ""},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message();
    EXPECT_EQ(m->ToString(), c.text);
    auto bin = m->ToBytes();
    if (*c.hex) {
      EXPECT_EQ(HexEncode(bin), c.hex) << c.text;
    }
    auto back = Multiaddr::FromBytes(bin);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *m);
  }
  // Found by fuzzing: the size limit held for text and binary alike, so a
  // long binary address a peer may send had no text form. The limit is on
  // the binary form, whose text can be 7 times as long.
  std::string longest;
  for (int i = 0; i < 512; i++) longest += "9802";  // /webrtc-direct, 1024 bytes
  auto bin = Multiaddr::FromBytes(Hex(longest));
  ASSERT_TRUE(bin.ok());
  auto text = Multiaddr::Parse(bin->ToString());
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, *bin);
  EXPECT_FALSE(Multiaddr::FromBytes(Hex(longest + "9802")).ok());
  EXPECT_FALSE(Multiaddr::Parse(bin->ToString() + "/webrtc-direct").ok());
  auto p2p = Multiaddr::Parse(cases[6].text).value();
  ASSERT_TRUE(p2p.GetPeerID());
  EXPECT_EQ(p2p.GetPeerID()->ToString(), "12D3KooWHcSnzk2A5MC2UMAzdUxRnardxq2LCBMDzwT9zXuB9o7V");
  EXPECT_EQ(p2p.WithoutPeerID().ToString(), "/ip4/1.2.3.4/tcp/4020");
  EXPECT_EQ(Multiaddr::Parse("/ipfs/12D3KooWHcSnzk2A5MC2UMAzdUxRnardxq2LCBMDzwT9zXuB9o7V")->ToString(),
            "/p2p/12D3KooWHcSnzk2A5MC2UMAzdUxRnardxq2LCBMDzwT9zXuB9o7V");
  auto tcp =
      Multiaddr::Parse("/ip4/10.0.0.7/tcp/4020/p2p/12D3KooWHcSnzk2A5MC2UMAzdUxRnardxq2LCBMDzwT9zXuB9o7V")->AsTcp();
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->ip, "10.0.0.7");
  EXPECT_EQ(tcp->port, 4020);
}

TEST(Multiaddrs, RejectsMalformedInput) {
  for (const char* bad : {"", "ip4/1.2.3.4", "/ip4/1.2.3", "/ip4/1.2.3.4/tcp", "/ip4/1.2.3.4/tcp/65536",
                          "/ip4/1.2.3.4/tcp/-1", "/tcp/x", "/foo/1", "/p2p/notapeer", "//ip4/1.2.3.4", "/ip6/zz::"})
    EXPECT_FALSE(Multiaddr::Parse(bad).ok()) << bad;
  // Found by fuzzing: a NUL in a text value parsed, though its binary form
  // (and so what a peer gets) is refused.
  std::string nul = "/dns4/example.com/tcp/443";
  nul[13] = '\0';
  EXPECT_FALSE(Multiaddr::Parse(nul).ok());
  // Also found by fuzzing: varints that are not minimally encoded (a code,
  // then a length) gave one address a second binary form.
  for (const char* bad :
       {"", "04", "047f0000", "06", "a503ff", "3505", "ffffffffffffffffffff01", "350561", "2f", "86000fa1", "36810061"})
    EXPECT_FALSE(Multiaddr::FromBytes(Hex(bad)).ok()) << bad;
}

TEST(Multiaddrs, ComparedComponentByComponent) {
  auto a = Multiaddr::Parse("/ip4/192.168.1.5/tcp/4020").value();
  auto f = LanAddrsFactory(a);
  auto other = Multiaddr::Parse("/ip4/127.0.0.1/tcp/4020").value();
  EXPECT_EQ(f({other}).size(), 2u);
  EXPECT_EQ(f({other, Multiaddr::Parse("/ip4/192.168.1.5/tcp/4020").value()}).size(), 2u);
  EXPECT_EQ(f({Multiaddr::Parse("/ip4/192.168.1.5/tcp/4021").value()}).size(), 2u);
}

TEST(LocalIP, OnlyLoopbackGivesEmptyText) {
  // The tests run in a namespace with nothing but loopback: no route out.
  EXPECT_EQ(resolveLocalIP(), "");
}

TEST(Multistream, MessageFraming) {
  Bytes m = EncodeMultistreamMessage("/noise");
  EXPECT_EQ(HexEncode(m), "072f6e6f6973650a");
  auto d = DecodeMultistreamMessage(m).value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, "/noise");
  EXPECT_EQ(d->second, m.size());
  EXPECT_FALSE(DecodeMultistreamMessage(std::span(m).first(4)).value());  // needs more
  EXPECT_FALSE(DecodeMultistreamMessage(Hex("022f2f")).ok());             // no newline
  EXPECT_FALSE(DecodeMultistreamMessage(Hex("00")).ok());                 // empty
  EXPECT_FALSE(DecodeMultistreamMessage(Hex("ff7f")).ok());               // over 1 KiB
}

TEST(Noise, CipherRoundTripAndTamperDetection) {
  Bytes key(32, 7);
  NoiseCipher enc, dec;
  enc.SetKey(key);
  dec.SetKey(key);
  Bytes msg{'h', 'e', 'l', 'l', 'o'};
  for (int i = 0; i < 3; i++) {  // nonces advance in step
    Bytes c(msg.size() + 16), p(msg.size());
    ASSERT_TRUE(enc.Encrypt({}, msg, c.data()).ok());
    ASSERT_TRUE(dec.Decrypt({}, c, p.data()).ok());
    EXPECT_EQ(p, msg);
  }
  Bytes c(msg.size() + 16), p(msg.size());
  ASSERT_TRUE(enc.Encrypt({}, msg, c.data()).ok());
  c[0] ^= 1;
  EXPECT_FALSE(dec.Decrypt({}, c, p.data()).ok());
}

TEST(Noise, PayloadKeepsIdentityAndIgnoresExtensions) {
  // identity_key, identity_sig, extensions{stream_muxers: "/yamux/1.0.0"}, unknown field 9.
  auto p = NoiseHandshakePayload::Decode(Hex("0a02aabb1201cc220e120c2f79616d75782f312e302e304a0100")).value();
  EXPECT_EQ(HexEncode(p.identity_key), "aabb");
  EXPECT_EQ(HexEncode(p.identity_sig), "cc");
  ASSERT_EQ(p.stream_muxers.size(), 1u);
  EXPECT_EQ(p.stream_muxers[0], "/yamux/1.0.0");
  EXPECT_FALSE(NoiseHandshakePayload::Decode(Hex("1201cc")).ok());  // no identity key
}

TEST(Identify, MessageRoundTrip) {
  IdentifyMessage m;
  m.protocol_version = "ipfs/0.1.0";
  m.agent_version = "tallyrigd";
  m.public_key = PrivateKey::GenerateEd25519()->GetPublic().Marshal();
  m.listen_addrs.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/4020")->ToBytes());
  m.observed_addr = Multiaddr::Parse("/ip4/127.0.0.1/tcp/5555")->ToBytes();
  m.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  auto d = IdentifyMessage::Decode(m.Encode()).value();
  EXPECT_EQ(d.protocol_version, m.protocol_version);
  EXPECT_EQ(d.agent_version, m.agent_version);
  EXPECT_EQ(d.public_key, m.public_key);
  EXPECT_EQ(d.listen_addrs, m.listen_addrs);
  EXPECT_EQ(d.observed_addr, m.observed_addr);
  EXPECT_EQ(d.protocols, m.protocols);
}

}  // namespace
}  // namespace tallyrig::p2p
