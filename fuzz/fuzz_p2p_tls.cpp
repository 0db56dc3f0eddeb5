// TLS: the identity extension's DER, whole certificates, and both ends of the
// handshake reading arbitrary bytes from the network.
#include "p2p/security/tls.h"
#include "p2p_fuzz_conn.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

const TlsContext& Context() {
  static std::shared_ptr<TlsContext> c = TlsContext::New(PrivateKey::GenerateEd25519().value()).value();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> all(data, size);
  if (auto k = TlsSignedKey::Decode(all); k.ok()) {
    // What decodes must encode back to the same bytes (strict DER).
    if (k->Encode() != Bytes(all.begin(), all.end())) std::abort();
  }
  (void)TlsVerifyCertificate(all);

  size_t chunk = data[0] * 5 + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  asio::io_context io;
  auto run = [&]() -> Task<void> {
    for (bool initiator : {false, true}) {
      auto c = std::make_shared<BufferedConn>(std::make_shared<MemConn>(in, chunk));
      auto r = co_await TlsHandshake(c, Context(), initiator, std::nullopt);
      if (r.ok()) std::abort();  // no one can complete a handshake without our peer's secrets
    }
  };
  asio::co_spawn(io, run, asio::detached);
  io.run();
  return 0;
}
