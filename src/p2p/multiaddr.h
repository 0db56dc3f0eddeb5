// Multiaddrs: self-describing network addresses ("/ip4/1.2.3.4/tcp/4020/p2p/12D3…")
// in text and binary form. Each component is a protocol code (a varint) and
// its value; two multiaddrs are equal when their components are.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "p2p/peer_id.h"

namespace tallyrig::p2p {

namespace proto {
inline constexpr uint32_t kIP4 = 4, kTCP = 6, kUDP = 273, kDCCP = 33, kIP6 = 41, kIP6Zone = 42, kDNS = 53, kDNS4 = 54,
                          kDNS6 = 55, kDNSAddr = 56, kSCTP = 132, kUDT = 301, kUTP = 302, kP2P = 421, kTLS = 448,
                          kSNI = 449, kNoise = 454, kQUIC = 460, kQUICv1 = 461, kWebTransport = 465, kHTTP = 480,
                          kHTTPS = 443, kWS = 477, kWSS = 478, kWebRTCDirect = 280, kWebRTC = 281, kP2PCircuit = 290;
}

struct MultiaddrComponent {
  uint32_t code = 0;
  Bytes value;  // binary form of the value (empty for protocols without one)
  bool operator==(const MultiaddrComponent&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(std::span<const uint8_t> b);

  bool empty() const { return components_.empty(); }
  const std::vector<MultiaddrComponent>& components() const { return components_; }
  std::string ToString() const;
  Bytes ToBytes() const;

  // The peer ID of the last /p2p component, if any.
  std::optional<PeerID> GetPeerID() const;
  // This address without a trailing /p2p component.
  Multiaddr WithoutPeerID() const;
  Multiaddr Encapsulate(const Multiaddr& tail) const;

  // For /ip4|ip6/…/tcp/PORT (optionally followed by /p2p): address and port.
  struct TcpEndpoint {
    std::string ip;
    bool v6 = false;
    uint16_t port = 0;
  };
  std::optional<TcpEndpoint> AsTcp() const;
  static Multiaddr FromTcp(const std::string& ip, bool v6, uint16_t port);

  bool operator==(const Multiaddr& o) const { return components_ == o.components_; }

 private:
  std::vector<MultiaddrComponent> components_;
};

}  // namespace tallyrig::p2p
