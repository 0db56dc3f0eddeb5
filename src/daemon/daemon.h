// The composition root: the only owner of every long-lived service. Start()
// opens the database, reads the node's identity, resolves the wallet and
// creates, wires and starts the services in a fixed order; Stop() takes them
// down in a fixed order. The query operations are what the HTTP API and the
// MCP tool server see of the running node.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "chain/block.h"
#include "chain/difficulty.h"
#include "config/config.h"
#include "db/db.h"
#include "gossip/handler.h"
#include "gossip/node.h"
#include "gossip/pubsub.h"
#include "headers/sync.h"
#include "mcpserver/daemon_info.h"
#include "mining/service.h"
#include "mint/broadcaster.h"
#include "mint/claim_tracker.h"
#include "p2p/crypto.h"
#include "server/daemon_info.h"
#include "server/server.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/io_runtime.h"
#include "util/stop.h"
#include "util/thread_annotations.h"
#include "util/value.h"
#include "wallet/wallet.h"

namespace tallyrig::daemon {

// The file in the data directory that holds the API's bearer token while a
// node bound beyond loopback runs without a configured api.token.
inline constexpr const char* kAPITokenFile = ".api_token";

// Threads of the network loop the host and the HTTP API share.
inline constexpr int kNetworkThreads = 2;

// It is what the HTTP API and the MCP tool server see of the node: the shared
// queries, the API's figures and the tool server's wallet operations below.
class Daemon : public server::DaemonInfo, public mcpserver::DaemonInfo {
 public:
  // cfg must outlive the Daemon; Stop() requests stop on stop.
  Daemon(const config::Config& cfg, std::stop_source stop);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Called once. A fatal step returns its wrapped error at once.
  Status Start();
  // Called once, after a successful Start.
  void Stop();

  // Query operations, safe from any thread once Start has returned.
  const std::string& NodeID() const override { return nodeID; }
  Nanos Uptime() const override;
  int PeerCount() const override;
  std::string GossipPeerID() const override;
  ValueMap MiningStatus() const override;
  ValueMap HeaderSyncStatus() const override;
  // The services' counters for /metrics.
  server::NodeMetrics Metrics() const override;
  std::optional<server::MeshStatus> P2PMesh() const override;
  std::optional<server::DhtStatus> P2PDht() const override;
  server::HistoryView History() const override;
  // (valid, error). A request to the header service ends at the node's
  // shutdown (stopCh) or when stop is requested on cancel.
  std::pair<bool, Status> ValidateMerkleRoot(const std::string& merkle_root, int64_t height,
                                             std::stop_token cancel = {}) const override;

  // Block pass-throughs for the operator interfaces.
  Result<std::vector<db::PoIBlock>> GetRecentBlocks(int64_t limit, int64_t offset);
  struct BlockCounts {
    int64_t total = 0;
    int64_t own = 0;
  };
  // On error the counts read so far are kept (total, then own).
  std::pair<BlockCounts, Status> GetBlockCounts();
  Result<db::PoIBlock> GetBlockByHash(const std::string& hash);

  // Wallet operations (wallet_ops.cpp), safe from any thread. Replacing the
  // wallet reaches only these and ExportWIF; services keep what they were
  // given at start.
  // Empty without a wallet, else "address" and "public_key".
  ValueMap WalletStatus() override;
  // "invalid WIF: %w" or "persist wallet: %w"; nothing changes on failure.
  Status ImportWallet(const std::string& wif) override;
  // The current wallet's WIF, or "no wallet loaded".
  Result<std::string> ExportWIF() override;
  // "generate wallet: %w" or "persist wallet: %w"; nothing changes on failure.
  Status GenerateNewWallet() override;
  // The wallet held now (empty when none); whole and unchanging.
  std::shared_ptr<const wallet::Wallet> CurrentWallet() const;

  // The status line period (60 s); tests shorten it. Call before Start.
  void SetStatusInterval(Nanos d) { statusInterval = d; }

  db::Database& DB() { return db_; }
  // Runs the gossip node over this network instead of the libp2p host: tests
  // join several daemons inside one process this way. Call before Start.
  void SetGossipNetwork(std::unique_ptr<gossip::Network> n) { gossipNetworkOverride = std::move(n); }
  // The rewards address the node mines for, decided at start.
  const std::string& RewardsAddress() const { return rewardsAddress; }

 private:
  void statusLoop();
  // One history sample per api.history_interval until the stop signal
  // (history.cpp).
  void startHistory();
  void historyLoop();
  server::HistorySample takeHistorySample();
  // Start step 5 and Stop step 6 (headers_wiring.cpp).
  void startHeaderSync();
  void stopHeaderSync();
  // Start step 4: decides the wallet and the rewards address.
  Status resolveWallet();
  void setWallet(std::shared_ptr<const wallet::Wallet> w);
  // Start step 6 (identity.cpp): the persisted libp2p identity, created
  // and stored on first use.
  Result<p2p::PrivateKey> loadOrCreateLibp2pIdentity();
  // Start step 7 and Stop step 5 (gossip_wiring.cpp).
  Status startGossip();
  void stopGossip();
  // The gossip side of the mining wiring (gossip_wiring.cpp), called by the
  // mining start: step 9.4's block announcer for the miner (publishes every
  // own block) and peer-block observer on the handler (verifies, records
  // with the adjuster, stores), and step 9.7's work submitter.
  std::function<void(const chain::IndexerBlock&, int64_t)> gossipBlockAnnouncer(
      std::shared_ptr<chain::DifficultyAdjuster> adj);
  void attachPeerBlockObserver(std::shared_ptr<chain::DifficultyAdjuster> adj);
  void attachWorkSubmitter(gossip::WorkSubmitter submit);
  // Start step 11 and Stop step 3 (api_wiring.cpp).
  void startHTTPAPI();
  void stopHTTPAPI();
  // The bearer token the API requires (empty on a loopback bind); writes
  // the token file when the node made the token, and fails when it cannot.
  Result<std::string> apiToken();
  // Start step 9 and Stop step 4 (mining_wiring.cpp).
  void startMining();
  void stopMining();
  // The mint broadcaster chosen by mining.broadcast_mode; never empty.
  std::shared_ptr<mint::MintBroadcaster> selectBroadcaster();
  // The native BSV broadcaster, or empty (logged) when it cannot be made.
  std::shared_ptr<mint::MintBroadcaster> makeNativeBroadcaster();
  // Part of the mining start when the native broadcaster is in use: follows
  // its mint transactions into BSV blocks against our header store
  // (mining_wiring.cpp). Stopped after the miner, before the database goes.
  void startClaimTracker(const std::string& arcURL);
  void stopClaimTracker();

  // NOLINTBEGIN(readability-identifier-naming): these members keep the
  // names the node's design documents give them; members added beside them
  // follow suit.
  const config::Config& cfg;
  // The one network loop, which the libp2p host, the HTTP API and the header
  // sync's range lookups run on.
  // Created at start, ended at the close of Stop, after every service on it
  // has stopped and before any is destroyed; declared first so that it goes
  // after all of them.
  std::unique_ptr<IoRuntime> runtime_;
  std::string nodeID;
  SteadyTime startTime;
  std::string rewardsAddress;
  // The status task's retention pass over tokens learnt from gossip (the
  // rule is Database::RetentionRule's defaults, the operator's addresses
  // added).
  void pruneGossipRows();
  // Readers copy the reference under walletMu; replacements also hold
  // walletReplaceMu across storing and swapping, so the stored "wallet_wif"
  // and the held wallet name the same key once concurrent replacements end.
  mutable Mutex walletMu;
  std::shared_ptr<const wallet::Wallet> wallet GUARDED_BY(walletMu);
  Mutex walletReplaceMu;
  db::Database db_;
  // Absent when the store could not prepare its table; declared after db_
  // so that the sync task ends before the database goes away.
  std::unique_ptr<headers::HeaderStore> headerStore;
  std::unique_ptr<headers::SyncService> headerSync;
  // Ties the sync task's requests to stopCh; declared after headerSync so
  // that it ends first.
  std::unique_ptr<StopCallback> headerSyncStopLink;
  // Created in Start even when it then fails to listen; declared after db_
  // so that it is gone before the database.
  std::unique_ptr<server::Server> httpSrv;
  // The token file written at start, removed at stop; empty when none.
  std::string apiTokenPath;
  // Present only when mining is enabled; declared after db_ so that the
  // miner is stopped and gone before the database.
  std::shared_ptr<chain::DifficultyAdjuster> difficultyAdjuster;
  // The miner's clock keeps its blocks after the recorded median time.
  std::unique_ptr<chain::BlockTimeClock> minerClock;
  // Present only with the native broadcaster. Declared after headerStore,
  // which claimHeaders reads, and before miner, whose claim tasks wake the
  // tracker until CloseClaims.
  std::unique_ptr<mint::HeaderRoots> claimHeaders;
  std::unique_ptr<mint::ClaimTracker> claimTracker;
  std::unique_ptr<mining::ProofOfIndexingService> miner;
  std::stop_source stopCh;
  std::jthread statusThread;
  server::HistoryRing history;
  Nanos historyInterval{0};
  std::jthread historyThread;
  // The persistent network identity (start step 6); none runs the host under
  // a fresh random key.
  std::optional<p2p::PrivateKey> networkIdentity;
  std::unique_ptr<gossip::Network> gossipNetworkOverride;
  // Declared last so that the node, whose reader tasks call the handler and
  // through it the miner, the adjuster and the database, goes first.
  std::unique_ptr<gossip::DatabaseRecordStore> gossipStore;
  std::unique_ptr<gossip::Handler> gossipHandler;
  std::unique_ptr<gossip::Node> gossipNode;
  Nanos statusInterval = std::chrono::seconds(60);
  // NOLINTEND(readability-identifier-naming)
};

}  // namespace tallyrig::daemon
