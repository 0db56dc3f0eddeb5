// A BSV merkle path in the BUMP binary form (BRC-74): the block height, the
// tree height, then per level the leaves (offset, flags, hash) needed to
// climb from one or more transactions to the block's merkle root.
//
// The path comes from an outside service, so it is parsed under bounds
// before anything is allocated for it: at most kMaxMerklePathLevels levels
// (a block of 2^64 transactions is already beyond any chain), no more
// leaves at a level than a tree of that height has there, and no leaf count
// the remaining bytes could not hold. Hashes are kept in internal byte
// order, the reverse of the usual display hex of transaction IDs and merkle
// roots.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "util/encoding.h"
#include "util/error.h"

namespace tallyrig::mint {

inline constexpr size_t kMaxMerklePathLevels = 64;

struct MerklePathLeaf {
  static constexpr uint8_t kDuplicate = 1;  // the hash is its sibling's, and absent
  static constexpr uint8_t kClientTxID = 2;

  uint64_t Offset = 0;
  uint8_t Flags = 0;
  crypto::Digest32 Hash{};  // all zero for a duplicate

  bool Duplicate() const { return (Flags & kDuplicate) != 0; }
};

struct MerklePath {
  uint64_t BlockHeight = 0;
  // Levels[0] are the transactions; each level sorted by offset, offsets
  // unique.
  std::vector<std::vector<MerklePathLeaf>> Levels;
};

// Errors (kind kInvalid): a truncated path, trailing bytes, a tree of no or
// more than kMaxMerklePathLevels levels, a leaf count or offset that does not
// fit the tree, unknown flags, a repeated offset, an empty lowest level.
Result<MerklePath> ParseMerklePath(std::span<const uint8_t> bump);
Result<MerklePath> ParseMerklePathHex(std::string_view hex);

// The merkle root (internal byte order) the path gives for txid (internal
// byte order). Fails (kind kInvalid) unless txid is a leaf of the lowest
// level, or when a sibling on its way up is neither given nor computable
// from the levels below.
Result<crypto::Digest32> MerklePathRoot(const MerklePath& path, const crypto::Digest32& txid);

}  // namespace tallyrig::mint
