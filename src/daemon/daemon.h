// The composition root: the only owner of every long-lived service. Start()
// opens the database, reads the node's identity, resolves the wallet and
// creates, wires and starts the services in a fixed order; Stop() takes them
// down in a fixed order. The query operations are what the HTTP API and the
// MCP tool server see of the running node.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "db/db.h"
#include "headers/sync.h"
#include "mcpserver/daemon_info.h"
#include "server/daemon_info.h"
#include "server/server.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "util/value.h"
#include "wallet/wallet.h"

namespace tallyrig {

// It is what the HTTP API and the MCP tool server see of the node: both
// DaemonInfo interfaces are answered by the query and wallet operations below.
class Daemon : public server::DaemonInfo, public mcpserver::DaemonInfo {
 public:
  // cfg must outlive the Daemon; stop is raised by Stop().
  Daemon(const Config& cfg, std::shared_ptr<StopSignal> stop);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Called once. A fatal step returns its wrapped error at once.
  Status Start();
  // Called once, after a successful Start.
  void Stop();

  // Query operations, safe from any thread once Start has returned.
  const std::string& NodeID() const { return nodeID; }
  Nanos Uptime() const;
  int PeerCount() const;
  std::string GossipPeerID() const;
  ValueMap MiningStatus() const;
  ValueMap HeaderSyncStatus() const;
  // (valid, error)
  std::pair<bool, Status> ValidateMerkleRoot(const std::string& merkle_root, int64_t height) const;

  // Block pass-throughs for the operator interfaces.
  Result<std::vector<PoIBlock>> GetRecentBlocks(int64_t limit, int64_t offset);
  struct BlockCounts {
    int64_t total = 0;
    int64_t own = 0;
  };
  // On error the counts read so far are kept (total, then own).
  std::pair<BlockCounts, Status> GetBlockCounts();
  Result<PoIBlock> GetBlockByHash(const std::string& hash);

  // Wallet operations (wallet_ops.cpp), safe from any thread. Replacing the
  // wallet reaches only these and ExportWIF; services keep what they were
  // given at start.
  // Empty without a wallet, else "address" and "public_key".
  ValueMap WalletStatus();
  // "invalid WIF: %w" or "persist wallet: %w"; nothing changes on failure.
  Status ImportWallet(const std::string& wif);
  // The current wallet's WIF, or "no wallet loaded".
  Result<std::string> ExportWIF();
  // "generate wallet: %w" or "persist wallet: %w"; nothing changes on failure.
  Status GenerateNewWallet();
  // The wallet held now (empty when none); whole and unchanging.
  std::shared_ptr<const Wallet> CurrentWallet() const;

  // The status line period (60 s); tests shorten it. Call before Start.
  void SetStatusInterval(Nanos d) { statusInterval = d; }

  Database& DB() { return db_; }
  // The rewards address the node mines for, decided at start.
  const std::string& RewardsAddress() const { return rewardsAddress; }

 private:
  void statusLoop();
  // Start step 5 and Stop step 6 (headers_wiring.cpp).
  void startHeaderSync();
  void stopHeaderSync();
  // Start step 4: decides the wallet and the rewards address.
  Status resolveWallet();
  void setWallet(std::shared_ptr<const Wallet> w);
  // Start step 11 and Stop step 3 (api_wiring.cpp).
  void startHTTPAPI();
  void stopHTTPAPI();

  const Config& cfg;
  std::string nodeID;
  SteadyTime startTime;
  std::string rewardsAddress;
  // Readers copy the reference under walletMu; replacements also hold
  // walletReplaceMu across storing and swapping, so the stored "wallet_wif"
  // and the held wallet name the same key once concurrent replacements end.
  mutable std::mutex walletMu;
  std::shared_ptr<const Wallet> wallet;
  std::mutex walletReplaceMu;
  Database db_;
  // Absent when the store could not prepare its table; declared after db_
  // so that the sync task ends before the database goes away.
  std::unique_ptr<headers::HeaderStore> headerStore;
  std::unique_ptr<headers::SyncService> headerSync;
  // Created in Start even when it then fails to listen; declared after db_
  // so that it is gone before the database.
  std::unique_ptr<server::Server> httpSrv;
  std::shared_ptr<StopSignal> stopCh;
  std::thread statusThread;
  Nanos statusInterval = std::chrono::seconds(60);
};

}  // namespace tallyrig
