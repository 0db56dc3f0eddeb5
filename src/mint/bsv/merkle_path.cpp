#include "mint/bsv/merkle_path.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tallyrig::mint {
namespace {

Error Invalid(std::string msg) { return Error("merkle path: " + std::move(msg), ErrorKind::kInvalid); }

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t Remaining() const { return b_.size() - pos_; }

  bool Byte(uint8_t& out) {
    if (Remaining() < 1) return false;
    out = b_[pos_++];
    return true;
  }
  bool VarInt(uint64_t& out) {
    uint8_t first = 0;
    if (!Byte(first)) return false;
    size_t n = first < 0xfd ? 0 : first == 0xfd ? 2 : first == 0xfe ? 4 : 8;
    if (n == 0) {
      out = first;
      return true;
    }
    if (Remaining() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += n;
    return true;
  }
  bool Hash(crypto::Digest32& out) {
    if (Remaining() < out.size()) return false;
    std::memcpy(out.data(), b_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

crypto::Digest32 Parent(const crypto::Digest32& left, const crypto::Digest32& right) {
  uint8_t buf[64];
  std::memcpy(buf, left.data(), 32);
  std::memcpy(buf + 32, right.data(), 32);
  return crypto::Sha256d(buf);
}

const MerklePathLeaf* Find(const std::vector<MerklePathLeaf>& level, uint64_t offset) {
  auto it = std::lower_bound(level.begin(), level.end(), offset,
                             [](const MerklePathLeaf& l, uint64_t o) { return l.Offset < o; });
  return it != level.end() && it->Offset == offset ? &*it : nullptr;
}

// The node at (height, offset): given, or computed from the two below it as
// a path that proves several transactions may leave it out. Each call either
// ends at a given leaf or descends one level, so the work is bounded by the
// leaves present times the tree's height.
std::optional<MerklePathLeaf> FindOrCompute(const MerklePath& p, size_t height, uint64_t offset) {
  if (const MerklePathLeaf* l = Find(p.Levels[height], offset)) return *l;
  if (height == 0 || offset > (UINT64_MAX >> 1)) return std::nullopt;
  auto left = FindOrCompute(p, height - 1, offset << 1);
  if (!left || left->Duplicate()) return std::nullopt;
  auto right = FindOrCompute(p, height - 1, (offset << 1) | 1);
  if (!right) return std::nullopt;
  MerklePathLeaf out;
  out.Offset = offset;
  out.Hash = Parent(left->Hash, right->Duplicate() ? left->Hash : right->Hash);
  return out;
}

}  // namespace

Result<MerklePath> ParseMerklePath(std::span<const uint8_t> bump) {
  Reader r(bump);
  MerklePath p;
  uint8_t treeHeight = 0;
  if (!r.VarInt(p.BlockHeight) || !r.Byte(treeHeight)) return Invalid("truncated header");
  if (p.BlockHeight > static_cast<uint64_t>(INT64_MAX)) return Invalid("block height out of range");
  if (treeHeight == 0 || treeHeight > kMaxMerklePathLevels) {
    return Invalid(fmt::format("tree height {} outside 1 to {}", treeHeight, kMaxMerklePathLevels));
  }
  p.Levels.resize(treeHeight);
  for (size_t level = 0; level < treeHeight; ++level) {
    // A tree of treeHeight levels has 2^(treeHeight - level) nodes here.
    const size_t widthBits = treeHeight - level;
    const uint64_t width = widthBits >= 64 ? UINT64_MAX : (uint64_t{1} << widthBits);
    uint64_t n = 0;
    if (!r.VarInt(n)) return Invalid(fmt::format("truncated at level {}", level));
    if (n > width) return Invalid(fmt::format("{} leaves at level {} of a tree of height {}", n, level, treeHeight));
    // The smallest leaf is a one-byte offset and its flags: a count the rest
    // of the bytes cannot hold is a claim, not a reason to allocate.
    if (n > r.Remaining() / 2) return Invalid(fmt::format("truncated at level {}", level));
    auto& leaves = p.Levels[level];
    leaves.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      MerklePathLeaf leaf;
      if (!r.VarInt(leaf.Offset) || !r.Byte(leaf.Flags)) return Invalid(fmt::format("truncated at level {}", level));
      if (widthBits < 64 && leaf.Offset >= width) {
        return Invalid(fmt::format("offset {} at level {} outside the tree", leaf.Offset, level));
      }
      if (leaf.Flags > MerklePathLeaf::kClientTxID) {
        return Invalid(fmt::format("unknown flags {} at level {}", leaf.Flags, level));
      }
      if (!leaf.Duplicate() && !r.Hash(leaf.Hash)) return Invalid(fmt::format("truncated at level {}", level));
      leaves.push_back(leaf);
    }
    std::sort(leaves.begin(), leaves.end(),
              [](const MerklePathLeaf& a, const MerklePathLeaf& b) { return a.Offset < b.Offset; });
    for (size_t i = 1; i < leaves.size(); ++i) {
      if (leaves[i].Offset == leaves[i - 1].Offset) {
        return Invalid(fmt::format("offset {} repeated at level {}", leaves[i].Offset, level));
      }
    }
  }
  if (p.Levels[0].empty()) return Invalid("no transactions at level 0");
  if (r.Remaining() != 0) return Invalid(fmt::format("{} bytes after the path", r.Remaining()));
  return p;
}

Result<MerklePath> ParseMerklePathHex(std::string_view hex) {
  auto raw = HexDecode(hex);
  if (!raw.ok()) return Invalid(raw.error().message());
  return ParseMerklePath(*raw);
}

Result<crypto::Digest32> MerklePathRoot(const MerklePath& path, const crypto::Digest32& txid) {
  if (path.Levels.empty()) return Invalid("empty");
  const MerklePathLeaf* self = nullptr;
  for (const MerklePathLeaf& l : path.Levels[0]) {
    if (!l.Duplicate() && l.Hash == txid) {
      self = &l;
      break;
    }
  }
  if (self == nullptr) return Invalid("transaction not among the leaves");
  // A block of one transaction: its ID is the root.
  if (path.Levels.size() == 1 && path.Levels[0].size() == 1) return txid;

  crypto::Digest32 working = txid;
  const uint64_t index = self->Offset;
  for (size_t h = 0; h < path.Levels.size(); ++h) {
    const uint64_t sibling = (index >> h) ^ 1;
    auto leaf = FindOrCompute(path, h, sibling);
    if (!leaf) return Invalid(fmt::format("no sibling at level {}", h));
    if (leaf->Duplicate()) {
      working = Parent(working, working);
    } else if (sibling & 1) {
      working = Parent(working, leaf->Hash);
    } else {
      working = Parent(leaf->Hash, working);
    }
  }
  return working;
}

}  // namespace tallyrig::mint
