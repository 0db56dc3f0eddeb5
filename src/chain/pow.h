// Proof of work over the mining block header: the two tests a hash can pass
// (a count of leading "0" hex digits, or a numeric target). The search for a
// nonce that passes lives with the miner (mining/search/mine.h). Targets are unsigned integers of arbitrary precision;
// difficulty is the number of leading "0" digits of a target's 64-digit hex form.
//
// Nothing here keeps state between calls or takes a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "chain/block.h"

namespace tallyrig::chain {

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

}  // namespace tallyrig::chain
