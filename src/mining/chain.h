// The miner's chain in the local database: restoring the chain tip, own-block
// count and difficulty at start-up, and the callbacks through which every own
// block is stored, the current target persisted and a claimed mint
// transaction linked to its block. The daemon wires these to the service.
#pragma once

#include <memory>

#include "chain/difficulty.h"
#include "db/db.h"
#include "mining/service.h"
#include "util/clock.h"

namespace tallyrig::mining {

// The config key holding the adjuster's target as 64-digit lowercase hex.
inline constexpr char kDifficultyTargetKey[] = "difficulty_target";

// Continues the stored chain: the own block of greatest height becomes the
// next PrevHash (a peer's block never does), the own-block count the base of
// heights, and a stored hex target plus the block times of the last period x
// blockTime are given to the adjuster. Does nothing when no block is stored.
// Logs "[daemon] Restored chain: ..." (height 0 without an own block) when it
// restored.
void RestoreChain(db::Database& db, ProofOfIndexingService& service, chain::DifficultyAdjuster& adjuster,
                  int64_t period, Nanos blockTime, const Clock& clock = SystemClock());

// Stores each own block with its items and the adjuster's target at the time,
// and persists that target in the same transaction. Returns whether the
// block is stored.
BlockStorageCallback MakeBlockStorage(db::Database& db, std::shared_ptr<chain::DifficultyAdjuster> adjuster);
// Logs each block and writes the adjuster's target to kDifficultyTargetKey.
BlockHandler MakeTargetPersister(db::Database& db, std::shared_ptr<chain::DifficultyAdjuster> adjuster);
// Records a claimed mint transaction ID on its block's row.
MintClaimedHandler MakeMintLinker(db::Database& db);

}  // namespace tallyrig::mining
