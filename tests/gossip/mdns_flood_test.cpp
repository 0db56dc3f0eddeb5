// A flood of forged mDNS announcements on the real stack (a private network
// namespace whose loopback carries multicast): 500 packets, each naming a new
// peer with 32 addresses that accept TCP and then never answer. Discovery
// must hold its threads and its dial queue to fixed bounds meanwhile.
#include <dirent.h>

#include <gtest/gtest.h>

#include <thread>

#include "gossip/discovery.h"
#include "util/log.h"

namespace tallyrig::gossip {
namespace {

using namespace std::chrono_literals;

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

TEST(MdnsFlood, ForgedAnnouncementsCostNoThreadsAndABoundedQueue) {
  if (p2p::MulticastInterfaces().empty()) GTEST_SKIP() << "no multicast-capable interface (run in the test namespace)";
  SetLogSink([](std::string_view) {});  // 500 failed dials would only be noise
  p2p::HostSettings hs;
  hs.listen.push_back(p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value());
  auto host = p2p::Host::New(std::move(hs)).value();
  std::stop_source stop;
  auto svc = std::make_unique<DiscoveryService>(*host, stop.get_token());
  svc->StartMdns();

  // 32 listeners that never accept: a dial connects and then waits for a
  // handshake that never comes.
  p2p::asio::io_context io;
  std::vector<p2p::asio::ip::tcp::acceptor> silent;
  std::vector<p2p::Multiaddr> addrs;
  for (int i = 0; i < 32; i++) {
    silent.emplace_back(io, p2p::asio::ip::tcp::endpoint(p2p::asio::ip::make_address("127.0.0.1"), 0));
    addrs.push_back(
        p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(silent.back().local_endpoint().port())).value());
  }
  const size_t before = ThreadCount();

  p2p::asio::ip::udp::socket out(io, p2p::asio::ip::udp::v4());
  out.set_option(p2p::asio::ip::multicast::outbound_interface(p2p::asio::ip::make_address_v4("127.0.0.1")));
  out.set_option(p2p::asio::ip::multicast::enable_loopback(true));
  p2p::asio::ip::udp::endpoint group(p2p::asio::ip::make_address("224.0.0.251"), 5353);
  const std::string service = std::string(kMdnsServiceName) + ".local";
  size_t peak = before;
  for (int i = 0; i < 500; i++) {
    auto id = p2p::PeerID::FromPublicKey(p2p::PrivateKey::GenerateEd25519().value().GetPublic());
    auto resp = p2p::mdns::BuildResponse(p2p::mdns::BuildQuery(service), service, p2p::mdns::RandomInstanceName(), id,
                                         addrs);
    ASSERT_TRUE(resp);
    auto bytes = resp->Encode().value();
    out.send_to(p2p::asio::buffer(bytes), group);
    std::this_thread::sleep_for(1ms);  // paced: the socket buffer is finite, and not the point here
    peak = std::max(peak, ThreadCount());
  }
  // Watch for a while: finds keep arriving at the queue, dials hang.
  for (int i = 0; i < 40; i++) {
    std::this_thread::sleep_for(50ms);
    peak = std::max(peak, ThreadCount());
    EXPECT_LE(svc->MdnsQueued(), DiscoverySettings{}.mdns_queue);
  }
  // Not a thread: the dialling tasks are coroutines on the host's threads.
  EXPECT_LE(peak, before) << "threads before " << before;
  // Nearly every find was forgotten rather than kept.
  EXPECT_GE(svc->MdnsDropped(), 400u);

  stop.request_stop();
  svc->Close();
  host->Stop();
  svc.reset();
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace tallyrig::gossip
