// mDNS: the DNS message codec, our query and answer, what we learn from
// answers, and two services finding each other over multicast on loopback
// (the binary runs in a private network namespace whose lo can multicast).
#include <gtest/gtest.h>

#include <thread>

#include "p2p/discovery/mdns.h"

namespace tallyrig::p2p {
namespace {

using namespace std::chrono_literals;

PrivateKey NewKey() { return PrivateKey::GenerateEd25519().value(); }

TEST(DnsMessage, RoundTripsRecordsOfEveryTypeWeUse) {
  dns::Message m;
  m.id = 7;
  m.flags = 0x8400;
  m.questions.push_back({"_p2p._udp.local", dns::kPTR, 1});
  m.answers.push_back({"_p2p._udp.local", dns::kPTR, 1, 120, "abc._p2p._udp.local", {}, 0, {}, {}});
  m.additionals.push_back(
      {"abc._p2p._udp.local", dns::kTXT, 0x8001, 120, {}, {"dnsaddr=/ip4/1.2.3.4/tcp/1", "x"}, 0, {}, {}});
  m.additionals.push_back({"abc._p2p._udp.local", dns::kSRV, 0x8001, 120, "abc.local", {}, 4020, {}, {}});
  m.additionals.push_back({"abc.local", dns::kA, 0x8001, 120, {}, {}, 0, {10, 0, 0, 1}, {}});
  m.additionals.push_back({"abc.local", 99, 1, 5, {}, {}, 0, {}, {1, 2, 3}});
  auto enc = m.Encode();
  ASSERT_TRUE(enc.ok());
  auto dec = dns::Message::Decode(*enc);
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  EXPECT_EQ(*dec, m);
}

TEST(DnsMessage, FollowsCompressionPointersAndRejectsMalformed) {
  // Header (1 answer), answer "a.local PTR b.<ptr to a.local>".
  Bytes pkt = {0, 0,  0x84, 0, 0, 0, 0, 1,   0, 0, 0, 0,   1,    'a', 5, 'l', 'o', 'c', 'a', 'l', 0,  // offset 12
               0, 12, 0,    1, 0, 0, 0, 120, 0, 4, 1, 'b', 0xc0, 12};
  auto m = dns::Message::Decode(pkt);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "a.local");
  EXPECT_EQ(m->answers[0].target, "b.a.local");

  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"short header", {0, 0, 0}},
      {"counts beyond the packet", {0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0}},
      {"self pointer", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 12, 0, 1}},
      {"label past the end", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 0, 0, 12, 0, 1}},
      {"TXT string past its data", {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'}},
      {"A record of 3 bytes", {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}},
  };
  for (const auto& [name, b] : bad) EXPECT_FALSE(dns::Message::Decode(b).ok()) << name;
}

TEST(Mdns, AnswerCarriesFullMultiaddrsAndIsUnderstood) {
  const std::string service = "$KVX-gossip.local";
  auto key = NewKey();
  PeerID id = PeerID::FromPublicKey(key.GetPublic());
  std::string inst = mdns::RandomInstanceName();
  EXPECT_GE(inst.size(), 32u);
  EXPECT_LE(inst.size(), 63u);
  std::vector<Multiaddr> addrs = {Multiaddr::Parse("/ip4/192.168.1.5/tcp/4020").value(),
                                  Multiaddr::Parse("/ip4/127.0.0.1/tcp/4020").value()};

  EXPECT_FALSE(mdns::BuildResponse(mdns::BuildQuery("_p2p._udp.local"), service, inst, id, addrs));
  auto resp = mdns::BuildResponse(mdns::BuildQuery(service), service, inst, id, addrs);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->answers.size(), 1u);
  EXPECT_EQ(resp->answers[0].target, inst + "." + service);
  const auto& txt = resp->additionals[0];
  ASSERT_EQ(txt.type, dns::kTXT);
  EXPECT_EQ(txt.txt[0], "dnsaddr=/ip4/192.168.1.5/tcp/4020/p2p/" + id.ToString());

  // Through the wire form and back.
  auto wire = dns::Message::Decode(resp->Encode().value()).value();
  PeerID other = PeerID::FromPublicKey(NewKey().GetPublic());
  auto found = mdns::ParseResponse(wire, service, "someone-else", other);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].peer.id, id);
  EXPECT_EQ(found[0].peer.addrs, addrs);
  // Our own answer is ignored by instance name and by peer ID.
  EXPECT_TRUE(mdns::ParseResponse(wire, service, inst, other).empty());
  EXPECT_TRUE(mdns::ParseResponse(wire, service, "someone-else", id).empty());
  // Another service's answer says nothing to us.
  EXPECT_TRUE(mdns::ParseResponse(wire, "_p2p._udp.local", "x", other).empty());
  // A goodbye (TTL 0) is reported as such.
  wire.answers[0].ttl = 0;
  auto bye = mdns::ParseResponse(wire, service, "x", other);
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_TRUE(bye[0].goodbye);
}

TEST(Mdns, LoopbackAddressesStayOnThisMachine) {
  auto ma = [](const char* s) { return Multiaddr::Parse(s).value(); };
  const std::vector<Multiaddr> ours = {ma("/ip4/127.0.0.1/tcp/4020"), ma("/ip4/192.168.1.5/tcp/4020"),
                                       ma("/ip6/::1/tcp/4020"), ma("/ip4/10.0.0.7/tcp/4020")};
  const std::vector<Multiaddr> lan = {ma("/ip4/192.168.1.5/tcp/4020"), ma("/ip4/10.0.0.7/tcp/4020")};
  struct Case {
    const char* ip;
    std::vector<Multiaddr> want;
  };
  // Announced: everything on the loopback interface, LAN addresses elsewhere.
  for (const Case& c : std::vector<Case>{{"127.0.0.1", ours}, {"192.168.1.5", lan}, {"10.0.0.7", lan}})
    EXPECT_EQ(mdns::AddrsForInterface(ours, asio::ip::make_address_v4(c.ip)), c.want) << c.ip;
  // Heard: loopback addresses only from this machine.
  for (const Case& c : std::vector<Case>{{"127.0.0.1", ours}, {"::1", ours}, {"192.168.1.9", lan}}) {
    auto got = ours;
    mdns::KeepReachable(got, asio::ip::make_address(c.ip));
    EXPECT_EQ(got, c.want) << c.ip;
  }
}

// A service that cannot open leaves nothing behind on the host's loop (which
// keeps running), and the failure comes back promptly.
TEST(Mdns, FailedStartLeavesNothingRunning) {
  HostSettings hs;
  hs.listen.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value());
  auto host = Host::New(std::move(hs)).value();
  MdnsSettings ms;
  ms.group = "not-an-address";
  auto t0 = std::chrono::steady_clock::now();
  auto m = MdnsService::Start(*host, ms, [](const PeerInfo&) {});
  ASSERT_FALSE(m.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  std::this_thread::sleep_for(100ms);  // the loop would run anything left queued
  host->Stop();
}

TEST(MdnsLive, TwoServicesFindEachOtherButNotThemselves) {
  if (MulticastInterfaces().empty()) GTEST_SKIP() << "no multicast-capable interface (run in the test namespace)";
  struct Side {
    std::unique_ptr<Host> host;
    std::unique_ptr<MdnsService> mdns;
    std::mutex mu;
    std::vector<PeerInfo> found;
  };
  Side a, b;
  for (Side* s : {&a, &b}) {
    HostSettings hs;
    hs.listen.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value());
    s->host = Host::New(std::move(hs)).value();
    MdnsSettings ms;
    ms.service_name = "$KVX-gossip";
    auto m = MdnsService::Start(*s->host, ms, [s](const PeerInfo& p) {
      std::lock_guard l(s->mu);
      s->found.push_back(p);
    });
    ASSERT_TRUE(m.ok()) << m.error().message();
    s->mdns = std::move(*m);
  }
  auto end = std::chrono::steady_clock::now() + 10s;
  auto count = [](Side& s) {
    std::lock_guard l(s.mu);
    return s.found.size();
  };
  while ((count(a) == 0 || count(b) == 0) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  // Let a few more rounds pass: a peer is reported once, never ourselves.
  std::this_thread::sleep_for(2500ms);
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::lock_guard l(self->mu);
    ASSERT_EQ(self->found.size(), 1u);
    EXPECT_EQ(self->found[0].id, other->host->ID());
    EXPECT_EQ(self->found[0].addrs, other->host->ListenAddrs());
  }
  for (Side* s : {&a, &b}) {
    s->mdns->Close();
    s->host->Stop();
  }
}

}  // namespace
}  // namespace tallyrig::p2p
