#include "mining/chain.h"

#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig::mining {

void RestoreChain(db::Database& db, ProofOfIndexingService& service, chain::DifficultyAdjuster& adjuster,
                  int64_t period, Nanos blockTime, const Clock& clock) {
  auto totalCount = db.GetPoIBlockCount();
  if (!totalCount.ok() || *totalCount == 0) return;
  // Our own tip: a peer block's height is the peer's claim, and continuing
  // from it would let any peer decide where this node's chain goes.
  db::Database::ChainTip tip;
  if (auto own = db.GetChainTip(); own.ok()) {
    tip = std::move(*own);
    service.SetLastBlockHash(tip.hash);
  }
  auto ownCount = db.GetOwnBlockCount();
  const int64_t own = ownCount.ok() ? *ownCount : 0;
  service.SetBlocksMined(own);

  auto stored = db.GetConfig(kDifficultyTargetKey);
  std::optional<chain::Target> target;
  if (stored.ok() && !stored->empty()) target = chain::ParseTargetHex(*stored);
  if (target) {
    const int64_t total = *totalCount;
    // period x blockTime, saturated: absurd settings must not wrap into the
    // future.
    __int128 span = static_cast<__int128>(period) * blockTime.count();
    if (span > INT64_MAX) span = INT64_MAX;
    if (span < 0) span = 0;
    const SystemTime now = clock.Now();
    const Nanos back(static_cast<int64_t>(span));
    SystemTime since = now - std::chrono::duration_cast<SystemTime::duration>(back);
    if (since > now) since = SystemTime::min();  // subtraction wrapped
    auto times = db.GetBlockTimestampsSince(since);
    // Rows stored before peer block times were bounded may hold any value;
    // only times a peer block could carry today enter the window, so a
    // stored far-future time can neither stretch nor invert the next
    // retarget.
    std::vector<SystemTime> window;
    if (times.ok()) {
      for (SystemTime t : *times)
        if (chain::PlausibleBlockTime(UnixMillis(t), now)) window.push_back(t);
    }
    // Rows stored before the median rule: the times it would have refused
    // stay out too.
    adjuster.RestoreState(*target, total, chain::KeepAfterMedian(window));
  }
  Logf("[daemon] Restored chain: height={}, tip={}, own_blocks={}, difficulty={}", tip.height, Shorten(tip.hash, 16),
       own, adjuster.Difficulty());
}

BlockStorageCallback MakeBlockStorage(db::Database& db, std::shared_ptr<chain::DifficultyAdjuster> adjuster) {
  return [&db, adjuster](const chain::IndexerBlock& block, int64_t height, bool own) {
    db::PoIBlock row;
    if (adjuster) row.TargetHex = adjuster->TargetHex();
    row.Hash = block.Hash;
    row.Height = height;
    row.PrevHash = block.Header.PrevHash;
    row.MerkleRoot = block.Header.MerkleRoot;
    row.MinerAddress = block.Header.MinerAddress;
    row.Timestamp = block.Header.Timestamp;
    row.Bits = block.Header.Bits;
    row.Nonce = block.Header.Nonce;
    row.Version = block.Header.Version;
    row.ItemCount = static_cast<int64_t>(block.Items.size());
    row.IsOwn = own;
    if (own && !block.Items.empty()) row.ItemsJSON = chain::EncodeWorkItemsJSON(block.Items);
    // The target goes with the row: the persister after the announcement
    // writes it again, but a kill before it must not restore the target from
    // before this block.
    Status st = row.TargetHex ? db.InsertPoIBlockWithConfig(row, kDifficultyTargetKey, *row.TargetHex)
                              : db.InsertPoIBlock(row);
    // A full disk was logged once by the database.
    if (!st.ok() && !st.error().Is(ErrorKind::kFull))
      Logf("[daemon] Failed to store block {}: {}", Shorten(block.Hash, 16), st.error().message());
    return st.ok();
  };
}

BlockHandler MakeTargetPersister(db::Database& db, std::shared_ptr<chain::DifficultyAdjuster> adjuster) {
  return [&db, adjuster](const BlockMinedEvent& e) {
    LogItemf("[daemon] Block mined: {} ({} items)", Shorten(e.Block.Hash, 16), e.Block.Items.size());
    if (!adjuster) return;
    auto st = db.SetConfig(kDifficultyTargetKey, adjuster->TargetHex());
    if (!st.ok() && !st.error().Is(ErrorKind::kFull))
      Logf("[daemon] Failed to persist difficulty target: {}", st.error().message());
  };
}

MintClaimedHandler MakeMintLinker(db::Database& db) {
  return [&db](const mint::MintClaimedEvent& e) {
    Logf("[daemon] Mint claimed! txid={} amount={}", e.Txid, e.Amount);
    if (e.BlockHash.empty()) return;
    auto st = db.UpdateBlockMintTxid(e.BlockHash, e.Txid);
    if (!st.ok()) Logf("[daemon] Failed to link mint txid to block: {}", st.error().message());
  };
}

}  // namespace tallyrig::mining
