// GossipSub: the RPC codec against hand-checked and malformed frames, and
// routers on loopback hosts — delivery with signatures checked, mesh bounds
// held by the heartbeat, and gossip (IHAVE/IWANT) reaching peers outside the
// mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "p2p/gossipsub/router.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

// AddressSanitizer's quarantine keeps freed memory resident, so RSS bounds
// are checked only in the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssMeasurable = false;
#else
constexpr bool kRssMeasurable = true;
#endif

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(PubSubRpc, RoundTripsEveryField) {
  RpcPB r;
  r.subscriptions = {{true, "a"}, {false, "b"}};
  PubSubMessagePB m;
  m.from = B("F");
  m.data = B("data");
  m.seqno = Bytes(8, 1);
  m.topic = "a";
  m.signature = B("sig");
  m.key = B("key");
  r.publish = {m};
  r.control.ihave = {{"a", {B("1"), B("2")}}};
  r.control.iwant = {{B("3")}};
  r.control.graft = {"a"};
  r.control.prune = {{"b", {B("peer")}, 60}};
  r.control.idontwant = {{B("4"), B("5")}};
  auto d = DecodeRpc(EncodeRpc(r));
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(d->subscriptions.size(), 2u);
  EXPECT_TRUE(d->subscriptions[0].subscribe);
  EXPECT_FALSE(d->subscriptions[1].subscribe);
  EXPECT_EQ(d->subscriptions[1].topic, "b");
  ASSERT_EQ(d->publish.size(), 1u);
  EXPECT_EQ(EncodeMessage(d->publish[0]), EncodeMessage(m));
  EXPECT_EQ(d->control.ihave[0].ids.size(), 2u);
  EXPECT_EQ(d->control.iwant[0][0], B("3"));
  EXPECT_EQ(d->control.graft[0], "a");
  EXPECT_EQ(d->control.prune[0].peers[0], B("peer"));
  EXPECT_EQ(d->control.prune[0].backoff, 60u);
  EXPECT_EQ(d->control.idontwant[0].size(), 2u);
  // The signed form is fields 1-4 in order, without signature and key.
  EXPECT_EQ(EncodeMessageForSigning(m),
            (Bytes{0x0a, 1, 'F', 0x12, 4, 'd', 'a', 't', 'a', 0x1a, 8, 1, 1, 1, 1, 1, 1, 1, 1, 0x22, 1, 'a'}));
}

TEST(PubSubRpc, RefusesMalformedFrames) {
  Bytes tooMany;
  {
    ProtoWriter w;
    for (size_t i = 0; i <= kMaxRpcEntries; i++) w.Bytes(1, Bytes{0x12, 0});
    tooMany = w.Take();
  }
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"truncated length", {0x12, 5, 1}},
      {"bad tag", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"group wire type", {0x13}},
      {"subscription as varint", {0x08, 1}},
      {"message topic as varint", {0x12, 2, 0x20, 1}},
      {"prune backoff as bytes", {0x1a, 5, 0x22, 3, 0x1a, 1, 0}},
      {"too many entries", tooMany},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(DecodeRpc(bytes).ok()) << name;
  // Unknown fields (a v1.3 extensions message) are skipped.
  auto ext = DecodeRpc(Bytes{0x1a, 2, 0x32, 0});
  EXPECT_TRUE(ext.ok() && ext->empty());
}

struct Router {
  std::unique_ptr<Host> host;
  std::shared_ptr<GossipSub> gs;
  std::atomic<int> got{0};
  ~Router() {
    gs->Stop();
    host->Stop();
    gs->WaitIdle(std::chrono::seconds(3));
  }
};

std::unique_ptr<Router> NewRouter(const GossipSubParams& p) {
  HostSettings s;
  s.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  s.threads = 1;
  auto h = Host::New(std::move(s));
  EXPECT_TRUE(h.ok());
  auto r = std::make_unique<Router>();
  r->host = std::move(h).value();
  r->gs = GossipSub::New(*r->host, p);
  return r;
}

Multiaddr AddrOf(const Router& r) {
  return r.host->ListenAddrs().at(0).Encapsulate(*Multiaddr::Parse("/p2p/" + r.host->ID().ToString()));
}

bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  for (int i = 0; i < ms / 10; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

GossipSubParams Fast() {
  GossipSubParams p;
  p.HeartbeatInitialDelay = std::chrono::milliseconds(20);
  p.HeartbeatInterval = std::chrono::milliseconds(100);
  return p;
}

TEST(GossipSub, StarKeepsMeshBoundsAndGossipReachesEveryLeaf) {
  const std::string topic = "$KVX/blocks/v1";
  auto hub = NewRouter(Fast());
  hub->gs->Subscribe(topic, [&](const PubSubMessage&) { hub->got++; });
  std::vector<std::unique_ptr<Router>> leaves;
  for (int i = 0; i < 14; i++) {
    leaves.push_back(NewRouter(Fast()));
    auto* leaf = leaves.back().get();
    leaf->gs->Subscribe(topic, [leaf, &hub](const PubSubMessage& m) {
      if (m.from != leaf->host->ID()) {
        EXPECT_EQ(m.received_from, hub->host->ID());
      }
      leaf->got++;
    });
    ASSERT_TRUE(leaf->host->ConnectBlocking(AddrOf(*hub)).ok());
  }
  ASSERT_TRUE(WaitFor([&] { return hub->gs->ListPeers(topic).size() == 14; }));
  // Fourteen leaves graft; the hub holds its mesh within D_low..D_high.
  ASSERT_TRUE(WaitFor([&] {
    auto n = hub->gs->MeshPeers(topic).size();
    return n >= 5 && n <= 12;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto n = hub->gs->MeshPeers(topic).size();
  EXPECT_GE(n, 5u);
  EXPECT_LE(n, 12u);

  // A leaf's message: the hub relays it to its mesh; leaves outside the mesh
  // learn of it by IHAVE and fetch it by IWANT.
  ASSERT_TRUE(leaves[0]->gs->Publish(topic, B("block")).ok());
  EXPECT_TRUE(WaitFor([&] {
    for (size_t i = 1; i < leaves.size(); i++)
      if (leaves[i]->got.load() != 1) return false;
    return hub->got.load() == 1;
  })) << "hub "
      << hub->got.load();
  EXPECT_EQ(leaves[0]->got.load(), 1);  // its own, delivered locally only
  auto st = hub->gs->Stats();
  EXPECT_EQ(st.received, 1u);
  EXPECT_EQ(st.rejected, 0u);
}

TEST(GossipSub, PublishBeforeMeshAndOversizeRefused) {
  const std::string topic = "$KVX/tokens/v1";
  auto a = NewRouter(GossipSubParams{});  // heartbeat 1 s: no mesh yet below
  auto b = NewRouter(GossipSubParams{});
  b->gs->Subscribe(topic, [&](const PubSubMessage& m) {
    EXPECT_EQ(m.from, a->host->ID());
    b->got++;
  });
  ASSERT_TRUE(a->host->ConnectBlocking(AddrOf(*b)).ok());
  ASSERT_TRUE(WaitFor([&] { return a->gs->ListPeers(topic).size() == 1; }));
  // a is not subscribed: flood publish still reaches b.
  ASSERT_TRUE(a->gs->Publish(topic, B("token")).ok());
  EXPECT_TRUE(WaitFor([&] { return b->got.load() == 1; }));
  EXPECT_FALSE(a->gs->Publish(topic, Bytes(1 << 20, 'x')).ok());
  a->gs->Stop();
  EXPECT_FALSE(a->gs->Publish(topic, B("late")).ok());
}

// A publisher faster than the wire is slowed instead of losing messages, and
// a subscriber that reads nothing costs it one wait, not one per message.
TEST(GossipSub, PublishWaitsForRoomAndGivesUpOnAStalledPeer) {
  const std::string topic = "$KVX/blocks/v1";
  GossipSubParams small = Fast();
  small.MaxQueuedFrames = 32;
  auto a = NewRouter(small);
  auto b = NewRouter(Fast());
  std::atomic<bool> block{false};
  std::mutex gate;
  b->gs->Subscribe(topic, [&](const PubSubMessage&) {
    if (block) std::lock_guard l(gate);
    b->got++;
  });
  ASSERT_TRUE(a->host->ConnectBlocking(AddrOf(*b)).ok());
  ASSERT_TRUE(WaitFor([&] { return a->gs->ListPeers(topic).size() == 1; }));
  const int n = 3000;
  for (int i = 0; i < n; i++) ASSERT_TRUE(a->gs->Publish(topic, Bytes(600, static_cast<uint8_t>(i))).ok());
  EXPECT_TRUE(WaitFor([&] { return b->got.load() == n; })) << b->got.load();
  EXPECT_EQ(a->gs->Stats().dropped_frames, 0u);

  // Now b stops taking anything: its reader blocks, the wire fills up.
  std::unique_lock hold(gate);
  block = true;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; i++) (void)a->gs->Publish(topic, Bytes(600, 1));
  // Without giving up it would wait a second per message: hours.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  hold.unlock();
}

// On the host's own threads a publisher waits for room as a coroutine: a
// burst from there loses nothing either, and blocks none of those threads.
TEST(GossipSub, PublishFromTheHostsExecutorWaitsForRoomToo) {
  const std::string topic = "$KVX/blocks/v1";
  GossipSubParams small = Fast();
  small.MaxQueuedFrames = 32;
  auto a = NewRouter(small);
  auto b = NewRouter(Fast());
  b->gs->Subscribe(topic, [&](const PubSubMessage&) { b->got++; });
  ASSERT_TRUE(a->host->ConnectBlocking(AddrOf(*b)).ok());
  ASSERT_TRUE(WaitFor([&] { return a->gs->ListPeers(topic).size() == 1; }));
  const int n = 3000;
  auto burst = [gs = a->gs, topic]() -> Task<int> {
    int ok = 0;
    for (int i = 0; i < n; i++) {
      auto published = gs->PublishAsync(topic, Bytes(600, static_cast<uint8_t>(i)));
      if ((co_await std::move(published)).ok()) ok++;
    }
    co_return ok;
  };
  auto done = asio::co_spawn(a->host->io(), burst(), asio::use_future);
  EXPECT_EQ(done.get(), n);
  EXPECT_TRUE(WaitFor([&] { return b->got.load() == n; })) << b->got.load();
  EXPECT_EQ(a->gs->Stats().dropped_frames, 0u);
}

// A relay forwards only what its validator accepted, and runs the validator
// once per message however many peers send it a copy.
TEST(GossipSub, RelaysOnlyValidatedMessagesAndValidatesEachOnce) {
  const std::string topic = "$KVX/tokens/v1";
  auto a = NewRouter(Fast());
  auto b = NewRouter(Fast());  // the relay under test
  auto c = NewRouter(Fast());  // reaches a only through b
  auto d = NewRouter(Fast());  // a second path from a to b, with no validator
  std::mutex mu;
  std::map<std::string, int> checks;
  std::vector<std::string> atC;
  b->gs->SetValidator(topic, [&](const PubSubMessage& m) {
    std::string data(m.data.begin(), m.data.end());
    std::lock_guard l(mu);
    checks[data]++;
    if (data.rfind("bad", 0) == 0) return ValidationResult::kReject;
    if (data.rfind("old", 0) == 0) return ValidationResult::kIgnore;
    return ValidationResult::kAccept;
  });
  for (auto* r : {b.get(), d.get()}) r->gs->Subscribe(topic, [](const PubSubMessage&) {});
  c->gs->Subscribe(topic, [&](const PubSubMessage& m) {
    std::lock_guard l(mu);
    atC.emplace_back(m.data.begin(), m.data.end());
  });
  a->gs->Subscribe(topic, [](const PubSubMessage&) {});
  ASSERT_TRUE(a->host->ConnectBlocking(AddrOf(*b)).ok());
  ASSERT_TRUE(a->host->ConnectBlocking(AddrOf(*d)).ok());
  ASSERT_TRUE(d->host->ConnectBlocking(AddrOf(*b)).ok());
  ASSERT_TRUE(c->host->ConnectBlocking(AddrOf(*b)).ok());
  ASSERT_TRUE(WaitFor([&] {
    return b->gs->MeshPeers(topic).size() == 3 && d->gs->MeshPeers(topic).size() == 2 &&
           c->gs->MeshPeers(topic).size() == 1;
  }));

  for (const char* m : {"good-1", "bad-1", "old-1", "good-2", "bad-2"}) ASSERT_TRUE(a->gs->Publish(topic, B(m)).ok());
  ASSERT_TRUE(a->gs->Publish(topic, B("good-last")).ok());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard l(mu);
    return std::find(atC.begin(), atC.end(), "good-last") != atC.end();
  }));
  // Copies from d arrive too; give them time to be (not) checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard l(mu);
  EXPECT_EQ(atC, (std::vector<std::string>{"good-1", "good-2", "good-last"}));
  for (const auto& [data, n] : checks) EXPECT_EQ(n, 1) << data;
  EXPECT_EQ(checks.size(), 6u);
  auto st = b->gs->Stats();
  EXPECT_EQ(st.rejected, 2u);
  EXPECT_EQ(st.ignored, 1u);
  EXPECT_GE(st.duplicates, 1u);  // d's copies
}

// A peer that keeps sending invalid messages is graylisted and
// disconnected, and cannot come back while its record is kept; an honest
// peer beside it keeps being served.
TEST(GossipSub, InvalidMessagesGraylistAndDisconnectTheSender) {
  const std::string topic = "$KVX/blocks/v1";
  auto v = NewRouter(Fast());
  auto h = NewRouter(Fast());  // hostile: everything it sends is rejected
  auto o = NewRouter(Fast());
  std::atomic<int> good{0};
  v->gs->SetValidator(topic, [](const PubSubMessage& m) {
    return m.data == B("good") ? ValidationResult::kAccept : ValidationResult::kReject;
  });
  v->gs->Subscribe(topic, [&](const PubSubMessage& m) { good += m.data == B("good"); });
  for (auto* r : {h.get(), o.get()}) r->gs->Subscribe(topic, [](const PubSubMessage&) {});
  ASSERT_TRUE(h->host->ConnectBlocking(AddrOf(*v)).ok());
  ASSERT_TRUE(o->host->ConnectBlocking(AddrOf(*v)).ok());
  ASSERT_TRUE(WaitFor([&] { return v->gs->ListPeers(topic).size() == 2; }));
  auto connected = [&](const Router& r) {
    auto peers = v->host->ConnectedPeers();
    return std::find(peers.begin(), peers.end(), r.host->ID()) != peers.end();
  };
  // Bursts of thirty until it is thrown out. One burst does it on a machine
  // with time to spare; on a busy one the validation queue may overflow and
  // drop part of a burst unchecked, and unchecked messages cost no score.
  int sent = 0;
  for (int burst = 0; burst < 5 && connected(*h); burst++) {
    for (int i = 0; i < 30; i++) {
      if (!h->gs->Publish(topic, B("bad-" + std::to_string(sent))).ok()) break;
      sent++;
    }
    if (burst == 0) {
      ASSERT_TRUE(o->gs->Publish(topic, B("good")).ok());
    }
    WaitFor([&] { return !connected(*h); }, 1000);
  }
  EXPECT_TRUE(WaitFor([&] { return !connected(*h); }, 5000));
  EXPECT_LT(v->gs->Score(h->host->ID()), GossipSubParams{}.Score.GraylistThreshold);
  EXPECT_GE(v->gs->Score(o->host->ID()), 0);
  EXPECT_TRUE(WaitFor([&] { return good.load() == 1; }));
  // Once graylisted, its RPCs are dropped unread: not all it sent were checked.
  EXPECT_GE(v->gs->Stats().rejected, 11u);
  EXPECT_LT(v->gs->Stats().rejected, static_cast<uint64_t>(sent));

  // Back at once: turned away again.
  (void)h->host->ConnectBlocking(AddrOf(*v));
  EXPECT_TRUE(WaitFor([&] { return !connected(*h); }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(connected(*h));
  EXPECT_TRUE(connected(*o));
}


// A peer that subscribes and grafts on a topic, then never reads a byte of
// what it is sent.
struct SilentPeer {
  std::unique_ptr<Host> host;
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> held;
  std::shared_ptr<Stream> out;  // ours to the router

  bool Send(const RpcPB& rpc) {
    Bytes body = EncodeRpc(rpc), frame;
    AppendUvarint(frame, body.size());
    frame.insert(frame.end(), body.begin(), body.end());
    auto s = out;
    return asio::co_spawn(
               s->strand(), [s, frame]() -> Task<bool> { co_return (co_await s->Write(frame)).ok(); }, asio::use_future)
        .get();
  }
  ~SilentPeer() {
    host->Stop();
    std::lock_guard l(mu);
    held.clear();
    out.reset();
  }
};

std::unique_ptr<SilentPeer> NewSilentPeer(const Router& target, const std::string& topic) {
  HostSettings s;
  s.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  s.threads = 1;
  auto sp = std::make_unique<SilentPeer>();
  sp->host = std::move(Host::New(std::move(s))).value();
  SilentPeer* raw = sp.get();
  sp->host->SetStreamHandler(kMeshsub11, [raw](std::shared_ptr<Stream> st) -> Task<void> {
    std::lock_guard l(raw->mu);
    raw->held.push_back(std::move(st));
    co_return;
  });
  EXPECT_TRUE(sp->host->ConnectBlocking(AddrOf(target)).ok());
  const PeerID to = target.host->ID();
  auto opened = asio::co_spawn(
      sp->host->io(),
      [raw, to, topic]() -> Task<bool> {
        std::vector<std::string> protos = {kMeshsub11};
        auto r = co_await raw->host->NewStream(to, protos);
        if (!r.ok()) co_return false;
        raw->out = *r;
        co_return true;
      },
      asio::use_future);
  EXPECT_TRUE(opened.get());
  RpcPB rpc;
  rpc.subscriptions = {{true, topic}};
  rpc.control.graft = {topic};
  EXPECT_TRUE(sp->Send(rpc));
  return sp;
}

size_t RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// Peers that graft and never read hold at most their share of memory while
// we publish, are dropped from the mesh and then disconnected; an honest
// peer beside them receives everything.
TEST(GossipSub, SilentGraftersCostBoundedMemoryAndAreDropped) {
  const std::string topic = "$KVX/blocks/v1";
  GossipSubParams p = Fast();
  p.QueueFullPrune = std::chrono::milliseconds(500);
  p.QueueFullDisconnect = std::chrono::milliseconds(1500);
  auto v = NewRouter(p);
  auto honest = NewRouter(Fast());
  v->gs->Subscribe(topic, [](const PubSubMessage&) {});
  honest->gs->Subscribe(topic, [&](const PubSubMessage&) { honest->got++; });
  ASSERT_TRUE(honest->host->ConnectBlocking(AddrOf(*v)).ok());
  std::vector<std::unique_ptr<SilentPeer>> silent;
  for (int i = 0; i < 6; i++) silent.push_back(NewSilentPeer(*v, topic));
  ASSERT_TRUE(WaitFor([&] { return v->gs->MeshPeers(topic).size() == 7; }));

  const size_t before = RSSKiB();
  std::atomic<size_t> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), RSSKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const int n = 2000;
  const Bytes payload(10000, 'x');  // 20 MB in all, per peer
  for (int i = 0; i < n; i++) {
    Bytes m = payload;
    m[0] = static_cast<uint8_t>(i);
    m[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(v->gs->Publish(topic, std::move(m)).ok());
  }
  EXPECT_TRUE(WaitFor([&] { return honest->got.load() == n; }, 20000)) << honest->got.load();
  sampling = false;
  sampler.join();
  const size_t grownMiB = (peak.load() - before) / 1024;
  // Each silent peer may pin its 2 MiB queue plus what its stream's window
  // lets through, and the RSS is that of all eight hosts in this process,
  // with the 20 MB published passing through the sender and the honest
  // receiver: 50 to 64 MiB measured. Six unbounded queues would add 120 MB
  // on top.
  if (kRssMeasurable) {
    EXPECT_LT(grownMiB, 96u);
  }
  std::cout << "peak RSS growth " << grownMiB << " MiB\n";
  EXPECT_TRUE(WaitFor([&] { return v->host->PeerCount() == 1; }, 10000)) << v->host->PeerCount();
  EXPECT_EQ(v->gs->MeshPeers(topic), std::vector<PeerID>{honest->host->ID()});
}

// GRAFTs during a backoff and IWANT promises left unkept turn a peer's
// score negative, and the mesh lets it go.
TEST(GossipSub, GraftsDuringBackoffAndBrokenPromisesArePenalised) {
  const std::string topic = "$KVX/blocks/v1";
  GossipSubParams p = Fast();
  p.Score.IWantFollowup = std::chrono::milliseconds(200);
  auto v = NewRouter(p);
  v->gs->Subscribe(topic, [](const PubSubMessage&) {});
  auto grafter = NewSilentPeer(*v, topic);
  auto liar = NewSilentPeer(*v, topic);
  const PeerID g = grafter->host->ID(), l = liar->host->ID();
  auto inMesh = [&](const PeerID& id) {
    auto m = v->gs->MeshPeers(topic);
    return std::find(m.begin(), m.end(), id) != m.end();
  };
  ASSERT_TRUE(WaitFor([&] { return inMesh(g) && inMesh(l); }));

  // It leaves, then grafts again eight times within the backoff it was given.
  RpcPB prune;
  prune.control.prune = {{topic, {}, 60}};
  ASSERT_TRUE(grafter->Send(prune));
  for (int i = 0; i < 8; i++) {
    RpcPB graft;
    graft.control.graft = {topic};
    ASSERT_TRUE(grafter->Send(graft));
  }
  // PRUNEs for topics we are not in leave nothing behind.
  RpcPB junk;
  for (int i = 0; i < 5000; i++) junk.control.prune.push_back({"made-up-" + std::to_string(i), {}, 3600});
  ASSERT_TRUE(grafter->Send(junk));
  // Ten announcements of messages it never sends when asked.
  for (int i = 0; i < 10; i++) {
    RpcPB ihave;
    ihave.control.ihave = {{topic, {B("no-such-message-" + std::to_string(i))}}};
    ASSERT_TRUE(liar->Send(ihave));
  }
  EXPECT_TRUE(WaitFor([&] { return v->gs->Score(g) < 0 && v->gs->Score(l) < 0; }, 5000))
      << v->gs->Score(g) << " " << v->gs->Score(l);
  EXPECT_TRUE(WaitFor([&] { return !inMesh(g) && !inMesh(l); }, 3000));
  // Penalties, not graylisting: both stay connected.
  EXPECT_GT(v->gs->Score(g), p.Score.GossipThreshold);
  EXPECT_EQ(v->host->PeerCount(), 2u);
  EXPECT_EQ(v->gs->Stats().backoffs, 2u);  // both, on the real topic only
}

}  // namespace
}  // namespace tallyrig::p2p
