// A BSV transaction in the standard serialisation, the script pieces the mint
// needs (data pushes, P2PKH), and the signature digest of BSV: the BIP143
// algorithm with the fork ID flag (0x40) in the sighash type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "util/encoding.h"
#include "util/error.h"

namespace tallyrig::mint {

inline constexpr uint32_t kSigHashAll = 0x01;
inline constexpr uint32_t kSigHashForkID = 0x40;
inline constexpr uint32_t kSigHashAllForkID = kSigHashAll | kSigHashForkID;

inline constexpr uint8_t kOpFalse = 0x00;
inline constexpr uint8_t kOpReturn = 0x6a;

struct TxInput {
  crypto::Digest32 PrevTxID{};  // internal byte order (the reverse of the display hex)
  uint32_t PrevIndex = 0;
  Bytes UnlockingScript;
  uint32_t Sequence = 0xffffffff;
  // The spent output, which the signature digest commits to.
  uint64_t SourceSatoshis = 0;
  Bytes SourceLockingScript;
};

struct TxOutput {
  uint64_t Satoshis = 0;
  Bytes LockingScript;
};

struct Transaction {
  uint32_t Version = 1;
  std::vector<TxInput> Inputs;
  std::vector<TxOutput> Outputs;
  uint32_t LockTime = 0;

  Bytes Serialize() const;
  // Transaction ID in display form: the double SHA-256 of the serialised
  // bytes, byte-reversed, lowercase hex.
  std::string TxID() const;
};

// Bitcoin variable-length integer: 1 byte below 253, else 0xfd/0xfe/0xff and
// 2, 4 or 8 bytes little-endian.
size_t VarIntSize(uint64_t n);
void AppendVarInt(Bytes& out, uint64_t n);

// A minimal-prefix data push: the length as one byte up to 75, then
// OP_PUSHDATA1/2/4 with 1, 2 or 4 length bytes little-endian.
void AppendPushData(Bytes& script, std::span<const uint8_t> data);

// OP_DUP OP_HASH160 <20 bytes> OP_EQUALVERIFY OP_CHECKSIG.
Result<Bytes> P2PKHLockingScript(std::span<const uint8_t> pubKeyHash);

// "a1b2..." (display order) to internal byte order; 64 hex digits required.
Result<crypto::Digest32> TxIDFromDisplayHex(const std::string& hex);

// Computes signature digests for the inputs of one transaction. The hashes
// of all outpoints, sequences and outputs are computed once, so signing n
// inputs costs O(n) hashing. Covers SIGHASH_ALL (with or without the fork
// ID flag), the only type this node signs with.
class ForkIDSigHasher {
 public:
  explicit ForkIDSigHasher(const Transaction& tx);
  // Double SHA-256 of the BIP143 preimage for input i, whose scriptCode is
  // the spent output's locking script. i must be a valid index.
  crypto::Digest32 Digest(size_t i, uint32_t sigHashType) const;
  Bytes Preimage(size_t i, uint32_t sigHashType) const;

 private:
  const Transaction& tx_;
  crypto::Digest32 hashPrevouts_{};
  crypto::Digest32 hashSequence_{};
  crypto::Digest32 hashOutputs_{};
};

}  // namespace tallyrig::mint
