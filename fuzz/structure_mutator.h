// Helpers for the custom mutators of targets whose input is a sequence of
// protobuf messages: the mutator decodes one message, changes a field the way
// a peer could (counts, lengths, IDs, topics), encodes it again, and falls
// back to libFuzzer's byte mutation when the input does not decode. Plain
// byte flips rarely keep a length-delimited message valid; these keep it
// valid and let the fuzzer explore what the fields mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "util/encoding.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace tallyrig::fuzz {

class MutRng {
 public:
  explicit MutRng(unsigned seed) : r_(seed) {}
  uint32_t operator()(uint32_t n) { return n ? static_cast<uint32_t>(r_() % n) : 0; }
  bool coin() { return r_() & 1; }

  // Fresh bytes of up to max bytes, or b changed by libFuzzer's own
  // mutations.
  Bytes bytes(size_t max) {
    Bytes b((*this)(static_cast<uint32_t>(max + 1)));
    for (auto& x : b) x = static_cast<uint8_t>(r_());
    return b;
  }
  void mutate(Bytes& b, size_t max) {
    size_t n = b.size();
    b.resize(std::max(max, n));
    b.resize(LLVMFuzzerMutate(b.data(), n, b.size()));
  }

 private:
  std::minstd_rand r_;
};

}  // namespace tallyrig::fuzz
