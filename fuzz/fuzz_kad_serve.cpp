// A node serving Kademlia requests from a peer: the bytes are what the peer
// sends on a "/ipfs/kad/1.0.0" stream it opened (cut into yamux data frames
// of an input-chosen size), read by the DHT's own stream server
// (KadDHT::ServeStream) as length-prefixed requests and answered from a
// routing table of known peers with addresses, the provider store and the
// peer store. Providers the peer announces stay in the store between
// inputs, as they would on a node.
// A custom mutator changes the requests field by field (see the end).
#include <cstdlib>

#include "p2p/discovery/kad/kad.h"
#include "p2p/host/host.h"
#include "p2p/wire.h"
#include "p2p_fuzz_conn.h"
#include "structure_mutator.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

// The asking peer: an Ed25519 key (RFC 8032's first test vector) inlined in
// its ID, so ADD_PROVIDER records naming it are its own.
const uint8_t kAskerKey[] = {0x08, 0x01, 0x12, 0x20, 0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7,
                             0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3,
                             0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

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
      std::vector<Multiaddr> addrs;
      if (i % 2 == 0) addrs.push_back(*Multiaddr::Parse(fmt::format("/ip4/10.0.0.{}/tcp/4001", i)));
      n.dht->AddPeer(p, addrs);
    }
    n.dht->AddPeer(n.asker, {});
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
    asio::co_spawn(ys->strand(), n.dht->ServeStream(st), asio::detached);
  });
  session->Start();
  io.run();

  // However many providers the peer announced, the store keeps its bounds.
  if (n.dht->ProviderKeyCount() > DhtSettings{}.max_provider_keys) abort();
  return 0;
}

// Structure-aware mutation: the input is [piece][uvarint length][message]...;
// one message is decoded and a field changed (type, key, provider and closer
// peer lists, record, messages repeated or dropped), then everything is
// encoded again. Inputs that do not split or decode get byte mutation.
namespace {

Bytes knownPeer(uint8_t i) {
  Bytes mh{0x12, 0x20};
  Bytes seed{i};
  Bytes d = Sha256(seed);
  mh.insert(mh.end(), d.begin(), d.end());
  return mh;
}

Bytes askerId() {
  Bytes mh{0x00, 0x24};
  mh.insert(mh.end(), std::begin(kAskerKey), std::end(kAskerKey));
  return mh;
}

Bytes pickKey(fuzz::MutRng& r) {
  switch (r(5)) {
    case 0: return askerId();
    case 1: return knownPeer(static_cast<uint8_t>(r(64)));
    case 2: return Sha256(Bytes{static_cast<uint8_t>(r(256))});  // a content key
    case 3: return {};
    default: return r.bytes(80);
  }
}

kad::Peer pickPeer(fuzz::MutRng& r) {
  kad::Peer p;
  p.id = r(4) == 0 ? r.bytes(40) : r.coin() ? askerId() : knownPeer(static_cast<uint8_t>(r(70)));
  size_t addrs = r(4);
  for (size_t i = 0; i < addrs; i++) {
    if (r(4) == 0) {
      p.addrs.push_back(r.bytes(20));
    } else {
      Bytes a{0x04, 10, 0, static_cast<uint8_t>(r(256)), static_cast<uint8_t>(r(256)), 0x06, 0x0f, 0xa1};
      p.addrs.push_back(a);
    }
  }
  p.connection = static_cast<int>(r(5));
  return p;
}

void mutatePeers(fuzz::MutRng& r, std::vector<kad::Peer>& peers) {
  switch (r(4)) {
    case 0: peers.clear(); break;
    case 1: {
      size_t n = r(3) == 0 ? r(200) : r(4);
      for (size_t i = 0; i < n; i++) peers.push_back(pickPeer(r));
      break;
    }
    case 2:
      if (!peers.empty()) peers.push_back(peers[r(static_cast<uint32_t>(peers.size()))]);
      break;
    default:
      if (!peers.empty()) peers[r(static_cast<uint32_t>(peers.size()))] = pickPeer(r);
      break;
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  fuzz::MutRng r(seed);
  if (size < 2 || r(8) == 0) return LLVMFuzzerMutate(data, size, max_size);
  std::vector<Bytes> msgs;
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    auto len = ReadUvarint(rest);
    if (!len || len->value > rest.size() - len->size) return LLVMFuzzerMutate(data, size, max_size);
    msgs.emplace_back(rest.begin() + static_cast<ptrdiff_t>(len->size),
                      rest.begin() + static_cast<ptrdiff_t>(len->size + len->value));
    rest = rest.subspan(len->size + len->value);
  }
  if (msgs.empty()) return LLVMFuzzerMutate(data, size, max_size);
  size_t i = r(static_cast<uint32_t>(msgs.size()));
  auto m = kad::Message::Decode(msgs[i]);
  if (!m.ok()) return LLVMFuzzerMutate(data, size, max_size);
  switch (r(9)) {
    case 0: m->type = static_cast<kad::MessageType>(r(7)); break;
    case 1: m->key = pickKey(r); break;
    case 2: r.mutate(m->key, m->key.size() * 2 + 8); break;
    case 3: mutatePeers(r, m->provider_peers); break;
    case 4: mutatePeers(r, m->closer_peers); break;
    case 5:
      if (r(3) == 0) {
        m->record.reset();
      } else {
        kad::Record rec;
        rec.key = r.coin() ? m->key : pickKey(r);
        rec.value = r.bytes(64);
        rec.time_received = r.coin() ? "" : "2026-12-16T00:00:00Z";
        m->record = rec;
      }
      break;
    case 6: m->cluster_level_raw = static_cast<int32_t>(r(3) == 0 ? r(0xffffffffu) : r(4)); break;
    case 7: {
      Bytes copy = msgs[i];
      msgs.insert(msgs.begin() + static_cast<ptrdiff_t>(i), std::move(copy));
      break;
    }
    default:
      if (msgs.size() > 1) {
        msgs.erase(msgs.begin() + static_cast<ptrdiff_t>(i));
        i = msgs.size();
      }
      break;
  }
  if (i < msgs.size()) msgs[i] = m->Encode();
  Bytes out{data[0]};
  for (const auto& b : msgs) {
    AppendUvarint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::copy(out.begin(), out.end(), data);
  return out.size();
}
