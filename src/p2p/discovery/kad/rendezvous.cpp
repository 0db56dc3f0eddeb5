#include "p2p/discovery/kad/rendezvous.h"

#include "p2p/crypto.h"

namespace tallyrig::p2p {

Bytes Sha256Multihash(std::span<const uint8_t> data) {
  Bytes out{0x12, 0x20};
  Bytes h = Sha256(data);
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

Bytes CidV1Raw(const Bytes& multihash) {
  // Sized first: g++ 12 warns falsely about inserting into a two-byte
  // vector built from an initializer list (-Warray-bounds).
  Bytes out(2 + multihash.size());
  out[0] = 0x01;
  out[1] = 0x55;
  std::copy(multihash.begin(), multihash.end(), out.begin() + 2);
  return out;
}

std::string CidToString(const Bytes& cid) {
  static const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = "b";
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : cid) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Bytes RoutingDiscovery::NamespaceKey(const std::string& ns) { return Sha256Multihash(AsBytes(ns)); }

Status RoutingDiscovery::Advertise(const std::string& ns, std::chrono::steady_clock::duration timeout) {
  return dht_.ProvideBlocking(NamespaceKey(ns), timeout);
}

void RoutingDiscovery::FindPeers(const std::string& ns, size_t limit, std::chrono::steady_clock::duration timeout,
                                 std::function<void(const PeerInfo&)> on_found) {
  dht_.FindProvidersBlocking(NamespaceKey(ns), limit, timeout, std::move(on_found));
}

}  // namespace tallyrig::p2p
