// libFuzzer target (see fuzz/CMakeLists.txt; seeds in fuzz/corpus/pubsub_rpc):
// arbitrary bytes through the pub/sub RPC decoder, as every frame from a
// peer goes. A decoded RPC must encode to bytes that decode to the same
// encoding again.
#include <cstdint>
#include <cstdlib>

#include "p2p/gossipsub/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallyrig::p2p;
  auto rpc = DecodeRpc(std::span<const uint8_t>(data, size));
  if (!rpc.ok()) return 0;
  auto once = EncodeRpc(*rpc);
  auto again = DecodeRpc(once);
  if (!again.ok() || EncodeRpc(*again) != once) std::abort();
  return 0;
}
