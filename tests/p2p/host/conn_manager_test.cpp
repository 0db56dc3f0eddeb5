// The connection manager: which connections a trim and the inbound ceiling
// close (as pure decisions on a chosen clock), and on real hosts that an
// established mesh peer survives a churn of fresh connections while the
// count comes back under the high watermark on the timer alone.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "p2p/gossipsub/router.h"
#include "p2p/host/conn_manager.h"
#include "p2p/host/host.h"
#include "raw_peer.h"

namespace tallyrig::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PeerID NewID() { return PeerID::FromPublicKey(PrivateKey::GenerateEd25519().value().GetPublic()); }

// Named connections on a fixed clock; keys are addresses of the names.
struct Fixture {
  explicit Fixture(ConnManagerSettings s) : cm(s) {}
  ConnManager cm;
  Clock::time_point t0 = Clock::now();
  std::map<std::string, std::unique_ptr<std::string>> names;
  std::map<std::string, PeerID> peers;

  ConnManager::Key Key(const std::string& n) {
    auto& slot = names[n];
    if (!slot) slot = std::make_unique<std::string>(n);
    return slot.get();
  }
  PeerID Peer(const std::string& p) {
    auto it = peers.find(p);
    if (it == peers.end()) it = peers.emplace(p, NewID()).first;
    return it->second;
  }
  // Adds connection n of peer p from ip, opened at t0 + at.
  std::vector<std::string> Add(const std::string& n, const std::string& p, const std::string& ip, bool outbound,
                               Clock::duration at) {
    return Names(cm.Add(Key(n), ConnManager::ConnInfo{Peer(p), ip, outbound, t0 + at}));
  }
  std::vector<std::string> Trim(Clock::duration at) { return Names(cm.Trim(t0 + at)); }
  std::vector<std::string> Names(const std::vector<ConnManager::Key>& keys) {
    std::vector<std::string> out;
    for (auto k : keys) out.push_back(*static_cast<const std::string*>(k));
    return out;
  }
};

TEST(ConnManager, TrimKeepsProtectedOutboundAndEstablishedPeersLongest) {
  ConnManagerSettings s;
  s.low_water = 2;
  s.high_water = 4;
  s.grace = 10s;
  s.silence = 5s;
  Fixture f(s);
  f.cm.SetProtectedSource("mesh", [&] { return std::vector<PeerID>{f.Peer("mesh")}; });
  EXPECT_TRUE(f.Add("mesh", "mesh", "1.1.1.1", false, 0s).empty());
  EXPECT_TRUE(f.Add("dialled", "d", "2.2.2.2", true, 1s).empty());
  EXPECT_TRUE(f.Add("old", "o", "3.3.3.3", false, 2s).empty());
  EXPECT_TRUE(f.Add("newer", "n", "3.3.3.3", false, 3s).empty());
  // Fifth connection: over the high watermark, but all are in their grace
  // period.
  EXPECT_TRUE(f.Add("fresh", "f", "4.4.4.4", false, 5s).empty());
  // The timer's trim after the grace period of the first four: the newest
  // established inbound goes first, then the older one, then our own dial;
  // the mesh peer and the connection still in its grace period stay.
  EXPECT_EQ(f.Trim(13s), (std::vector<std::string>{"newer", "old", "dialled"}));
  EXPECT_EQ(f.cm.Count(), 2u);
  // Closed ones leave for good; Remove of a victim changes no count.
  f.cm.Remove(f.Key("old"));
  EXPECT_EQ(f.cm.Count(), 2u);
  // Over the watermark again: nothing within the silence period, then a trim.
  EXPECT_TRUE(f.Add("a", "a", "5.5.5.5", false, 14s).empty());
  EXPECT_TRUE(f.Add("b", "b", "5.5.5.5", false, 15s).empty());
  EXPECT_TRUE(f.Add("c", "c", "5.5.5.5", false, 16s).empty());
  EXPECT_TRUE(f.Trim(17s).empty());
  // The crowded address goes before the lone one, newest first.
  EXPECT_EQ(f.Trim(30s), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(ConnManager, InboundCeilingHoldsDuringGraceAndLetsNewcomersIn) {
  ConnManagerSettings s;
  s.high_water = 100;
  s.max_inbound = 4;
  s.grace = 60s;
  Fixture f(s);
  f.cm.Protect(f.Peer("boot"), "bootstrap");
  EXPECT_TRUE(f.Add("boot", "boot", "1.1.1.1", false, 0s).empty());
  EXPECT_TRUE(f.Add("honest", "h", "2.2.2.2", false, 0s).empty());
  EXPECT_TRUE(f.Add("ours", "o", "9.9.9.9", true, 70s).empty());  // outbound: not counted
  EXPECT_TRUE(f.Add("x1", "x1", "6.6.6.6", false, 70s).empty());
  EXPECT_TRUE(f.Add("x2", "x2", "6.6.6.6", false, 71s).empty());
  // Every further inbound connection pushes out a fresh one at once: from
  // the crowded address first, oldest first. The newcomer from elsewhere
  // stays, and so do the established and the protected peer.
  struct Step {
    const char* name;
    const char* ip;
    std::vector<std::string> closed;
  };
  const std::vector<Step> steps = {
      {"newcomer", "7.7.7.7", {"x1"}},
      {"x3", "6.6.6.6", {"x2"}},
      {"x4", "6.6.6.6", {"x3"}},
      {"x5", "6.6.6.6", {"x4"}},
      // Among addresses of one connection each, the oldest fresh one goes:
      // a newcomer outlives as many arrivals as there is room for fresh ones.
      {"y", "8.8.8.8", {"newcomer"}},
  };
  int i = 0;
  for (const auto& st : steps) {
    EXPECT_EQ(f.Add(st.name, st.name, st.ip, false, 72s + std::chrono::seconds(i++)), st.closed) << st.name;
    EXPECT_EQ(f.cm.InboundCount(), 4u) << st.name;
  }
  EXPECT_EQ(f.cm.Count(), 5u);
}

TEST(ConnManager, ProtectionCoversOneConnectionPerPeerAndTagsStack) {
  ConnManagerSettings s;
  s.max_inbound = 2;
  s.grace = 60s;
  Fixture f(s);
  f.cm.Protect(f.Peer("p"), "bootstrap");
  f.cm.Protect(f.Peer("p"), "kad");
  EXPECT_TRUE(f.Add("p1", "p", "1.1.1.1", false, 0s).empty());
  EXPECT_TRUE(f.Add("p2", "p", "1.1.1.1", false, 1s).empty());
  // One identity does not shelter a crowd: its younger connections go.
  EXPECT_EQ(f.Add("p3", "p", "1.1.1.1", false, 2s), (std::vector<std::string>{"p2"}));
  EXPECT_EQ(f.Add("p4", "p", "1.1.1.1", false, 3s), (std::vector<std::string>{"p3"}));
  EXPECT_TRUE(f.cm.Unprotect(f.Peer("p"), "kad"));
  EXPECT_TRUE(f.cm.IsProtected(f.Peer("p")));
  EXPECT_FALSE(f.cm.Unprotect(f.Peer("p"), "bootstrap"));
  EXPECT_FALSE(f.cm.IsProtected(f.Peer("p")));
  // Unprotected now: the oldest fresh one goes like any other.
  EXPECT_EQ(f.Add("q", "q", "2.2.2.2", false, 4s), (std::vector<std::string>{"p1"}));
}

// ------------------------------------------------------------ real hosts

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct Node {
  std::unique_ptr<Host> host;
  std::shared_ptr<GossipSub> gs;
  ~Node() {
    host->ConnMgr().SetProtectedSource("mesh", nullptr);
    gs->Stop();
    gs->WaitIdle(3s);
    host->Stop();
  }
};

std::unique_ptr<Node> NewNode(HostSettings s) {
  s.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto n = std::make_unique<Node>();
  n->host = Host::New(std::move(s)).value();
  GossipSubParams p;
  p.HeartbeatInitialDelay = 20ms;
  p.HeartbeatInterval = 100ms;
  n->gs = GossipSub::New(*n->host, p);
  return n;
}

TEST(ConnManager, MeshPeerKeepsItsConnectionWhileFreshConnectionsChurn) {
  const std::string topic = "t";
  HostSettings s;
  s.conn_low_water = 8;
  s.conn_high_water = 12;
  s.conn_max_inbound = 16;
  s.conn_grace = 1500ms;
  s.conn_silence = 200ms;
  auto node = NewNode(s);
  std::weak_ptr<GossipSub> weak = node->gs;
  node->host->ConnMgr().SetProtectedSource("mesh", [weak, topic] {
    auto gs = weak.lock();
    return gs ? gs->MeshPeers(topic) : std::vector<PeerID>{};
  });
  auto mesh = NewNode(HostSettings{});
  node->gs->Subscribe(topic, [](const PubSubMessage&) {});
  mesh->gs->Subscribe(topic, [](const PubSubMessage&) {});
  auto addr = node->host->ListenAddrs().at(0);
  std::promise<Status> dialled;
  asio::co_spawn(mesh->host->io(), mesh->host->Connect(node->host->ID(), {addr}),
                 [&](std::exception_ptr, Status st) { dialled.set_value(st); });
  ASSERT_TRUE(dialled.get_future().get().ok());
  ASSERT_TRUE(WaitFor(
      [&] {
        auto m = node->gs->MeshPeers(topic);
        return std::find(m.begin(), m.end(), mesh->host->ID()) != m.end();
      },
      5s));
  // Past its grace period, the mesh peer is established; then 300 fresh
  // connections arrive, 25 at a time, each held open. They come from many
  // addresses so that the per-address handshake cap does not thin them out.
  std::this_thread::sleep_for(1600ms);
  asio::io_context io;
  auto ep = addr.AsTcp().value();
  asio::ip::tcp::endpoint to(asio::ip::make_address(ep.ip), ep.port);
  std::vector<testing::RawConn> held;
  std::atomic<int> done{0}, upgraded{0};
  for (int wave = 0; wave < 300 / 25; wave++) {
    for (int i = 0; i < 25; i++) {
      std::string from = "127.0." + std::to_string(1 + wave) + "." + std::to_string(2 + i);
      auto one = [&, from]() -> Task<void> {
        auto r = co_await testing::RawUpgrade(to, from);
        if (r.ok()) {
          held.push_back(*r);
          upgraded++;
        }
        done++;
      };
      asio::co_spawn(io, std::move(one), asio::detached);
    }
    io.restart();
    io.run();
    EXPECT_TRUE(node->host->IsConnected(mesh->host->ID())) << "wave " << wave;
    // The ceiling holds throughout (a closed connection leaves the host's
    // count once its session has flushed, a moment later).
    EXPECT_LE(node->host->ConnMgr().InboundCount(), 16u);
  }
  EXPECT_EQ(done.load(), 300);
  EXPECT_GT(upgraded.load(), 250);
  // No new connection comes now: the timer alone trims below the high
  // watermark. Where it lands depends on the clock: a trim closes only
  // connections past their grace period, so one that runs while the last
  // wave is still in grace stops above the low watermark, and a count
  // between the watermarks is left alone. (The exact low-watermark target is
  // covered with a fake clock above.)
  const size_t after_waves = node->host->ConnMgr().InboundCount();
  EXPECT_TRUE(WaitFor([&] { return node->host->PeerCount() <= 12; }, 8s))
      << node->host->PeerCount() << " peers, " << after_waves << " inbound after the waves";
  EXPECT_GE(node->host->PeerCount(), 8u);
  EXPECT_TRUE(node->host->IsConnected(mesh->host->ID()));
}

}  // namespace
}  // namespace tallyrig::p2p
