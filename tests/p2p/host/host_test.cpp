// Hosts talking to each other over TCP on loopback (inside the test binary's
// private network namespace): upgrade, identify, ping, stream negotiation
// with fallback, flow control under many concurrent streams, and the
// failure paths that a peer can provoke.
#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "host_await.h"
#include "p2p/block_on.h"
#include "p2p/host/host.h"
#include "p2p/transport/tcp.h"

namespace tallyrig::p2p {
namespace {

using namespace std::chrono_literals;
constexpr const char* kEcho = "/echo/1.0.0";

using testutil::Await;
using testutil::Eventually;

HostSettings Listening() {
  HostSettings s;
  s.listen.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value());
  return s;
}

std::unique_ptr<Host> NewHost(HostSettings s = Listening()) {
  auto h = Host::New(std::move(s));
  EXPECT_TRUE(h.ok()) << h.error().message();
  return std::move(h).value();
}

Task<void> Echo(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n.ok()) co_return;
    if (*n == 0) break;
    auto st = co_await s->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!st.ok()) co_return;
  }
  co_await s->Finish();
}

// Sends size patterned bytes on a new echo stream while reading them back.
Task<Status> EchoCheck(Host& h, PeerID peer, size_t size, uint8_t seed) {
  std::vector<std::string> protos{kEcho};
  auto opened = co_await h.NewStream(peer, protos);
  if (!opened.ok()) co_return opened.error();
  auto s = *opened;
  auto out = std::make_shared<Bytes>(size);
  for (size_t i = 0; i < size; i++) (*out)[i] = static_cast<uint8_t>(i * 7 + seed);
  auto wrote = std::make_shared<std::promise<Status>>();
  auto wrote_f = wrote->get_future();
  auto writer = [s, out, wrote]() -> Task<void> {
    auto st = co_await s->Write(*out);
    if (st.ok()) st = co_await s->CloseWrite();
    wrote->set_value(st);
  };
  asio::co_spawn(s->strand(), std::move(writer), asio::detached);
  Bytes in(size);
  auto st = co_await s->ReadExact(in);
  if (st.ok()) {
    uint8_t extra;
    auto n = co_await s->ReadSome(std::span<uint8_t>(&extra, 1));
    if (!n.ok() || *n != 0) st = Error("stream did not end after the echo");
  }
  if (!st.ok()) s->Reset();
  while (wrote_f.wait_for(0s) != std::future_status::ready) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  if (!st.ok()) co_return st;
  auto ws = wrote_f.get();
  if (!ws.ok()) co_return ws;
  if (in != *out) co_return Error("echo data differs");
  co_return Ok();
}

// Many echo streams at once; the first failure, if any.
Task<Status> ManyEchoes(Host& h, PeerID peer, int streams, size_t size) {
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<int>(streams);
  auto first = std::make_shared<std::optional<Error>>();
  for (int i = 0; i < streams; i++) {
    auto one = [&h, peer, size, i, left, first]() -> Task<void> {
      auto st = co_await EchoCheck(h, peer, size, static_cast<uint8_t>(i));
      if (!st.ok() && !*first) *first = st.error();
      --*left;
    };
    asio::co_spawn(ex, std::move(one), asio::detached);
  }
  while (*left > 0) {
    asio::steady_timer t(ex, 2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  if (*first) co_return **first;
  co_return Ok();
}

TEST(Host, ConnectIdentifyPingAndEchoManyStreams) {
  auto a = NewHost(), b = NewHost();
  b->SetStreamHandler(kEcho, Echo);
  auto baddr = b->ListenAddrs().at(0);
  ASSERT_TRUE(Await(*a, a->Connect(b->ID(), {baddr})).ok());
  EXPECT_EQ(a->PeerCount(), 1u);
  EXPECT_EQ(a->ConnectedPeers().at(0), b->ID());
  ASSERT_TRUE(Eventually([&] { return b->PeerCount() == 1; }));
  EXPECT_EQ(b->ConnectedPeers().at(0), a->ID());

  auto rtt = Await(*a, a->Ping(b->ID()));
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();

  // Identify ran by itself on the new connection, in both directions.
  ASSERT_TRUE(Eventually([&] {
    auto info = a->PeerStoreGet(b->ID());
    return info && !info->protocols.empty();
  }));
  auto info = *a->PeerStoreGet(b->ID());
  EXPECT_NE(std::find(info.protocols.begin(), info.protocols.end(), kEcho), info.protocols.end());
  EXPECT_NE(std::find(info.protocols.begin(), info.protocols.end(), kPingProtocol), info.protocols.end());
  EXPECT_NE(std::find(info.addrs.begin(), info.addrs.end(), baddr), info.addrs.end());
  EXPECT_EQ(info.agent_version, "tallyrigd");
  ASSERT_TRUE(Eventually([&] {
    auto back = b->PeerStoreGet(a->ID());
    return back && !back->protocols.empty();
  }));

  // Flow control: many windows' worth on one stream, and many streams at once.
  auto big = Await(*a, EchoCheck(*a, b->ID(), 4 << 20, 1));
  EXPECT_TRUE(big.ok()) << big.error().message();
  auto many = Await(*a, ManyEchoes(*a, b->ID(), 100, 128 * 1024));
  EXPECT_TRUE(many.ok()) << many.error().message();

  // A second Connect reuses the connection.
  ASSERT_TRUE(Await(*a, a->Connect(b->ID(), {baddr})).ok());
  EXPECT_EQ(a->PeerCount(), 1u);
}

TEST(Host, StreamNegotiationFallsBackAndRefuses) {
  auto a = NewHost(), b = NewHost();
  b->SetStreamHandler(kEcho, Echo);
  ASSERT_TRUE(Await(*a, a->Connect(b->ID(), {b->ListenAddrs().at(0)})).ok());
  // The listener says "na" to the first proposal; the second is taken.
  auto s = Await(*a, a->NewStream(b->ID(), {"/tls/1.0.0", kEcho}));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->Protocol(), kEcho);
  (*s)->Reset();
  auto none = Await(*a, a->NewStream(b->ID(), {"/nope/1.0.0"}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "protocols not supported");
  b->RemoveStreamHandler(kEcho);
  EXPECT_FALSE(Await(*a, a->NewStream(b->ID(), {kEcho})).ok());
  EXPECT_EQ(a->PeerCount(), 1u);  // refusals do not hurt the connection
}

TEST(Host, WrongPeerIDAndSelfDialAreRefused) {
  auto a = NewHost(), b = NewHost();
  auto stranger = PeerID::FromPublicKey(PrivateKey::GenerateEd25519()->GetPublic());
  auto st = Await(*a, a->Connect(stranger, {b->ListenAddrs().at(0)}));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("peer id mismatch"), std::string::npos) << st.error().message();
  EXPECT_EQ(a->PeerCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return b->PeerCount() == 0; }));

  auto self = Await(*a, a->Connect(a->ID(), {a->ListenAddrs().at(0)}));
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().message(), "dial to self attempted");
  EXPECT_TRUE(self.error().Is(ErrorKind::kSelfDial));
  auto none = a->ConnectBlocking(b->ListenAddrs().at(0));  // no /p2p part
  EXPECT_FALSE(none.ok());
}

// A thread waiting for the network wakes on the result, on the host's stop
// and on its own stop (which may close what the coroutine waits on), each at
// once rather than at the next poll.
TEST(Host, BlockOnEndsOnResultHostStopOrCallerStop) {
  auto h = NewHost();
  auto ex = h->io().get_executor();
  auto answer = []() -> Task<int> { co_return 7; };
  EXPECT_EQ(BlockOn(ex, answer(), h->StopToken()), std::optional<int>(7));

  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::hours(1));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto parked = [timer, ended]() -> Task<int> {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ended->store(true);
    co_return 1;
  };
  std::stop_source caller;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    caller.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = BlockOn(ex, parked(), h->StopToken(), caller.get_token(),
                   [&] { asio::post(ex, [timer] { timer->cancel(); }); });
  stopper.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(Eventually([&] { return ended->load(); }));

  auto forever = std::make_shared<asio::steady_timer>(ex, std::chrono::hours(1));
  auto stuck = [forever]() -> Task<int> {
    co_await forever->async_wait(asio::use_awaitable);
    co_return 1;
  };
  std::thread host_stopper([&] {
    std::this_thread::sleep_for(100ms);
    h->Stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(BlockOn(ex, stuck(), h->StopToken()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  host_stopper.join();
  EXPECT_FALSE(BlockOn(ex, answer(), h->StopToken()).has_value());
}

TEST(Host, PortInUseFailsCreation) {
  auto a = NewHost();
  HostSettings s;
  s.listen.push_back(a->ListenAddrs().at(0));
  auto b = Host::New(std::move(s));
  ASSERT_FALSE(b.ok());
  const auto& msg = b.error().message();
  EXPECT_EQ(msg.rfind("listen " + a->ListenAddrs().at(0).ToString() + ": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("in use"), std::string::npos) << msg;
}

TEST(Host, StopClosesConnectionsAndLateCallsFail) {
  auto a = NewHost(), b = NewHost();
  b->SetStreamHandler(kEcho, Echo);
  auto baddr = b->ListenAddrs().at(0);
  ASSERT_TRUE(
      b->ConnectBlocking(a->ListenAddrs().at(0).Encapsulate(Multiaddr::Parse("/p2p/" + a->ID().ToString()).value()))
          .ok());
  ASSERT_TRUE(Eventually([&] { return a->PeerCount() == 1; }));
  b->Stop();
  b->Stop();
  EXPECT_TRUE(Eventually([&] { return a->PeerCount() == 0; }));
  EXPECT_EQ(b->PeerCount(), 0u);
  EXPECT_FALSE(b->ConnectBlocking(a->ListenAddrs().at(0)).ok());
  // b no longer listens: a cannot reach it.
  auto again = Await(*a, a->Connect(b->ID(), {baddr}));
  EXPECT_FALSE(again.ok());
}

// Two hosts on one shared loop (the daemon's way): they connect, ping and
// echo, and one's Stop closes its connections while the loop runs on for
// the other; once both have stopped the loop's owner ends it, and only
// then do the hosts go.
TEST(Host, TwoHostsShareOneLoopAndStopWithoutEndingIt) {
  IoRuntime rt("io", 2);
  auto shared = [&rt] {
    HostSettings s = Listening();
    s.runtime = &rt;
    return NewHost(std::move(s));
  };
  auto a = shared(), b = shared();
  b->SetStreamHandler(kEcho, Echo);
  ASSERT_TRUE(Await(*a, a->Connect(b->ID(), {b->ListenAddrs().at(0)})).ok());
  auto rtt = Await(*a, a->Ping(b->ID()));
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();
  auto echo = Await(*a, EchoCheck(*a, b->ID(), 256 * 1024, 3));
  EXPECT_TRUE(echo.ok()) << echo.error().message();
  b->Stop();
  EXPECT_TRUE(b->LoopEnded().stop_requested());
  EXPECT_FALSE(rt.Ended().stop_requested());
  EXPECT_TRUE(Eventually([&] { return a->PeerCount() == 0; }));
  a->Stop();
  rt.Shutdown();
  a.reset();
  b.reset();
}

TEST(Host, SilentInboundConnectionIsDroppedAfterHandshakeTimeout) {
  HostSettings s = Listening();
  s.handshake_timeout = 200ms;
  auto b = NewHost(std::move(s));
  auto ep = b->ListenAddrs().at(0).AsTcp().value();
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address(ep.ip), ep.port});
  // The host speaks first (its multistream header), then gives up on us.
  std::vector<uint8_t> buf(256);
  boost::system::error_code ec;
  auto start = std::chrono::steady_clock::now();
  size_t total = 0;
  for (;;) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    total += n;
  }
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GT(total, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(b->PeerCount(), 0u);
}

TEST(Host, ConnectionManagerTrimsToLowWater) {
  HostSettings s = Listening();
  s.conn_high_water = 3;
  s.conn_low_water = 2;
  s.conn_grace = 0s;
  s.conn_silence = 0s;
  auto hub = NewHost(std::move(s));
  std::vector<std::unique_ptr<Host>> spokes;
  for (int i = 0; i < 4; i++) {
    spokes.push_back(NewHost());
    ASSERT_TRUE(Await(*spokes.back(), spokes.back()->Connect(hub->ID(), {hub->ListenAddrs().at(0)})).ok());
  }
  EXPECT_TRUE(Eventually([&] { return hub->PeerCount() == 2; })) << hub->PeerCount();
}

TEST(Host, AddressFactoryRewritesAnnouncedAddresses) {
  HostSettings s = Listening();
  auto lan = Multiaddr::Parse("/ip4/192.168.7.7/tcp/4020").value();
  s.addrs_factory = [lan](std::vector<Multiaddr> v) {
    v.push_back(lan);
    return v;
  };
  auto h = NewHost(std::move(s));
  auto addrs = h->Addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0], h->ListenAddrs()[0]);
  EXPECT_EQ(addrs[1], lan);
  // 0.0.0.0 is reported as the interface addresses (only loopback here).
  HostSettings any;
  any.listen.push_back(Multiaddr::Parse("/ip4/0.0.0.0/tcp/0").value());
  auto g = NewHost(std::move(any));
  auto ga = g->Addrs();
  ASSERT_EQ(ga.size(), 1u);
  EXPECT_EQ(ga[0].AsTcp()->ip, "127.0.0.1");
}

}  // namespace
}  // namespace tallyrig::p2p
