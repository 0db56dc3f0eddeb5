#include "gossip/block_exchange.h"

#include "gossip/handler.h"
#include "gossip/receive_log.h"
#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig::gossip {

BlockAnnouncePayload MakeBlockAnnouncePayload(const chain::IndexerBlock& block, int64_t height,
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

void AnnounceBlock(Node* node, const std::string& nodeID, const chain::DifficultyAdjuster& adjuster,
                   const chain::IndexerBlock& block, int64_t height) {
  if (node == nullptr) return;
  // Read now: when this block completed a retarget window, peers learn the
  // new target.
  GossipMessage m = NewBlockAnnounce(nodeID, MakeBlockAnnouncePayload(block, height, adjuster.TargetHex()));
  if (Status st = node->Publish(m); !st.ok()) {
    Logf("[daemon] Failed to publish block announce: {}", st.error().message());
    return;
  }
  LogItemf("[daemon] Block announced to network: {} (height {})", Shorten(block.Hash, 16), height);
}

Verdict CheckPeerBlock(const chain::DifficultyAdjuster& adjuster, const std::string& senderID,
                       const BlockAnnouncePayload& p, int64_t ownHeight, SystemTime now) {
  chain::PeerBlockClaim claim;
  claim.Header.Version = p.Version;
  claim.Header.PrevHash = p.PrevHash;
  claim.Header.MerkleRoot = p.MerkleRoot;
  claim.Header.Timestamp = p.Timestamp;
  claim.Header.Bits = p.Bits;
  claim.Header.Nonce = p.Nonce;
  claim.Header.MinerAddress = p.MinerAddress;
  claim.Hash = p.Hash;
  claim.Height = p.Height;
  const chain::BlockVerdict v = chain::JudgePeerBlock(adjuster, claim, ownHeight, now);
  if (v.outcome == chain::BlockVerdict::Outcome::kAccept) return Verdict::kAccept;
  ReceiveLogf("[daemon] REJECTED block from {}: {}", Shorten(senderID, 16), v.reason);
  return v.outcome == chain::BlockVerdict::Outcome::kReject ? Verdict::kReject : Verdict::kIgnore;
}

void AcceptPeerBlock(chain::DifficultyAdjuster& adjuster, db::Database& db, const std::string& senderID,
                     const BlockAnnouncePayload& p, const Clock& clock, int64_t ownHeight) {
  if (CheckPeerBlock(adjuster, senderID, p, ownHeight, clock.Now()) != Verdict::kAccept) return;
  const std::string sender = Shorten(senderID, 16);

  db::PoIBlock b;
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
  // Counted only when new here: the same block in any number of envelopes
  // (or from any number of senders) is one block of the network's rate.
  auto inserted = db.InsertPoIBlockIfNew(b);
  if (!inserted.ok()) {
    // Not counted either: a block this node cannot keep must not move its
    // difficulty. (A full disk was logged once by the database.)
    if (!inserted.error().Is(ErrorKind::kFull))
      ReceiveLogf("[daemon] Failed to store peer block {}: {}", Shorten(p.Hash, 16), inserted.error().message());
    return;
  }
  if (!*inserted) return;
  adjuster.RecordBlock(FromUnixMillis(p.Timestamp));
  ItemLogf("[daemon] Accepted peer block: {} from {} (difficulty {})", Shorten(p.Hash, 16), sender, p.Bits);
}

}  // namespace tallyrig::gossip
