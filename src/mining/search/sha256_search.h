// The nonce search kernel: the double SHA-256 of prefix || decimal(nonce) ||
// suffix for a run of consecutive nonces, tested against a threshold.
//
// The whole 64-byte blocks of the prefix are hashed once per search; per
// nonce only the blocks from the one holding the nonce's digits onward are
// compressed, plus the one block of the second hash. The nonce text is
// advanced in place (a decimal counter) rather than formatted anew.
//
// Two kernels compute the same hashes:
//  - kPortable: plain C++, any processor;
//  - kShaNi: x86 SHA extensions, two nonces interleaved so that one
//    nonce's rounds fill the other's latency.
// BestSearchKernel() picks at run time what this processor supports; tests
// ask for each available kernel by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"

namespace tallyrig::mining {

enum class SearchKernel { kPortable, kShaNi };

// The kernels this processor can run, the fastest first (kPortable always).
std::vector<SearchKernel> AvailableSearchKernels();
SearchKernel BestSearchKernel();
const char* SearchKernelName(SearchKernel k);

// A digest passes when, read as a 256-bit big-endian number, it is at most
// the threshold. kAll and kNone stand for thresholds outside 0 .. 2^256-1.
struct HashThreshold {
  enum Mode { kNone, kSome, kAll };
  Mode mode = kNone;
  crypto::Digest32 bytes{};

  bool Passes(const uint8_t* digest) const;
};

// One prefix and suffix; any number of searches over nonces between them.
class NonceSearch {
 public:
  NonceSearch(std::string_view prefix, std::string_view suffix, SearchKernel kernel = BestSearchKernel());

  struct Found {
    int64_t index;  // position within the searched range
    crypto::Digest32 hash;
  };
  struct Result {
    std::optional<Found> found;
    // Nonces hashed (all of them when nothing was found and nothing aborted).
    uint64_t hashed = 0;
  };
  // Searches nonce first, first+1, ..., count of them (int64 arithmetic
  // wraps), in that order, and stops at the first that passes. `abort`,
  // when given, is polled every few hundred nonces.
  Result Find(int64_t first, uint64_t count, const HashThreshold& threshold,
              const std::atomic<bool>* abort = nullptr) const;

  // The double hash at one nonce.
  crypto::Digest32 Hash(int64_t nonce) const;

 private:
  Result findRun(int64_t first, uint64_t count, const HashThreshold& threshold, const std::atomic<bool>* abort) const;

  SearchKernel kernel_;
  uint32_t mid_[8];   // state after the prefix's whole blocks
  std::string rest_;  // the prefix's bytes after them (< 64)
  std::string suffix_;
  uint64_t totalFixed_;  // prefix + suffix length in bytes
};

}  // namespace tallyrig::mining
