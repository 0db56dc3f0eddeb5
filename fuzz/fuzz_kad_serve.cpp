// A node serving Kademlia requests from a peer: the bytes are what the peer
// sends on a "/ipfs/kad/1.0.0" stream it opened (cut into yamux data frames
// of an input-chosen size), read by the DHT's own stream handler as
// length-prefixed requests and answered from a routing table of known peers
// with addresses, the provider store and the peer store. Providers the peer
// announces stay in the store between inputs, as they would on a node.
#include <cstdlib>

#include "p2p/host.h"
#include "p2p/kad.h"
#include "p2p_fuzz_conn.h"
#include "private_access.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace tallyrig::fuzz {
struct KadServe {
  using type = Task<void> (KadDHT::*)(std::shared_ptr<Stream>);
  friend type member(KadServe);
};
template struct Reach<KadServe, &KadDHT::handleStream>;
struct KadTable {
  using type = kad::RoutingTable KadDHT::*;
  friend type member(KadTable);
};
template struct Reach<KadTable, &KadDHT::rt_>;
}  // namespace tallyrig::fuzz

namespace {

// The asking peer: an Ed25519 key (RFC 8032's first test vector) inlined in
// its ID, so ADD_PROVIDER records naming it are its own.
const uint8_t kAskerKey[] = {0x08, 0x01, 0x12, 0x20, 0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                             0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02,
                             0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

struct Node {
  std::unique_ptr<Host> host;
  std::unique_ptr<KadDHT> dht;
  PeerID asker;
};

Node& node() {
  static Node n = [] {
    Node n;
    HostSettings s;
    s.threads = 1;
    n.host = std::move(Host::New(std::move(s))).value();
    n.dht = std::move(KadDHT::New(*n.host)).value();
    n.asker = PeerID::FromPublicKey(*PublicKey::Unmarshal(kAskerKey));
    // Known peers (SHA-256 peer IDs), every other one with an address.
    for (uint8_t i = 0; i < 64; i++) {
      Bytes mh{0x12, 0x20};
      Bytes seed{i};
      Bytes d = Sha256(seed);
      mh.insert(mh.end(), d.begin(), d.end());
      PeerID p = *PeerID::FromBytes(mh);
      ((*n.dht).*member(fuzz::KadTable{})).Add(p);
      if (i % 2 == 0) n.host->PeerStoreAddAddrs(p, {*Multiaddr::Parse(fmt::format("/ip4/10.0.0.{}/tcp/4001", i))});
    }
    ((*n.dht).*member(fuzz::KadTable{})).Add(n.asker);
    return n;
  }();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > yamux::kInitialWindow) return 0;
  Node& n = node();
  size_t piece = static_cast<size_t>(data[0]) * 32 + 1;
  Bytes wire = PeerStreamFrames(std::span(data + 1, size - 1), piece);

  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto conn = std::make_shared<BufferedConn>(std::make_shared<MemConn>(wire, 4096));
  YamuxOptions opts;
  opts.keepalive_interval = std::chrono::seconds(0);
  auto session = std::make_shared<YamuxSession>(conn, false, strand, opts);
  session->SetInboundHandler([&n](std::shared_ptr<YamuxStream> ys) {
    auto st = std::make_shared<Stream>(ys, n.asker, *Multiaddr::Parse("/ip4/10.1.1.1/tcp/4001"));
    asio::co_spawn(ys->strand(), ((*n.dht).*member(fuzz::KadServe{}))(st), asio::detached);
  });
  session->Start();
  io.run();

  // However many providers the peer announced, the store keeps its bounds.
  if (n.dht->ProviderKeyCount() > DhtSettings{}.max_provider_keys) abort();
  return 0;
}
