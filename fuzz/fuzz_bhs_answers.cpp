// libFuzzer target (see fuzz/CMakeLists.txt; seeds in fuzz/corpus/bhs_answers):
// arbitrary bytes as every kind of Block Headers Service answer. Checks that
// a header that converts to its stored form reverses back to the service's
// hash text (in lower case).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "headers/bhs_client.h"
#include "headers/sync.h"
#include "util/log.h"

namespace {

using namespace tallyrig;
using namespace tallyrig::headers;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)DecodeChainTip(in);
  (void)DecodeHeaderState(in);
  (void)DecodeVerifyAnswer(in);
  auto headers = DecodeHeaders(in);
  if (!headers.ok()) return 0;
  for (const ServiceHeader& sh : *headers) {
    auto stored = ToStoredHeader(sh);
    if (!stored.ok()) continue;
    Check(stored->Height == sh.Height && stored->Nonce == sh.Nonce);
    Check(ReverseHashHex(stored->Hash).value() == Lower(sh.Hash));
    Check(ReverseHashHex(stored->MerkleRoot).value() == Lower(sh.MerkleRoot));
    Check(ReverseHashHex(stored->PrevHash).value() == Lower(sh.PrevBlockHash));
  }
  return 0;
}
