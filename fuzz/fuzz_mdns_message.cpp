// mDNS packets from anyone on the local network: the DNS message decoder,
// then both things the service does with a decoded packet (answer a query,
// learn peers from a response). A decoded message that encodes must decode
// again and encode to the same bytes.
#include <cstdlib>

#include "p2p/discovery/mdns.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

struct Fixture {
  PeerID self;
  std::vector<Multiaddr> addrs;
};

const Fixture& Fix() {
  static const Fixture f = [] {
    Fixture f;
    auto key = PrivateKey::GenerateEd25519();
    if (!key.ok()) std::abort();
    f.self = PeerID::FromPublicKey(key->GetPublic());
    for (const char* a : {"/ip4/10.0.0.2/tcp/4001", "/ip6/fe80::1/tcp/4001"}) {
      auto ma = Multiaddr::Parse(a);
      if (!ma.ok()) std::abort();
      f.addrs.push_back(*ma);
    }
    return f;
  }();
  return f;
}

const std::string kService = "$KVX-gossip.local";
const std::string kInstance = "fuzzinstance0123456789abcdefghijk";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = dns::Message::Decode(std::span<const uint8_t>(data, size));
  if (!msg.ok()) return 0;
  // Labels holding dots or names that break the encoder's limits may not
  // encode; whatever does encode must be stable.
  auto once = msg->Encode();
  if (once.ok()) {
    auto again = dns::Message::Decode(*once);
    if (!again.ok()) std::abort();
    auto twice = again->Encode();
    if (!twice.ok() || *twice != *once) std::abort();
  }
  const auto& fix = Fix();
  auto resp = mdns::BuildResponse(*msg, kService, kInstance, fix.self, fix.addrs);
  if (resp) {
    auto bytes = resp->Encode();
    if (!bytes.ok()) std::abort();
    auto back = dns::Message::Decode(*bytes);
    if (!back.ok()) std::abort();
    // Our own answer is never taken for a peer.
    if (!mdns::ParseResponse(*back, kService, kInstance, fix.self).empty()) std::abort();
  }
  for (const auto& f : mdns::ParseResponse(*msg, kService, kInstance, fix.self)) {
    if (f.instance == kInstance) std::abort();
    if (!f.goodbye && (f.peer.id == fix.self || f.peer.addrs.empty())) std::abort();
  }
  return 0;
}
