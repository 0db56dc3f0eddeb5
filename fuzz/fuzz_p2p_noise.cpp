// Noise: the responder's handshake against arbitrary first messages, and the
// transport reader against arbitrary frames. A second pass encrypts the
// input in frames of varying size and must read back exactly the input.
#include <cstdlib>

#include "p2p/security/noise.h"
#include "p2p_fuzz_conn.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

std::unique_ptr<NoiseCipher> Cipher() {
  auto c = std::make_unique<NoiseCipher>();
  // A fixed key lets separately made ciphers work as a pair: what one encrypts, another decrypts
  // if it takes the frames in the same order.
  Bytes key(32, 0x42);
  c->SetKey(key);
  return c;
}

Task<Bytes> ReadAll(std::shared_ptr<NoiseConn> c) {
  Bytes out;
  std::array<uint8_t, 1000> buf;
  for (;;) {
    auto n = co_await c->ReadSome(buf);
    // An error ends the loop just as the end of input does, and the bytes read so far are
    // returned. A frame that fails to decrypt therefore shows up as short output.
    if (!n.ok() || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return out;
}

const PrivateKey& Identity() {
  static PrivateKey k = PrivateKey::GenerateEd25519().value();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] * 3 + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  asio::io_context io;
  auto raw = [&]() -> Task<void> {
    auto c = std::make_shared<BufferedConn>(std::make_shared<MemConn>(in, chunk));
    auto nc = std::make_shared<NoiseConn>(c, Cipher(), Cipher(), PeerID(), PublicKey());
    (void)co_await ReadAll(nc);
    auto h = std::make_shared<BufferedConn>(std::make_shared<MemConn>(in, chunk));
    (void)co_await NoiseHandshake(h, Identity(), false, std::nullopt);
  };
  asio::co_spawn(io, raw, asio::detached);
  io.run();

  // Well-formed frames of plaintext sizes taken from the data itself.
  Bytes wire;
  auto enc = Cipher();
  size_t off = 0;
  while (off < in.size()) {
    // The frame's first plaintext byte also picks its size: 0 gives 1 byte, 255 gives 24736, cut
    // to what remains. The size is at least 1, so the loop always advances.
    size_t n = std::min<size_t>(in.size() - off, in[off] * 97 + 1);
    Bytes frame(n + kNoiseTagSize);
    if (!enc->Encrypt({}, in.subspan(off, n), frame.data()).ok()) std::abort();
    // The length prefix is two bytes, high byte first, and counts the tag as well as the
    // plaintext.
    wire.push_back(static_cast<uint8_t>(frame.size() >> 8));
    wire.push_back(static_cast<uint8_t>(frame.size()));
    wire.insert(wire.end(), frame.begin(), frame.end());
    off += n;
  }
  Bytes got;
  auto round = [&]() -> Task<void> {
    auto c = std::make_shared<BufferedConn>(std::make_shared<MemConn>(wire, chunk));
    auto nc = std::make_shared<NoiseConn>(c, Cipher(), Cipher(), PeerID(), PublicKey());
    got = co_await ReadAll(nc);
  };
  asio::co_spawn(io, round, asio::detached);
  // The first run() left the context stopped when its work ran out. Without restart() the second
  // would return at once and got would stay empty.
  io.restart();
  io.run();
  if (got != Bytes(in.begin(), in.end())) std::abort();
  return 0;
}
