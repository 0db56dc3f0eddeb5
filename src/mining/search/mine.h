// The nonce search over the mining block header: the tests of chain/pow.h
// as digest thresholds, run over many nonces by the fastest kernel the
// machine has.
//
// Nothing here keeps state between calls or takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "chain/block.h"
#include "chain/pow.h"
#include "crypto/sha256.h"
#include "mining/search/sha256_search.h"
#include "util/clock.h"

namespace tallyrig::mining {

// Searches nonces start .. start+maxIterations-1 (start = the header's Nonce).
// The header's Timestamp is set to the clock's Unix milliseconds at the first
// nonce and every 10000 nonces after it. On success the header is left at
// the winning nonce and the solution holds a copy of it as hashed; otherwise
// the header is left at the last nonce tried. maxIterations <= 0 hashes
// nothing and changes nothing.
std::optional<chain::PoWSolution> MineBlock(chain::BlockHeader& header, int64_t maxIterations,
                                            const Clock& clock = SystemClock());
std::optional<chain::PoWSolution> MineBlockWithTarget(chain::BlockHeader& header, const chain::Target& target,
                                                      int64_t maxIterations, const Clock& clock = SystemClock());

// The tests of MineBlock (leading "0" digits) and MineBlockWithTarget (a
// target) as one digest threshold each.
HashThreshold ThresholdFromDifficulty(int64_t difficulty);
HashThreshold ThresholdFromTarget(const chain::Target& target);

// The search both run, with the test given as a threshold. When `abort`
// is raised the search ends within a few hundred nonces, without a
// solution, the header left at the last nonce it tried. `hashed`, when
// given, receives the number of nonces hashed.
std::optional<chain::PoWSolution> SearchNonces(chain::BlockHeader& header, const HashThreshold& threshold,
                                               int64_t maxIterations, const Clock& clock,
                                               const std::atomic<bool>* abort = nullptr,
                                               SearchKernel kernel = BestSearchKernel(), uint64_t* hashed = nullptr);

// The block hash of one header at many nonces, hashing the constant part of
// the header text once. Hash(n) equals Sha256d(SerializeHeader(header with
// Nonce n)).
class HeaderNonceHasher {
 public:
  explicit HeaderNonceHasher(SearchKernel kernel = BestSearchKernel()) : kernel_(kernel) {}
  void SetHeader(const chain::BlockHeader& header);
  crypto::Digest32 Hash(int64_t nonce) const { return search_->Hash(nonce); }
  const NonceSearch& Search() const { return *search_; }

 private:
  SearchKernel kernel_;
  std::optional<NonceSearch> search_;
};

}  // namespace tallyrig::mining
