// Attacks on one host by a hostile peer, each with its bound: ping and
// stream floods from a raw yamux peer that never reads, data past a stream's
// window, length prefixes that announce megabytes and send nothing, and
// hundreds of silent sockets. An honest peer must still get through.
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host_await.h"
#include "p2p/discovery/kad/kad.h"
#include "p2p/host/host.h"
#include "p2p/host/multistream.h"
#include "p2p/security/noise.h"
#include "p2p/transport/tcp.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int64_t kMiB = 1 << 20;

int64_t RssBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// Samples this process's RSS until destroyed; Peak() is the largest seen.
class RssPeak {
 public:
  RssPeak() : base_(RssBytes()), peak_(base_) {
    th_ = std::thread([this] {
      while (!stop_) {
        int64_t r = RssBytes();
        if (r > peak_) peak_ = r;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~RssPeak() {
    stop_ = true;
    th_.join();
  }
  int64_t Growth() const { return peak_ - base_; }

 private:
  int64_t base_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Under the address sanitizer freed memory sits in a quarantine and every
// allocation carries redzones, so RSS says nothing about our own bounds there;
// the attack still runs and the other checks still hold.
void ExpectGrowthBelow(const RssPeak& rss, int64_t budget) {
  testing::Test::RecordProperty("rss_growth_kib", std::to_string(rss.Growth() / 1024));
  if (kSanitized) return;
  EXPECT_LT(rss.Growth(), budget) << "RSS grew by " << rss.Growth() / kMiB << " MiB";
}

using testutil::Await;
using testutil::Eventually;

std::unique_ptr<Host> NewHost(HostSettings s = {}) {
  s.listen.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value());
  auto h = Host::New(std::move(s));
  EXPECT_TRUE(h.ok()) << h.error().message();
  return std::move(h).value();
}

// An honest peer of ours connects and gets a ping answered, within limit.
void ExpectHonestPeerServed(Host& victim, std::chrono::milliseconds limit) {
  auto honest = NewHost();
  auto t0 = std::chrono::steady_clock::now();
  auto st = Await(*honest, honest->Connect(victim.ID(), {victim.ListenAddrs().at(0)}));
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto rtt = Await(*honest, honest->Ping(victim.ID()));
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, limit);
}

// A peer that speaks Noise and yamux by hand: it writes whatever frames it
// likes and reads only when told to.
class RawPeer {
 public:
  explicit RawPeer(Host& victim) {
    auto ep = victim.ListenAddrs().at(0).AsTcp().value();
    asio::ip::tcp::socket sock(io_);
    sock.connect({asio::ip::make_address(ep.ip), ep.port});
    auto tcp = std::make_shared<TcpConn>(std::move(sock));
    auto key = PrivateKey::GenerateEd25519().value();
    id_ = PeerID::FromPublicKey(key.GetPublic());
    PeerID expect = victim.ID();
    auto setup = [this, tcp, key, expect]() -> Task<Status> {
      auto b1 = std::make_shared<BufferedConn>(tcp);
      std::vector<std::string> sec{kNoiseProtocol}, mux{kYamuxProtocol};
      TR_CO_TRY((co_await MultistreamSelect(*b1, sec)));
      TR_CO_ASSIGN(auto noise, co_await NoiseHandshake(b1, key, true, expect));
      conn_ = std::make_shared<BufferedConn>(noise);
      TR_CO_TRY((co_await MultistreamSelect(*conn_, mux)));
      co_return Ok();
    };
    auto st = run(setup());
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
  const PeerID& id() const { return id_; }

  Status Write(std::span<const uint8_t> b) {
    auto c = conn_;
    auto fn = [c, b]() -> Task<Status> { co_return co_await c->Write(b); };
    return run(fn());
  }
  // Writes count frames made by frame(i), in large batches.
  Status Flood(size_t count, const std::function<yamux::Header(size_t)>& frame) {
    Bytes batch;
    for (size_t i = 0; i < count; i++) {
      uint8_t h[yamux::kHeaderSize];
      frame(i).Encode(h);
      batch.insert(batch.end(), h, h + sizeof h);
      if (batch.size() >= 60000 || i + 1 == count) {
        TR_TRY(Write(batch));
        batch.clear();
      }
    }
    return Ok();
  }
  // Reads until the connection ends or limit passes; true when it ended.
  bool ReadsToEnd(std::chrono::milliseconds limit) {
    auto c = conn_;
    auto fn = [c]() -> Task<Status> {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await c->ReadSome(buf);
        if (!n.ok()) co_return Ok();
        if (*n == 0) co_return Ok();
      }
    };
    asio::steady_timer t(io_, limit);
    bool timed_out = false;
    t.async_wait([&](boost::system::error_code ec) {
      if (!ec) {
        timed_out = true;
        c->Close();
      }
    });
    (void)run(fn());
    t.cancel();
    return !timed_out;
  }

 private:
  template <typename T>
  T run(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io_, [&out, t = std::move(task)]() mutable -> Task<void> { out.emplace(co_await std::move(t)); },
        asio::detached);
    io_.restart();
    while (!out && io_.run_one() > 0) {
    }
    return std::move(*out);
  }
  asio::io_context io_;
  PeerID id_;
  std::shared_ptr<BufferedConn> conn_;
};

TEST(HostLimits, PingFloodFromAPeerThatNeverReads) {
  auto victim = NewHost();
  RssPeak rss;
  RawPeer attacker(*victim);
  ASSERT_TRUE(Eventually([&] { return victim->IsConnected(attacker.id()); }));
  // 3 M pings are 36 MB of input; answering each would queue as much.
  size_t pings = kSanitized ? 300'000 : 3'000'000;
  auto st = attacker.Flood(pings, [](size_t i) {
    return yamux::Header{0, yamux::kTypePing, yamux::kFlagSYN, 0, static_cast<uint32_t>(i)};
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  ExpectHonestPeerServed(*victim, 2000ms);
  ExpectGrowthBelow(rss, 16 * kMiB);
  // Dropping the extra answers is all it costs the attacker: it stays.
  EXPECT_TRUE(victim->IsConnected(attacker.id()));
}

TEST(HostLimits, StreamOpeningFloodFromAPeerThatNeverReadsEndsItsSession) {
  auto victim = NewHost();
  RssPeak rss;
  RawPeer attacker(*victim);
  ASSERT_TRUE(Eventually([&] { return victim->IsConnected(attacker.id()); }));
  // Every SYN is answered (an ACK, or an RST once the stream limit is
  // reached); far more answers than the socket buffers hold.
  auto st = attacker.Flood(2'000'000, [](size_t i) {
    return yamux::Header{0, yamux::kTypeWindowUpdate, yamux::kFlagSYN, static_cast<uint32_t>(2 * i + 1), 0};
  });
  (void)st;  // the victim may hang up while we are still writing
  EXPECT_TRUE(Eventually([&] { return !victim->IsConnected(attacker.id()); }, 10000ms));
  // Its streams went with it.
  EXPECT_TRUE(Eventually([&] { return victim->resources().SystemStreams(true) == 0; }))
      << victim->resources().SystemStreams(true);
  ExpectGrowthBelow(rss, 24 * kMiB);
  ExpectHonestPeerServed(*victim, 2000ms);
}

TEST(HostLimits, DataBeyondAStreamWindowEndsTheSession) {
  struct Case {
    uint32_t length;
    bool closed;
  } cases[] = {{yamux::kInitialWindow, false}, {yamux::kInitialWindow + 1, true}};
  for (const auto& c : cases) {
    auto victim = NewHost();
    RawPeer attacker(*victim);
    ASSERT_TRUE(Eventually([&] { return victim->IsConnected(attacker.id()); }));
    Bytes frame(yamux::kHeaderSize + c.length, 'x');
    yamux::Header{0, yamux::kTypeData, yamux::kFlagSYN, 1, c.length}.Encode(frame.data());
    (void)attacker.Write(frame);
    if (c.closed) {
      EXPECT_TRUE(attacker.ReadsToEnd(3000ms)) << c.length;
      EXPECT_TRUE(Eventually([&] { return !victim->IsConnected(attacker.id()); })) << c.length;
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(victim->IsConnected(attacker.id())) << c.length;
    }
  }
}

TEST(HostLimits, UnfilledLengthPrefixesCostOnlyWhatArrived) {
  auto victim = NewHost();
  auto dht = KadDHT::New(*victim);
  ASSERT_TRUE(dht.ok()) << dht.error().message();
  auto attacker = NewHost();
  ASSERT_TRUE(Await(*attacker, attacker->Connect(victim->ID(), {victim->ListenAddrs().at(0)})).ok());
  RssPeak rss;
  // Each stream announces a 4 MiB request and sends 1 KiB of it.
  Bytes claim;
  AppendUvarint(claim, 4 << 20);
  claim.resize(claim.size() + 1024, 0x0a);
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 96; i++) {
    auto s = Await(*attacker, attacker->NewStream(victim->ID(), {kKadProtocol}));
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().message();
    ASSERT_TRUE(Await(*attacker, (*s)->Write(claim)).ok());
    streams.push_back(*s);
  }
  // All of it has arrived once the victim holds it.
  EXPECT_TRUE(Eventually([&] { return victim->resources().SystemMemory() >= 96u * 1024; }))
      << victim->resources().SystemMemory();
  EXPECT_LT(victim->resources().SystemMemory(), 96u * 256 * 1024);
  ExpectGrowthBelow(rss, 16 * kMiB);
  ExpectHonestPeerServed(*victim, 2000ms);
  for (auto& s : streams) s->Reset();
  streams.clear();
  EXPECT_TRUE(Eventually([&] { return victim->resources().SystemMemory() == 0; }));
}

TEST(HostLimits, DelimitedMessagesAreBoundByTheStreamMemoryLimit) {
  constexpr const char* kProto = "/delimited/1.0.0";
  struct Case {
    uint64_t stream_memory;
    size_t size;
    bool read;
  } cases[] = {{8 * kMiB, 3 * kMiB, true}, {1 * kMiB, 3 * kMiB, false}};
  for (const auto& c : cases) {
    HostSettings hs;
    hs.limits.stream_memory = c.stream_memory;
    auto victim = NewHost(hs);
    std::promise<size_t> got;
    auto got_f = got.get_future();
    victim->SetStreamHandler(kProto, [&got](std::shared_ptr<Stream> s) -> Task<void> {
      auto m = co_await s->ReadDelimited(4 * kMiB);
      got.set_value(m.ok() ? m->size() : 0);
      if (!m.ok()) s->Reset();
    });
    auto peer = NewHost();
    ASSERT_TRUE(Await(*peer, peer->Connect(victim->ID(), {victim->ListenAddrs().at(0)})).ok());
    auto s = Await(*peer, peer->NewStream(victim->ID(), {kProto}));
    ASSERT_TRUE(s.ok()) << s.error().message();
    Bytes msg(c.size, 7);
    (void)Await(*peer, (*s)->WriteDelimited(msg));
    ASSERT_EQ(got_f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got_f.get(), c.read ? c.size : 0u) << c.stream_memory;
    // Either way the connection stays.
    EXPECT_TRUE(victim->IsConnected(peer->ID()));
  }
}

TEST(HostLimits, SilentSocketsCannotLockOutAnHonestPeer) {
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 4096 && nofile.rlim_max > nofile.rlim_cur) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  auto victim = NewHost();
  const auto& limits = victim->resources().limits();
  auto ep = victim->ListenAddrs().at(0).AsTcp().value();
  asio::ip::tcp::endpoint target(asio::ip::make_address(ep.ip), ep.port);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> silent;
  auto open_from = [&](const std::string& ip) {
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::make_address(ip), 0});
    s.connect(target);
    silent.push_back(std::move(s));
  };
  // One address cannot hold more than its share.
  for (int i = 0; i < 20; i++) open_from("127.9.9.9");
  EXPECT_TRUE(Eventually([&] { return victim->PendingInbound() == limits.pending_inbound_per_ip; }))
      << victim->PendingInbound();
  // Many addresses: the total stays at its cap, the oldest making room.
  for (int i = 0; i < 1000; i++) open_from(fmt::format("127.1.{}.{}", i / 250, i % 250 + 1));
  ASSERT_TRUE(Eventually([&] { return victim->PendingInbound() == limits.pending_inbound; }))
      << victim->PendingInbound();
  ExpectHonestPeerServed(*victim, 2000ms);
  EXPECT_LE(victim->PendingInbound(), limits.pending_inbound);
}

TEST(HostLimits, InboundConnectionThatNeverSpeaksIsClosedSoon) {
  HostSettings hs;
  hs.limits.first_bytes_timeout = 200ms;
  auto victim = NewHost(hs);
  auto ep = victim->ListenAddrs().at(0).AsTcp().value();
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address(ep.ip), ep.port});
  auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(256);
  boost::system::error_code ec;
  while (!ec) sock.read_some(asio::buffer(buf), ec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the handshake deadline is 15 s
  EXPECT_TRUE(Eventually([&] { return victim->PendingInbound() == 0; }));
}

}  // namespace
}  // namespace tallyrig::p2p
