// The verdict on a peer's block, from its header alone: what any node can
// check of a block it did not mine. Only headers travel, so a peer block's
// items, and so its merkle root, cannot be verified.
//
// Nothing here keeps state or takes a lock; the adjuster is only read.
#pragma once

#include <cstdint>
#include <string>

#include "chain/block.h"
#include "chain/difficulty.h"
#include "util/clock.h"

namespace tallyrig::chain {

// How far a peer block's height may run ahead of this node's own height.
// Heights are each miner's own-block ordinals, so an honest peer may be far
// ahead of a young node; at the planned 144 blocks a day a node needs 19
// years to mine a million blocks. Only this node's own height counts as
// known, so no peer can move the bound.
inline constexpr int64_t kMaxHeightAhead = 1'000'000;

// A peer block as announced: its header fields, the hash the peer claims for
// them and the height it gives.
struct PeerBlockClaim {
  BlockHeader Header;
  std::string Hash;
  int64_t Height = 0;
};

struct BlockVerdict {
  // kReject: wrong whatever the clock, so held against the sender. kIgnore:
  // something an honest peer may send (it cannot know this node's clock,
  // history or height).
  enum class Outcome { kAccept, kReject, kIgnore };
  Outcome outcome = Outcome::kAccept;
  // Why, when not accepted: the text that follows "REJECTED block from X: ".
  std::string reason;
};

// The least difficulty a peer block may claim here: one below the
// adjuster's current difficulty, never below 1.
int64_t DifficultyFloor(const DifficultyAdjuster& adjuster);

// Reject a hash that differs from the claim, a claimed difficulty below
// DifficultyFloor or not met by the hash, a height below 1. Ignore a header
// time outside the adjuster's window (CheckBlockTime), a height beyond 2^53
// or more than kMaxHeightAhead above ownHeight.
BlockVerdict JudgePeerBlock(const DifficultyAdjuster& adjuster, const PeerBlockClaim& claim, int64_t ownHeight,
                            SystemTime now);

}  // namespace tallyrig::chain
