// Block exchange between nodes: every own block is announced on the gossip
// network, and every announced peer block is checked (the header fields must
// hash to the claimed hash, which must meet the difficulty it claims, at
// least this node's floor; its time and height must lie in their windows),
// stored as a peer block and, once per block, counted by the difficulty
// adjuster. Only headers travel; a peer block's items, and so its merkle
// root, cannot be verified.
//
// The daemon installs AnnounceBlock as the miner's block announcer and
// AcceptPeerBlock as the gossip handler's block observer.
#pragma once

#include <string>

#include "chain/accept.h"
#include "chain/block.h"
#include "chain/difficulty.h"
#include "db/db.h"
#include "gossip/node.h"
#include "gossip/protocol.h"

namespace tallyrig::gossip {

// The announcement of one own block; targetHex is the adjuster's target at
// announcement time.
BlockAnnouncePayload MakeBlockAnnouncePayload(const chain::IndexerBlock& block, int64_t height,
                                              const std::string& targetHex);

// Publishes the announcement (TTL 300) from nodeID; does nothing without a
// node. Runs on the mining task after the block was stored.
void AnnounceBlock(Node* node, const std::string& nodeID, const chain::DifficultyAdjuster& adjuster,
                   const chain::IndexerBlock& block, int64_t height);

// The verdict on an announced peer block before anything is stored: the
// chain's (chain::JudgePeerBlock) on the announced header. Logs the REJECTED
// line of every refusal.
Verdict CheckPeerBlock(const chain::DifficultyAdjuster& adjuster, const std::string& senderID,
                       const BlockAnnouncePayload& p, int64_t ownHeight, SystemTime now);

// Verifies (CheckPeerBlock) and stores a peer's block and, when its row is
// new, records it with the adjuster. Runs on the gossip reader tasks,
// concurrently with mining and with other acceptances.
void AcceptPeerBlock(chain::DifficultyAdjuster& adjuster, db::Database& db, const std::string& senderID,
                     const BlockAnnouncePayload& p, const Clock& clock = SystemClock(), int64_t ownHeight = 0);

}  // namespace tallyrig::gossip
