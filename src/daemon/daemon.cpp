#include "daemon/daemon.h"

#include "util/log.h"
#include "util/textfmt.h"
#include "util/thread_name.h"

namespace tallyrig::daemon {

Daemon::Daemon(const config::Config& c, std::stop_source stop) : cfg(c), stopCh(std::move(stop)) {}

Daemon::~Daemon() {
  // A daemon that failed to start is never stopped; make sure no task
  // outlives the object either way (statusThread joins as it goes, before
  // the miner and the database it reads). What still waits on the network
  // loop is freed now, while the services it points into exist; their own
  // stops then find it ended.
  stopCh.request_stop();
  if (runtime_ && !runtime_->Ended().stop_requested()) {
    // The sync task may wait on a lookup on the loop: it ends first.
    headerSyncStopLink.reset();
    headerSync.reset();
    runtime_->Shutdown();
  }
}

Status Daemon::Start() {
  // 1. start time
  startTime = SystemClock().SteadyNow();
  runtime_ = std::make_unique<IoRuntime>("io", kNetworkThreads);

  // 2. database
  TR_TRY_WRAP("db open", db_.Open(cfg.DBPath()));

  // 3. node ID
  auto id = db_.GetConfig("node_id");
  if (!id.ok()) return Error::Wrap("get node id", std::move(id).error());
  nodeID = *id;
  Logf("[daemon] Node ID: {}", Shorten(nodeID, 16));

  // 4. wallet and rewards address
  TR_TRY(resolveWallet());

  // 5. header chain store and sync
  startHeaderSync();

  // 6. network identity
  if (auto key = loadOrCreateLibp2pIdentity(); key.ok()) {
    networkIdentity = std::move(key).value();
  } else {
    Logf("[gossip] WARNING: Failed to load/create identity: {} (using ephemeral)", key.error().message());
  }
  // 7. gossip node and handler
  TR_TRY(startGossip());
  // 8. DHT bootstrap
  if (!cfg.Gossip.BootstrapPeers.empty()) gossipNode->BootstrapDHT(cfg.Gossip.BootstrapPeers);
  // 9. mining
  if (cfg.Mining.Enabled) startMining();

  // 10. status task
  statusThread = std::jthread([this] {
    SetThreadName("status");
    statusLoop();
  });
  startHistory();

  // 11. HTTP API
  startHTTPAPI();

  // 12.
  Log("[daemon] All systems online");
  return Ok();
}

void Daemon::Stop() {
  Log("[daemon] Shutting down...");
  stopCh.request_stop();
  stopHTTPAPI();
  // The status task may be inside a tick; it must be gone before the
  // database closes.
  if (statusThread.joinable()) statusThread.join();
  if (historyThread.joinable()) historyThread.join();
  stopMining();
  stopClaimTracker();
  stopGossip();
  stopHeaderSync();
  // Every service on the network loop has stopped using it.
  runtime_->Shutdown();
  // A mint claim that succeeded during the shutdown is linked to its block
  // up to here; none reaches the database after it closes.
  if (miner) miner->CloseClaims();
  db_.Close();
  Log("[daemon] Shutdown complete");
}

Nanos Daemon::Uptime() const { return std::chrono::duration_cast<Nanos>(SystemClock().SteadyNow() - startTime); }

Result<std::vector<db::PoIBlock>> Daemon::GetRecentBlocks(int64_t limit, int64_t offset) {
  return db_.GetRecentPoIBlocks(limit, offset);
}

std::pair<Daemon::BlockCounts, Status> Daemon::GetBlockCounts() {
  BlockCounts c;
  auto total = db_.GetPoIBlockCount();
  if (!total.ok()) return {c, total.error()};
  c.total = *total;
  auto own = db_.GetOwnBlockCount();
  if (!own.ok()) return {c, own.error()};
  c.own = *own;
  return {c, Ok()};
}

Result<db::PoIBlock> Daemon::GetBlockByHash(const std::string& hash) { return db_.GetPoIBlockByHash(hash); }

void Daemon::statusLoop() {
  auto next = std::chrono::steady_clock::now() + statusInterval;
  for (;;) {
    if (WaitFor(stopCh.get_token(), next - std::chrono::steady_clock::now())) return;
    next += statusInterval;
    auto tokens = db_.CountTokens();
    auto peers = db_.CountActivePeers();
    auto summary = db_.GetPortfolioSummary();
    ValueMap mining = MiningStatus();
    const double* rate = mining.count("recent_hash_rate") ? mining.at("recent_hash_rate").AsDouble() : nullptr;
    Logf("[daemon] Peers: {} | Tokens: {} | PnL: {} SAT | Blocks: {} | Mempool: {} | Hash rate: {}",
         peers.ok() ? *peers : 0, tokens.ok() ? *tokens : 0, summary.ok() ? summary->TotalPnL : 0,
         FormatEntry(mining, "blocks_mined"), FormatEntry(mining, "mempool_size"),
         rate ? mining::FormatHashRate(*rate) : std::string("<nil>"));
    pruneGossipRows();
  }
}

void Daemon::pruneGossipRows() {
  db::Database::RetentionRule rule;
  rule.own_addresses.push_back(rewardsAddress);
  ValueMap wallet = WalletStatus();
  if (auto it = wallet.find("address"); it != wallet.end() && it->second.AsString()) {
    rule.own_addresses.push_back(*it->second.AsString());
  }
  const SystemTime now = SystemClock().Now();
  // Each pass runs even when another failed: one table's trouble must not
  // let the others grow.
  auto report = [](const Result<int64_t>& pruned, const char* table, const char* rows) {
    if (!pruned.ok()) {
      Logf("[daemon] WARNING: {} retention failed: {}", table, pruned.error().message());
    } else if (*pruned > 0) {
      Logf("[daemon] Pruned {} {}", *pruned, rows);
    }
  };
  report(db_.PruneGossipTokens(rule, now), "Token", "stale gossip tokens");
  report(db_.PruneGossipTransfers(rule, now), "Transfer", "stale gossip transfers");
  report(db_.PrunePeerBlocks(rule, now), "Peer block", "stale peer blocks");
  db::Database::RetentionRule peers = rule;
  peers.keep_rows = db::Database::kKeepPeers;
  report(db_.PruneStalePeers(peers, now), "Peer", "stale peers");
}

}  // namespace tallyrig::daemon
