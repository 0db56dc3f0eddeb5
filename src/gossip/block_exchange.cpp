#include "gossip/block_exchange.h"

#include <algorithm>

#include "gossip/handler.h"
#include "mining/pow.h"
#include "util/log.h"

namespace tallyrig::gossip {

namespace {

// The adjuster measures spans between block times in nanoseconds. A peer
// may announce any timestamp (a block of difficulty 0 costs one hash), so
// the time it is recorded at is held within about ±146 years of the epoch,
// where neither the conversion nor a difference of two such times can
// overflow. The stored block keeps the timestamp as announced.
SystemTime RecordableTime(int64_t unixMillis) {
  constexpr int64_t kLimitMillis = (INT64_MAX / 2) / 1'000'000;
  return FromUnixMillis(std::clamp(unixMillis, -kLimitMillis, kLimitMillis));
}

}  // namespace

BlockAnnouncePayload MakeBlockAnnouncePayload(const IndexerBlock& block, int64_t height,
                                              const std::string& targetHex) {
  BlockAnnouncePayload p;
  p.Hash = block.Hash;
  p.Height = height;
  p.MinerAddress = block.Header.MinerAddress;
  p.Timestamp = block.Header.Timestamp;
  p.Bits = block.Header.Bits;
  p.TargetHex = targetHex;
  p.MerkleRoot = block.Header.MerkleRoot;
  p.PrevHash = block.Header.PrevHash;
  p.Nonce = block.Header.Nonce;
  p.Version = block.Header.Version;
  p.ItemCount = static_cast<int64_t>(block.Items.size());
  return p;
}

void AnnounceBlock(Node* node, const std::string& nodeID, const DifficultyAdjuster& adjuster,
                   const IndexerBlock& block, int64_t height) {
  if (node == nullptr) return;
  // Read now: when this block completed a retarget window, peers learn the
  // new target.
  GossipMessage m = NewBlockAnnounce(nodeID, MakeBlockAnnouncePayload(block, height, adjuster.TargetHex()));
  if (Status st = node->Publish(m); !st.ok()) {
    Logf("[daemon] Failed to publish block announce: {}", st.error().message());
    return;
  }
  Logf("[daemon] Block announced to network: {} (height {})", CutChars(block.Hash, 16), height);
}

void AcceptPeerBlock(DifficultyAdjuster& adjuster, Database& db, const std::string& senderID,
                     const BlockAnnouncePayload& p) {
  BlockHeader h;
  h.Version = p.Version;
  h.PrevHash = p.PrevHash;
  h.MerkleRoot = p.MerkleRoot;
  h.Timestamp = p.Timestamp;
  h.Bits = p.Bits;
  h.Nonce = p.Nonce;
  h.MinerAddress = p.MinerAddress;
  std::string hash = CalculateBlockHash(h);

  std::string_view sender = CutChars(senderID, 16);
  if (hash != p.Hash) {
    Logf("[daemon] REJECTED block from {}: hash mismatch (got {}, claimed {})", sender, CutChars(hash, 16),
         CutChars(p.Hash, 16));
    return;
  }
  // The block is judged by the difficulty it claims only; the announced
  // target is not examined. A negative claim counts as met, like 0.
  if (!CheckDifficulty(hash, p.Bits)) {
    Logf("[daemon] REJECTED block from {}: difficulty not met (bits={})", sender, p.Bits);
    return;
  }

  adjuster.RecordBlock(RecordableTime(p.Timestamp));
  Logf("[daemon] Accepted peer block: {} from {} (difficulty {})", CutChars(hash, 16), sender, p.Bits);

  PoIBlock b;
  b.Hash = p.Hash;
  b.Height = p.Height;
  b.PrevHash = p.PrevHash;
  b.MerkleRoot = p.MerkleRoot;
  b.MinerAddress = p.MinerAddress;
  b.Timestamp = p.Timestamp;
  b.Bits = p.Bits;
  b.Nonce = p.Nonce;
  b.Version = p.Version;
  b.ItemCount = p.ItemCount;
  b.IsOwn = false;
  b.SourcePeer = senderID;
  b.TargetHex = p.TargetHex;
  if (Status st = db.InsertPoIBlock(b); !st.ok())
    Logf("[daemon] Failed to store peer block {}: {}", CutChars(p.Hash, 16), st.error().message());
}

}  // namespace tallyrig::gossip
