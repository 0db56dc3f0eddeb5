// Start step 9 and Stop step 4: the miner, its difficulty adjuster, the
// restored chain, the callbacks that store and link its blocks, the mint
// broadcaster and, with the native one, the tracker of its claims.
#include "daemon/daemon.h"
#include "mining/chain.h"
#include "mint/bsv/broadcaster.h"
#include "mint/bsv/utxo.h"
#include "mint/claim.h"
#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig::daemon {
namespace {

// The header store as the claim tracker reads it; without a store (its
// table could not be made) no height is known, so every proof stays
// unproved.
class StoreHeaderRoots : public mint::HeaderRoots {
 public:
  explicit StoreHeaderRoots(headers::HeaderStore* store) : store_(store) {}
  Result<std::optional<Header>> HeaderAt(int64_t height) override {
    if (store_ == nullptr) return std::optional<Header>();
    TR_ASSIGN(std::optional<headers::BlockHeader> h, store_->GetByHeight(height));
    if (!h) return std::optional<Header>();
    return std::optional<Header>(Header{h->Hash, h->MerkleRoot});
  }
  int64_t HighestHeight() override { return store_ == nullptr ? -1 : store_->HighestHeight().value_or(-1); }

 private:
  headers::HeaderStore* store_;
};

}  // namespace

void Daemon::startMining() {
  const config::MiningConfig& m = cfg.Mining;
  const int64_t period = m.AdjustmentPeriod < 1 ? 144 : m.AdjustmentPeriod;
  const Nanos blockTime = m.TargetBlockTime < Nanos(1) ? Nanos(std::chrono::minutes(10)) : m.TargetBlockTime;
  difficultyAdjuster = std::make_shared<chain::DifficultyAdjuster>(m.Difficulty, period, blockTime);
  minerClock = std::make_unique<chain::BlockTimeClock>(*difficultyAdjuster, SystemClock());
  miner = std::make_unique<mining::ProofOfIndexingService>(rewardsAddress, m.Difficulty, m.HeartbeatInterval,
                                                           m.MinItems, m.BatchSize, *minerClock);
  miner->SetSearchThreads(m.Threads);
  miner->SetDifficultyAdjuster(difficultyAdjuster);
  Logf("[daemon] Difficulty adjuster: target {} blocks, adjust every {} blocks", FormatDuration(blockTime), period);

  mining::RestoreChain(db_, *miner, *difficultyAdjuster, period, blockTime);

  miner->SetBlockStorage(mining::MakeBlockStorage(db_, difficultyAdjuster));
  miner->SetBlockAnnouncer(gossipBlockAnnouncer(difficultyAdjuster));
  attachPeerBlockObserver(difficultyAdjuster);

  std::shared_ptr<mint::MintBroadcaster> broadcaster = selectBroadcaster();
  // Only the native broadcaster's transactions are ours to follow: the
  // HTTP mint service's and the no-op's leave nothing on the chain we made.
  if (auto* native = dynamic_cast<mint::BSVBroadcaster*>(broadcaster.get())) startClaimTracker(native->ArcURL());
  miner->SetBroadcaster(std::move(broadcaster));

  miner->OnBlock(mining::MakeTargetPersister(db_, difficultyAdjuster));
  mining::MintClaimedHandler link = mining::MakeMintLinker(db_);
  if (claimTracker) {
    miner->OnMintClaimed([link, tracker = claimTracker.get()](const mint::MintClaimedEvent& e) {
      link(e);
      tracker->Wake();
    });
  } else {
    miner->OnMintClaimed(std::move(link));
  }

  attachWorkSubmitter([m = miner.get()](const std::string& id, const std::string& type, const ValueMap& data) {
    m->SubmitWork(id, type, data);
  });

  miner->Start();
  Logf("[daemon] Mining service started (address: {}, difficulty: {}, target block time: {})", rewardsAddress,
       m.Difficulty, FormatDuration(blockTime));
}

// The miner is stopped but kept, so MiningStatus can still ask it for its status afterwards.
void Daemon::stopMining() {
  if (miner) miner->Stop();
}

void Daemon::startClaimTracker(const std::string& arcURL) {
  claimHeaders = std::make_unique<StoreHeaderRoots>(headerStore.get());
  claimTracker = std::make_unique<mint::ClaimTracker>(db_, *claimHeaders, arcURL, cfg.Mining.ArcAPIKey);
  claimTracker->Start();
}

void Daemon::stopClaimTracker() {
  if (claimTracker) claimTracker->Stop();
}

std::shared_ptr<mint::MintBroadcaster> Daemon::selectBroadcaster() {
  const config::MiningConfig& m = cfg.Mining;
  if (m.BroadcastMode == "http") {
    if (!m.MintEndpoint.empty() && !m.TokenID.empty()) {
      Logf("[daemon] HTTP mint broadcaster configured: {}", http::RedactURL(m.MintEndpoint));
      // Requests in flight end when the node stops.
      return std::make_shared<mint::HTTPBroadcaster>(m.MintEndpoint, rewardsAddress, m.TokenID, stopCh.get_token());
    }
    Log("[daemon] HTTP broadcast requires mint_endpoint + token_id");
  } else if (m.BroadcastMode == "native") {
    if (auto native = makeNativeBroadcaster()) return native;
  } else {
    Log("[daemon] No broadcaster configured \u2014 blocks mined locally only");
  }
  return std::make_shared<mint::NoopBroadcaster>();
}

std::shared_ptr<mint::MintBroadcaster> Daemon::makeNativeBroadcaster() {
  const config::MiningConfig& m = cfg.Mining;
  std::shared_ptr<const wallet::Wallet> w = CurrentWallet();
  if (!w || m.TokenID.empty()) {
    Log("[daemon] Native broadcast requires wallet + token_id");
    return nullptr;
  }
  // One client serves WhatsOnChain and ARC; its requests end when the node
  // stops, so no claim task is left waiting on a silent service.
  auto client = std::make_shared<mint::BSVHttpClient>(stopCh.get_token());
  auto provider = std::make_shared<mint::WocUTXOProvider>("main", mint::kWhatsOnChainBaseURL, client);
  auto b = mint::NewBSVBroadcaster(w->PrivateKey(), rewardsAddress, m.ArcURL, m.ArcAPIKey, m.TokenID, provider, client);
  if (!b.ok()) {
    Logf("[daemon] Native broadcaster failed to init: {} (falling back to noop)", b.error().message());
    return nullptr;
  }
  Logf("[daemon] Native BSV broadcaster configured (ARC: {})", http::RedactURL(m.ArcURL));
  return std::shared_ptr<mint::MintBroadcaster>(std::move(*b));
}

ValueMap Daemon::MiningStatus() const {
  if (!miner) return ValueMap{{"enabled", false}};
  return miner->Status();
}

}  // namespace tallyrig::daemon
