#include "gossip/block_exchange.h"

#include <algorithm>

#include "gossip/handler.h"
#include "gossip/receive_log.h"
#include "mining/pow.h"
#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig::gossip {

namespace {

// Heights are own-block ordinals; beyond 2^53 they no longer survive a trip
// through a JSON number of a double-based peer.
constexpr int64_t kMaxHeight = int64_t{1} << 53;

}  // namespace

int64_t DifficultyFloor(const DifficultyAdjuster& adjuster) {
  return std::max<int64_t>(1, adjuster.Difficulty() - 1);
}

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
  LogItemf("[daemon] Block announced to network: {} (height {})", Shorten(block.Hash, 16), height);
}

Verdict CheckPeerBlock(const DifficultyAdjuster& adjuster, const std::string& senderID, const BlockAnnouncePayload& p,
                       int64_t ownHeight, SystemTime now) {
  BlockHeader h;
  h.Version = p.Version;
  h.PrevHash = p.PrevHash;
  h.MerkleRoot = p.MerkleRoot;
  h.Timestamp = p.Timestamp;
  h.Bits = p.Bits;
  h.Nonce = p.Nonce;
  h.MinerAddress = p.MinerAddress;
  const std::string hash = CalculateBlockHash(h);

  const std::string sender = Shorten(senderID, 16);
  if (hash != p.Hash) {
    ReceiveLogf("[daemon] REJECTED block from {}: hash mismatch (got {}, claimed {})", sender, Shorten(hash, 16),
                Shorten(p.Hash, 16));
    return Verdict::kReject;
  }
  // A block moves this node's difficulty, so it must have cost about as
  // much work as this node's own blocks: one digit of slack lets a node that
  // started lower (or lags one retarget behind) still be heard.
  const int64_t floor = DifficultyFloor(adjuster);
  if (p.Bits < floor) {
    ReceiveLogf("[daemon] REJECTED block from {}: difficulty below floor (bits={}, floor={})", sender, p.Bits, floor);
    return Verdict::kReject;
  }
  if (!CheckDifficulty(hash, p.Bits)) {
    ReceiveLogf("[daemon] REJECTED block from {}: difficulty not met (bits={})", sender, p.Bits);
    return Verdict::kReject;
  }
  if (p.Height < 1) {
    ReceiveLogf("[daemon] REJECTED block from {}: height out of range (height={})", sender, p.Height);
    return Verdict::kReject;
  }
  // Judged on this node's clock and history, which the sender cannot know.
  if (BlockTimeVerdict v = adjuster.CheckBlockTime(p.Timestamp, now); v != BlockTimeVerdict::kOk) {
    if (v == BlockTimeVerdict::kNotAfterMedian) {
      ReceiveLogf("[daemon] REJECTED block from {}: {} (timestamp={}, median={})", sender, BlockTimeVerdictText(v),
                  p.Timestamp, UnixMillis(adjuster.MedianTimePast()));
    } else {
      ReceiveLogf("[daemon] REJECTED block from {}: {} (timestamp={})", sender, BlockTimeVerdictText(v), p.Timestamp);
    }
    return Verdict::kIgnore;
  }
  if (p.Height > kMaxHeight) {
    ReceiveLogf("[daemon] REJECTED block from {}: height out of range (height={})", sender, p.Height);
    return Verdict::kIgnore;
  }
  if (p.Height - std::max<int64_t>(ownHeight, 0) > kMaxHeightAhead) {
    ReceiveLogf("[daemon] REJECTED block from {}: height too far ahead (height={}, own={})", sender, p.Height,
                ownHeight);
    return Verdict::kIgnore;
  }
  return Verdict::kAccept;
}

void AcceptPeerBlock(DifficultyAdjuster& adjuster, Database& db, const std::string& senderID,
                     const BlockAnnouncePayload& p, const Clock& clock, int64_t ownHeight) {
  if (CheckPeerBlock(adjuster, senderID, p, ownHeight, clock.Now()) != Verdict::kAccept) return;
  const std::string sender = Shorten(senderID, 16);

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
