// An identify push from a peer, through the host's own identify service
// (IdentifyService::HandlePush, the handler of "/ipfs/id/push/1.0.0"): the bytes
// arrive as the payload of a yamux stream the peer opens (cut into data
// frames of an input-chosen size), are read as one length-prefixed message,
// decoded, and recorded in the peer store when the key they carry is the
// peer's. The remote peer's ID is a fixed Ed25519 key, so that a message
// naming it passes the key check and one naming another key fails it.
#include "p2p/host/host.h"
#include "p2p_fuzz_conn.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

// The Ed25519 public key of RFC 8032's first test vector, as a key protobuf.
const uint8_t kRemoteKey[] = {0x08, 0x01, 0x12, 0x20, 0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7,
                              0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3,
                              0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

Host& host() {
  static std::unique_ptr<Host> h = [] {
    HostSettings s;
    s.threads = 1;
    return std::move(Host::New(std::move(s))).value();
  }();
  return *h;
}

const PeerID& remote() {
  static const PeerID id = PeerID::FromPublicKey(*PublicKey::Unmarshal(kRemoteKey));
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > yamux::kInitialWindow) return 0;
  size_t piece = static_cast<size_t>(data[0]) * 64 + 1;
  std::span<const uint8_t> payload(data + 1, size - 1);
  Bytes wire = PeerStreamFrames(payload, piece);

  Host& h = host();
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto conn = std::make_shared<BufferedConn>(std::make_shared<MemConn>(wire, 4096));
  YamuxOptions opts;
  opts.keepalive_interval = std::chrono::seconds(0);
  auto session = std::make_shared<YamuxSession>(conn, false, strand, opts);
  session->SetInboundHandler([&h](std::shared_ptr<YamuxStream> ys) {
    auto st = std::make_shared<Stream>(ys, remote(), Multiaddr{});
    asio::co_spawn(ys->strand(), h.Identify().HandlePush(st), asio::detached);
  });
  session->Start();
  io.run();

  // Whatever the peer claimed, what is kept about it stays bounded.
  if (auto info = h.PeerStoreGet(remote()); info && info->addrs.size() > 32) abort();
  return 0;
}
