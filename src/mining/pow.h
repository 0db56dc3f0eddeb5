// Proof of work over the mining block header: the two tests a hash can pass
// (a count of leading "0" hex digits, or a numeric target) and the nonce
// search. Targets are unsigned integers of arbitrary precision; difficulty is
// the number of leading "0" digits of a target's 64-digit hex form.
//
// Nothing here keeps state between calls or takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "mining/block.h"
#include "crypto/sha256.h"
#include "mining/sha256_search.h"
#include "util/clock.h"

namespace tallyrig {

// Never negative in practice; unbounded so that a retarget's multiplication
// (up to x40000) cannot overflow.
using Target = boost::multiprecision::cpp_int;

// True when the hash text begins with `difficulty` "0" characters. A
// difficulty of 0 or below is met by every hash; one longer than the hash by
// none.
bool CheckDifficulty(std::string_view hash, int64_t difficulty);
// True when the hash, read as a base-16 number, is at most the target. A text
// that is not hexadecimal passes no target.
bool CheckTarget(std::string_view hash, const Target& target);

// The difficulty clamped to 1..62; the target 16^(64-d) - 1 (d "0" digits
// followed by "f" digits).
Target TargetFromDifficulty(int64_t difficulty);
// Leading "0" digits of the target's hex form padded to 64 digits; 64 for a
// target of zero or below.
int64_t DifficultyFromTarget(const Target& target);

// "%064x": lowercase hex, zero-padded on the left to at least 64 digits.
std::string FormatTargetHex(const Target& target);
// An unsigned base-16 integer (digits only, either case, no sign or prefix);
// none for anything else, the empty text included.
std::optional<Target> ParseTargetHex(std::string_view text);

// Searches nonces start .. start+maxIterations-1 (start = the header's Nonce).
// The header's Timestamp is set to the clock's Unix milliseconds at the first
// nonce and every 10000 nonces after it. On success the header is left at
// the winning nonce and the solution holds a copy of it as hashed; otherwise
// the header is left at the last nonce tried. maxIterations <= 0 hashes
// nothing and changes nothing.
std::optional<PoWSolution> MineBlock(BlockHeader& header, int64_t maxIterations,
                                     const Clock& clock = SystemClock());
std::optional<PoWSolution> MineBlockWithTarget(BlockHeader& header, const Target& target,
                                               int64_t maxIterations, const Clock& clock = SystemClock());

// The tests of MineBlock (leading "0" digits) and MineBlockWithTarget (a
// target) as one digest threshold each.
HashThreshold ThresholdFromDifficulty(int64_t difficulty);
HashThreshold ThresholdFromTarget(const Target& target);

// The search both run, with the test given as a threshold. When `abort`
// is raised the search ends within a few hundred nonces, without a
// solution, the header left at the last nonce it tried. `hashed`, when
// given, receives the number of nonces hashed.
std::optional<PoWSolution> SearchNonces(BlockHeader& header, const HashThreshold& threshold, int64_t maxIterations,
                                        const Clock& clock, const std::atomic<bool>* abort = nullptr,
                                        SearchKernel kernel = BestSearchKernel(), uint64_t* hashed = nullptr);

// The block hash of one header at many nonces, hashing the constant part of
// the header text once. Hash(n) equals Sha256d(SerializeHeader(header with
// Nonce n)).
class HeaderNonceHasher {
 public:
  explicit HeaderNonceHasher(SearchKernel kernel = BestSearchKernel()) : kernel_(kernel) {}
  void SetHeader(const BlockHeader& header);
  crypto::Digest32 Hash(int64_t nonce) const { return search_->Hash(nonce); }
  const NonceSearch& Search() const { return *search_; }

 private:
  SearchKernel kernel_;
  std::optional<NonceSearch> search_;
};

}  // namespace tallyrig
