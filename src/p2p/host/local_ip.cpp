#include "p2p/host/local_ip.h"

#include <algorithm>

#include "util/log.h"

namespace tallyrig::p2p {

namespace {
// Any routable address serves: a UDP connect only selects the route.
constexpr const char* kProbeAddress = "8.8.8.8";
constexpr uint16_t kProbePort = 80;
}  // namespace

std::string resolveLocalIP() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (ec) return "";
  s.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4(kProbeAddress), kProbePort), ec);
  if (ec) return "";
  auto local = s.local_endpoint(ec);
  s.close();
  if (ec) return "";
  auto a = local.address();
  if (a.is_loopback() || a.is_unspecified()) return "";
  return a.to_string();
}

AddrsFactory LanAddrsFactory(Multiaddr lan) {
  return [lan = std::move(lan)](std::vector<Multiaddr> addrs) {
    if (std::find(addrs.begin(), addrs.end(), lan) == addrs.end()) addrs.push_back(lan);
    return addrs;
  };
}

AddrsFactory LanAddrsFactoryForPort(int64_t port) {
  std::string ip = resolveLocalIP();
  if (ip.empty()) return nullptr;
  auto lan = Multiaddr::Parse(fmt::format("/ip4/{}/tcp/{}", ip, port));
  if (!lan.ok()) return nullptr;
  Logf("[gossip] AddrsFactory: injecting LAN address {}", lan->ToString());
  return LanAddrsFactory(std::move(lan).value());
}

}  // namespace tallyrig::p2p
