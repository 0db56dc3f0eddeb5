#include "chain/accept.h"

#include <algorithm>

#include <fmt/format.h>

#include "chain/pow.h"
#include "util/textfmt.h"

namespace tallyrig::chain {
namespace {

// Heights are own-block ordinals; beyond 2^53 they no longer survive a trip
// through a JSON number of a double-based peer.
constexpr int64_t kMaxHeight = int64_t{1} << 53;

BlockVerdict Refuse(BlockVerdict::Outcome outcome, std::string reason) { return {outcome, std::move(reason)}; }

}  // namespace

int64_t DifficultyFloor(const DifficultyAdjuster& adjuster) { return std::max<int64_t>(1, adjuster.Difficulty() - 1); }

BlockVerdict JudgePeerBlock(const DifficultyAdjuster& adjuster, const PeerBlockClaim& claim, int64_t ownHeight,
                            SystemTime now) {
  using Outcome = BlockVerdict::Outcome;
  const BlockHeader& h = claim.Header;
  const std::string hash = CalculateBlockHash(h);
  if (hash != claim.Hash) {
    return Refuse(Outcome::kReject,
                  fmt::format("hash mismatch (got {}, claimed {})", Shorten(hash, 16), Shorten(claim.Hash, 16)));
  }
  // A block moves this node's difficulty, so it must have cost about as
  // much work as this node's own blocks: one digit of slack lets a node that
  // started lower (or lags one retarget behind) still be heard.
  const int64_t floor = DifficultyFloor(adjuster);
  if (h.Bits < floor) {
    return Refuse(Outcome::kReject, fmt::format("difficulty below floor (bits={}, floor={})", h.Bits, floor));
  }
  if (!CheckDifficulty(hash, h.Bits)) {
    return Refuse(Outcome::kReject, fmt::format("difficulty not met (bits={})", h.Bits));
  }
  if (claim.Height < 1) {
    return Refuse(Outcome::kReject, fmt::format("height out of range (height={})", claim.Height));
  }
  // Judged on this node's clock and history, which the sender cannot know.
  if (BlockTimeVerdict v = adjuster.CheckBlockTime(h.Timestamp, now); v != BlockTimeVerdict::kOk) {
    if (v == BlockTimeVerdict::kNotAfterMedian) {
      return Refuse(Outcome::kIgnore, fmt::format("{} (timestamp={}, median={})", BlockTimeVerdictText(v), h.Timestamp,
                                                  UnixMillis(adjuster.MedianTimePast())));
    }
    return Refuse(Outcome::kIgnore, fmt::format("{} (timestamp={})", BlockTimeVerdictText(v), h.Timestamp));
  }
  if (claim.Height > kMaxHeight) {
    return Refuse(Outcome::kIgnore, fmt::format("height out of range (height={})", claim.Height));
  }
  if (claim.Height - std::max<int64_t>(ownHeight, 0) > kMaxHeightAhead) {
    return Refuse(Outcome::kIgnore, fmt::format("height too far ahead (height={}, own={})", claim.Height, ownHeight));
  }
  return {};
}

}  // namespace tallyrig::chain
