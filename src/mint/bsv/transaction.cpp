#include "mint/bsv/transaction.h"

#include <algorithm>

namespace tallyrig::mint {
namespace {

void AppendLE(Bytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void AppendScript(Bytes& out, const Bytes& script) {
  AppendVarInt(out, script.size());
  out.insert(out.end(), script.begin(), script.end());
}

void AppendOutput(Bytes& out, const TxOutput& o) {
  AppendLE(out, o.Satoshis, 8);
  AppendScript(out, o.LockingScript);
}

void AppendOutpoint(Bytes& out, const TxInput& in) {
  out.insert(out.end(), in.PrevTxID.begin(), in.PrevTxID.end());
  AppendLE(out, in.PrevIndex, 4);
}

}  // namespace

size_t VarIntSize(uint64_t n) {
  if (n < 0xfd) return 1;
  if (n <= 0xffff) return 3;
  if (n <= 0xffffffff) return 5;
  return 9;
}

void AppendVarInt(Bytes& out, uint64_t n) {
  if (n < 0xfd) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xfd);
    AppendLE(out, n, 2);
  } else if (n <= 0xffffffff) {
    out.push_back(0xfe);
    AppendLE(out, n, 4);
  } else {
    out.push_back(0xff);
    AppendLE(out, n, 8);
  }
}

void AppendPushData(Bytes& script, std::span<const uint8_t> data) {
  size_t n = data.size();
  if (n <= 75) {
    script.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xff) {
    script.push_back(0x4c);
    AppendLE(script, n, 1);
  } else if (n <= 0xffff) {
    script.push_back(0x4d);
    AppendLE(script, n, 2);
  } else {
    script.push_back(0x4e);
    AppendLE(script, n, 4);
  }
  script.insert(script.end(), data.begin(), data.end());
}

Result<Bytes> P2PKHLockingScript(std::span<const uint8_t> pubKeyHash) {
  if (pubKeyHash.size() != 20) {
    return Error::Format("public key hash must be 20 bytes, got {}", pubKeyHash.size());
  }
  Bytes s{0x76, 0xa9, 0x14};
  s.insert(s.end(), pubKeyHash.begin(), pubKeyHash.end());
  s.push_back(0x88);
  s.push_back(0xac);
  return s;
}

Result<crypto::Digest32> TxIDFromDisplayHex(const std::string& hex) {
  auto b = HexDecode(hex);
  if (!b.ok()) return std::move(b).error();
  if (b->size() != 32) return Error::Format("transaction ID must be 32 bytes, got {}", b->size());
  crypto::Digest32 id{};
  std::reverse_copy(b->begin(), b->end(), id.begin());
  return id;
}

Bytes Transaction::Serialize() const {
  Bytes out;
  size_t size = 4 + VarIntSize(Inputs.size()) + VarIntSize(Outputs.size()) + 4;
  for (const auto& in : Inputs) size += 40 + VarIntSize(in.UnlockingScript.size()) + in.UnlockingScript.size();
  for (const auto& o : Outputs) size += 8 + VarIntSize(o.LockingScript.size()) + o.LockingScript.size();
  out.reserve(size);
  AppendLE(out, Version, 4);
  AppendVarInt(out, Inputs.size());
  for (const auto& in : Inputs) {
    AppendOutpoint(out, in);
    AppendScript(out, in.UnlockingScript);
    AppendLE(out, in.Sequence, 4);
  }
  AppendVarInt(out, Outputs.size());
  for (const auto& o : Outputs) AppendOutput(out, o);
  AppendLE(out, LockTime, 4);
  return out;
}

std::string Transaction::TxID() const {
  crypto::Digest32 h = crypto::Sha256d(Serialize());
  std::reverse(h.begin(), h.end());
  return HexEncode(h);
}

ForkIDSigHasher::ForkIDSigHasher(const Transaction& tx) : tx_(tx) {
  Bytes buf;
  for (const auto& in : tx.Inputs) AppendOutpoint(buf, in);
  hashPrevouts_ = crypto::Sha256d(buf);
  buf.clear();
  for (const auto& in : tx.Inputs) AppendLE(buf, in.Sequence, 4);
  hashSequence_ = crypto::Sha256d(buf);
  buf.clear();
  for (const auto& o : tx.Outputs) AppendOutput(buf, o);
  hashOutputs_ = crypto::Sha256d(buf);
}

Bytes ForkIDSigHasher::Preimage(size_t i, uint32_t sigHashType) const {
  const TxInput& in = tx_.Inputs.at(i);
  Bytes p;
  p.reserve(4 + 32 + 32 + 36 + 9 + in.SourceLockingScript.size() + 8 + 4 + 32 + 4 + 4);
  AppendLE(p, tx_.Version, 4);
  p.insert(p.end(), hashPrevouts_.begin(), hashPrevouts_.end());
  p.insert(p.end(), hashSequence_.begin(), hashSequence_.end());
  AppendOutpoint(p, in);
  AppendScript(p, in.SourceLockingScript);
  AppendLE(p, in.SourceSatoshis, 8);
  AppendLE(p, in.Sequence, 4);
  p.insert(p.end(), hashOutputs_.begin(), hashOutputs_.end());
  AppendLE(p, tx_.LockTime, 4);
  AppendLE(p, sigHashType, 4);
  return p;
}

crypto::Digest32 ForkIDSigHasher::Digest(size_t i, uint32_t sigHashType) const {
  return crypto::Sha256d(Preimage(i, sigHashType));
}

}  // namespace tallyrig::mint
