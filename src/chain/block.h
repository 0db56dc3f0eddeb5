// The proof-of-indexing block: work items, the mining block header, its text
// form and hash, and the commitment of a batch of items (the "merkle root").
// Every node must produce these bytes identically: the header text is
// "%d:%s:%s:%d:%d:%d:%s" over Version, PrevHash, MerkleRoot, Timestamp, Bits,
// Nonce, MinerAddress; the block hash is double SHA-256 of that text in
// lowercase hex, first digest byte first (no byte reversal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/value.h"

namespace tallyrig::chain {

// One unit of indexing work. IDs are unique within the mempool.
struct WorkItem {
  std::string ID;
  std::string Type;
  ValueMap Data;          // opaque to mining
  int64_t Timestamp = 0;  // Unix milliseconds
};

struct BlockHeader {
  int64_t Version = 1;
  std::string PrevHash;
  std::string MerkleRoot;
  int64_t Timestamp = 0;  // Unix milliseconds
  int64_t Bits = 0;       // leading "0" hex digits the hash must have
  int64_t Nonce = 0;
  std::string MinerAddress;

  bool operator==(const BlockHeader&) const = default;
};

struct IndexerBlock {
  BlockHeader Header;
  std::vector<WorkItem> Items;  // in the order the mempool handed them out
  std::string Hash;
};

struct PoWSolution {
  BlockHeader Header;  // exactly as hashed
  std::string Hash;
};

// 64 "0" characters: the PrevHash of a chain's first block.
extern const std::string kZeroHash;

// The header's text form.
std::string SerializeHeader(const BlockHeader& h);
// Double SHA-256 of SerializeHeader, 64 lowercase hex digits.
std::string CalculateBlockHash(const BlockHeader& h);
// SHA-256 of the items' IDs sorted byte-wise and joined with "|" (type, data
// and timestamp take no part); SHA-256("empty") for no items.
std::string CalculateMerkleRoot(const std::vector<WorkItem>& items);

// The items as a compact JSON array of {"id","type","data","timestamp"}
// objects in block order, with "<", ">" and "&" escaped as \u003c etc.
std::string EncodeWorkItemsJSON(const std::vector<WorkItem>& items);

}  // namespace tallyrig::chain
