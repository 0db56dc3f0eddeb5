// Multiaddrs arrive from peers in binary form (identify, the DHT) and from
// the configuration as text. Whatever parses must print and re-encode to the
// same thing.
#include <cstdlib>

#include "p2p/multiaddr.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto bin = Multiaddr::FromBytes(in);
  if (bin.ok()) {
    if (bin->ToBytes() != Bytes(in.begin(), in.end())) std::abort();
    auto text = Multiaddr::Parse(bin->ToString());
    if (!text.ok() || !(*text == *bin)) std::abort();
  }
  auto text = Multiaddr::Parse(AsText(in));
  if (text.ok()) {
    auto back = Multiaddr::FromBytes(text->ToBytes());
    if (!back.ok() || !(*back == *text)) std::abort();
    (void)text->GetPeerID();
    (void)text->AsTcp();
  }
  return 0;
}
