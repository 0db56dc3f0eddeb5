// The header chain's place in the daemon: start step 5, stop step 6 and the
// two header queries.
#include "daemon/daemon.h"
#include "util/log.h"

namespace tallyrig::daemon {

void Daemon::startHeaderSync() {
  auto store = std::make_unique<headers::HeaderStore>(db_);
  if (Status st = store->EnsureSchema(); !st.ok()) {
    Logf("[headers] WARNING: Schema init failed: {}", st.error().message());
    return;
  }
  headers::SyncConfig sc;
  sc.BHSURL = cfg.Headers.BHSURL;
  sc.BHSAPIKey = cfg.Headers.BHSAPIKey;
  sc.SyncOnBoot = cfg.Headers.SyncOnBoot;
  sc.PollInterval = cfg.Headers.PollInterval;
  sc.BatchSize = cfg.Headers.BatchSize;
  sc.HeightsInFlight = cfg.Headers.HeightsInFlight;
  sc.MaxRetries = 0;  // the service's default
  sc.Runtime = runtime_.get();
  headerStore = std::move(store);
  headerSync = std::make_unique<headers::SyncService>(sc, *headerStore);
  headerSync->Start();
  // Shutdown stops stopCh first: a header request in flight ends then, not
  // only when the sync service's own turn to stop comes.
  headerSyncStopLink = std::make_unique<StopCallback>(stopCh.get_token(), [s = headerSync.get()] { s->Interrupt(); });
}

void Daemon::stopHeaderSync() {
  if (headerSync) headerSync->Stop();
}

ValueMap Daemon::HeaderSyncStatus() const {
  if (!headerSync) return ValueMap{{"enabled", false}};
  headers::SyncProgress p = headerSync->Progress();
  return ValueMap{
      {"enabled", true},
      {"is_syncing", p.IsSyncing},
      {"total_headers", p.TotalHeaders},
      {"highest_height", p.HighestHeight},
      {"chain_tip", p.ChainTipHeight},
      {"last_synced_at", p.LastSyncedAt},
  };
}

std::pair<bool, Status> Daemon::ValidateMerkleRoot(const std::string& merkle_root, int64_t height,
                                                   std::stop_token cancel) const {
  if (!headerSync) return {false, Error("header sync not enabled")};
  AnyStop stop{stopCh.get_token(), cancel};
  return headerSync->ValidateMerkleRoot(merkle_root, height, stop.token());
}

}  // namespace tallyrig::daemon
