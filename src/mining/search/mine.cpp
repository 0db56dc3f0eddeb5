#include "mining/search/mine.h"

// g++ 12 reports false "may be used uninitialized" warnings inside
// Boost.Multiprecision's limb storage when a cpp_int is moved out of a
// temporary.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fmt/format.h>

namespace tallyrig::mining {

void HeaderNonceHasher::SetHeader(const chain::BlockHeader& h) {
  search_.emplace(fmt::format("{}:{}:{}:{}:{}:", h.Version, h.PrevHash, h.MerkleRoot, h.Timestamp, h.Bits),
                  ":" + h.MinerAddress, kernel_);
}

HashThreshold ThresholdFromDifficulty(int64_t difficulty) {
  HashThreshold t;
  if (difficulty <= 0) {
    t.mode = HashThreshold::kAll;
  } else if (difficulty > 64) {
    t.mode = HashThreshold::kNone;
  } else {
    // difficulty "0" digits, then "f" digits: 16^(64-difficulty) - 1.
    t.mode = HashThreshold::kSome;
    t.bytes.fill(0xff);
    const size_t full = static_cast<size_t>(difficulty / 2);
    for (size_t i = 0; i < full; ++i) t.bytes[i] = 0;
    if (difficulty % 2 == 1) t.bytes[full] = 0x0f;
  }
  return t;
}

HashThreshold ThresholdFromTarget(const chain::Target& target) {
  HashThreshold t;
  if (target < 0) {
    t.mode = HashThreshold::kNone;
  } else if (target >= (chain::Target(1) << 256)) {
    t.mode = HashThreshold::kAll;
  } else {
    t.mode = HashThreshold::kSome;
    chain::Target v = target;
    for (int i = 31; i >= 0; --i) {
      t.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<unsigned>(v & 0xff));
      v >>= 8;
    }
  }
  return t;
}

std::optional<chain::PoWSolution> SearchNonces(chain::BlockHeader& header, const HashThreshold& threshold,
                                               int64_t maxIterations, const Clock& clock,
                                               const std::atomic<bool>* abort, SearchKernel kernel, uint64_t* hashed) {
  if (hashed != nullptr) *hashed = 0;
  if (maxIterations <= 0) return std::nullopt;
  // Wrapping arithmetic: a nonce past the int64 range continues at its
  // negative end instead of overflowing.
  const uint64_t start = static_cast<uint64_t>(header.Nonce);
  const uint64_t total = static_cast<uint64_t>(maxIterations);
  HeaderNonceHasher hasher(kernel);
  for (uint64_t i = 0; i < total; i += 10000) {
    // The clock is read once per 10000 nonces; the text in front of the
    // nonce changes only then.
    header.Timestamp = UnixMillis(clock.Now());
    hasher.SetHeader(header);
    const uint64_t n = total - i < 10000 ? total - i : 10000;
    const int64_t first = static_cast<int64_t>(start + i);
    NonceSearch::Result r = hasher.Search().Find(first, n, threshold, abort);
    if (hashed != nullptr) *hashed += r.hashed;
    if (r.found) {
      header.Nonce = static_cast<int64_t>(start + i + static_cast<uint64_t>(r.found->index));
      return chain::PoWSolution{header, crypto::DigestHex(r.found->hash)};
    }
    if (r.hashed < n) {
      header.Nonce = static_cast<int64_t>(start + i + (r.hashed > 0 ? r.hashed - 1 : 0));
      return std::nullopt;
    }
  }
  header.Nonce = static_cast<int64_t>(start + total - 1);
  return std::nullopt;
}

std::optional<chain::PoWSolution> MineBlock(chain::BlockHeader& header, int64_t maxIterations, const Clock& clock) {
  return SearchNonces(header, ThresholdFromDifficulty(header.Bits), maxIterations, clock);
}

std::optional<chain::PoWSolution> MineBlockWithTarget(chain::BlockHeader& header, const chain::Target& target,
                                                      int64_t maxIterations, const Clock& clock) {
  return SearchNonces(header, ThresholdFromTarget(target), maxIterations, clock);
}

}  // namespace tallyrig::mining
