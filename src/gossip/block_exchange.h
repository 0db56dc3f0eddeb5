// Block exchange between nodes: every own block is announced on the gossip
// network, and every announced peer block is checked (the header fields must
// hash to the claimed hash, which must meet the difficulty it claims, at
// least this node's floor), stored as a peer block and, once per block,
// counted by the difficulty adjuster. Only headers
// travel; a peer block's items, and so its merkle root, cannot be verified.
//
// The daemon installs AnnounceBlock as the miner's block announcer and
// AcceptPeerBlock as the gossip handler's block observer.
#pragma once

#include <string>

#include "db/db.h"
#include "gossip/node.h"
#include "gossip/protocol.h"
#include "mining/block.h"
#include "mining/difficulty.h"

namespace tallyrig::gossip {

// The announcement of one own block; targetHex is the adjuster's target at
// announcement time.
BlockAnnouncePayload MakeBlockAnnouncePayload(const IndexerBlock& block, int64_t height, const std::string& targetHex);

// Publishes the announcement (TTL 300) from nodeID; does nothing without a
// node. Runs on the mining task after the block was stored.
void AnnounceBlock(Node* node, const std::string& nodeID, const DifficultyAdjuster& adjuster,
                   const IndexerBlock& block, int64_t height);

// The least difficulty a peer block may claim here: one below the
// adjuster's current difficulty, never below 1.
int64_t DifficultyFloor(const DifficultyAdjuster& adjuster);

// Verifies and stores a peer's block and, when its row is new, records it
// with the adjuster. Refused: a hash that differs from the claim, a claimed
// difficulty below DifficultyFloor or not met by the hash, a header time not
// positive or more than kMaxBlockTimeAhead after now, a height outside
// 1 .. 2^53. Runs on the gossip reader tasks, concurrently with mining and
// with other acceptances.
void AcceptPeerBlock(DifficultyAdjuster& adjuster, Database& db, const std::string& senderID,
                     const BlockAnnouncePayload& p, const Clock& clock = SystemClock());

}  // namespace tallyrig::gossip
