#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mint/bsv/merkle_path.h"
#include "mint/bsv/transaction.h"
#include "sdk_merkle_vector.h"

namespace tallyrig {
namespace {

crypto::Digest32 Internal(const std::string& display) { return *mint::TxIDFromDisplayHex(display); }
std::string Display(crypto::Digest32 h) {
  std::reverse(h.begin(), h.end());
  return HexEncode(h);
}
Bytes Unhex(const std::string& s) { return *HexDecode(s); }

TEST(MerklePath, RootOfTheSDKPathsIsTheSDKRoot) {
  struct Case {
    const std::string& path;
    size_t tx;
  } cases[] = {{kPath2, 2}, {kPath4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tx);
    auto p = mint::ParseMerklePathHex(c.path);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->BlockHeight, 900001u);
    ASSERT_EQ(p->Levels.size(), 3u);
    auto root = mint::MerklePathRoot(*p, Internal(kTxIDs[c.tx]));
    ASSERT_TRUE(root.ok()) << root.error().message();
    EXPECT_EQ(Display(*root), kRoot);
  }
}

TEST(MerklePath, TransactionMustBeALeafOfTheLowestLevel) {
  auto p = mint::ParseMerklePathHex(kPath2);
  ASSERT_TRUE(p.ok());
  // Another transaction of the block, and a hash the path holds only above
  // the lowest level: neither is proved by this path.
  for (const crypto::Digest32& txid : {Internal(kTxIDs[0]), p->Levels[1][0].Hash}) {
    auto root = mint::MerklePathRoot(*p, txid);
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().kind(), ErrorKind::kInvalid);
    EXPECT_NE(root.error().message().find("not among the leaves"), std::string::npos);
  }
  // The sibling at level 0 is a leaf too, and the same path proves it.
  auto sib = mint::MerklePathRoot(*p, Internal(kTxIDs[3]));
  ASSERT_TRUE(sib.ok());
  EXPECT_EQ(Display(*sib), kRoot);
}

TEST(MerklePath, OneChangedByteChangesTheRoot) {
  Bytes raw = Unhex(kPath2);
  raw.back() ^= 0x01;  // the level-2 sibling's last byte
  auto p = mint::ParseMerklePath(raw);
  ASSERT_TRUE(p.ok());
  auto root = mint::MerklePathRoot(*p, Internal(kTxIDs[2]));
  ASSERT_TRUE(root.ok());
  EXPECT_NE(Display(*root), kRoot);
}

TEST(MerklePath, EveryTruncationAndTrailingBytesAreRefused) {
  const Bytes raw = Unhex(kPath4);
  for (size_t n = 0; n < raw.size(); ++n) {
    auto p = mint::ParseMerklePath(std::span<const uint8_t>(raw.data(), n));
    ASSERT_FALSE(p.ok()) << n;
    EXPECT_EQ(p.error().kind(), ErrorKind::kInvalid);
  }
  Bytes longer = raw;
  longer.push_back(0);
  EXPECT_FALSE(mint::ParseMerklePath(longer).ok());
  EXPECT_FALSE(mint::ParseMerklePathHex(kPath4 + "0").ok());  // not hex bytes
}

// Builds a path's bytes: height 1, then the tree height and levels given as
// raw bytes.
Bytes Path(uint8_t treeHeight, const Bytes& levels) {
  Bytes out{0x01, treeHeight};
  out.insert(out.end(), levels.begin(), levels.end());
  return out;
}
Bytes Leaf(uint8_t offset, uint8_t flags, uint8_t fill) {
  Bytes b{offset, flags};
  if ((flags & 1) == 0) b.insert(b.end(), 32, fill);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MerklePath, PathsBeyondABlocksTreeAreRefused) {
  struct Case {
    const char* name;
    Bytes bump;
    const char* message;
  } cases[] = {
      {"no levels", Path(0, {}), "tree height 0"},
      {"65 levels", Path(65, {}), "tree height 65"},
      {"more leaves than the level holds", Path(1, Cat({{3}, Leaf(0, 2, 1), Leaf(1, 0, 2), Leaf(2, 0, 3)})),
       "3 leaves at level 0"},
      // A count no tree of 64 levels forbids, but no remaining bytes could
      // hold: refused before anything is reserved for it.
      {"leaf count beyond the bytes", Path(64, Bytes{0xfe, 0xff, 0xff, 0xff, 0x7f}), "truncated at level 0"},
      {"leaf count of 2^64-1", Path(64, Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "truncated at level 0"},
      {"offset outside the tree", Path(1, Cat({{1}, Leaf(2, 2, 1)})), "offset 2 at level 0"},
      {"unknown flags", Path(1, Cat({{1}, Leaf(0, 4, 1)})), "unknown flags 4"},
      {"duplicate and client txid at once", Path(1, Cat({{1}, Leaf(0, 3, 1)})), "unknown flags 3"},
      {"repeated offset", Path(1, Cat({{2}, Leaf(1, 2, 1), Leaf(1, 0, 2)})), "offset 1 repeated"},
      {"empty lowest level", Path(1, {0}), "no transactions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = mint::ParseMerklePath(c.bump);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), ErrorKind::kInvalid);
    EXPECT_NE(p.error().message().find(c.message), std::string::npos) << p.error().message();
  }
}

TEST(MerklePath, SixtyFourLevelsParseAndAMissingSiblingIsAnError) {
  // The largest tree accepted; its path gives only the transaction, so the
  // climb fails for want of a sibling rather than running on.
  Bytes levels = Cat({{1}, Leaf(0, 2, 7)});
  for (int i = 1; i < 64; ++i) levels.push_back(0);
  auto p = mint::ParseMerklePath(Path(64, levels));
  ASSERT_TRUE(p.ok()) << p.error().message();
  crypto::Digest32 tx;
  tx.fill(7);
  // A single leaf in a one-level tree is a block of one transaction.
  auto one = mint::ParseMerklePath(Path(1, Cat({{1}, Leaf(0, 2, 7)})));
  ASSERT_TRUE(one.ok());
  auto root1 = mint::MerklePathRoot(*one, tx);
  ASSERT_TRUE(root1.ok());
  EXPECT_EQ(*root1, tx);
  auto root = mint::MerklePathRoot(*p, tx);
  ASSERT_FALSE(root.ok());
  EXPECT_NE(root.error().message().find("no sibling at level 0"), std::string::npos);
}

TEST(MerklePath, SiblingsLeftOutAreComputedFromTheLevelsBelow) {
  // The path of transactions 0 and 1 together with 2 and 3, in the form a
  // path proving several transactions takes: level 1 omits what level 0
  // already gives.
  auto full = mint::ParseMerklePathHex(kPath2);
  ASSERT_TRUE(full.ok());
  mint::MerklePath p = *full;
  mint::MerklePathLeaf t0{0, 0, Internal(kTxIDs[0])}, t1{1, 0, Internal(kTxIDs[1])};
  p.Levels[0].insert(p.Levels[0].begin(), {t0, t1});
  p.Levels[1].clear();
  auto root = mint::MerklePathRoot(p, Internal(kTxIDs[2]));
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(Display(*root), kRoot);
}

}  // namespace
}  // namespace tallyrig
