// The miner. Work arrives through SubmitWork (gossip handler, heartbeat) and
// waits in the mempool; once MinItems items wait, one mining task takes the
// oldest batch, searches a nonce against the adjuster's target in chunks of
// 1000 with a 1 ms pause between chunks, and for every block found removes
// the batch, records the block time, calls storage -> announcer -> onBlock
// on the mining task and starts a background mint claim.
//
// Lock order: mu before the mempool's mutex and before the adjuster's lock;
// no callback is called while mu is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mining/block.h"
#include "mining/broadcaster.h"
#include "mining/claim.h"
#include "mining/difficulty.h"
#include "mining/mempool.h"
#include "util/clock.h"
#include "util/stop_signal.h"
#include "util/textfmt.h"
#include "util/value.h"

namespace tallyrig {

struct ServiceConfig {
  std::string MinerAddress;
  int64_t Difficulty = 3;
  Nanos HeartbeatInterval = std::chrono::seconds(15);
  int64_t MinItems = 5;
  int64_t BatchSize = 10;
};

struct BlockMinedEvent {
  IndexerBlock Block;
  SystemTime Timestamp;
};

using BlockHandler = std::function<void(const BlockMinedEvent&)>;
using MintClaimedHandler = std::function<void(const MintClaimedEvent&)>;
using BlockAnnouncer = std::function<void(const IndexerBlock&, int64_t height)>;
using BlockStorageCallback = std::function<void(const IndexerBlock&, int64_t height, bool own)>;

class ProofOfIndexingService {
 public:
  // Non-positive settings are accepted and handled at Start: a heartbeat
  // interval <= 0 runs no heartbeat, MinItems < 1 acts as 1, and BatchSize
  // <= 0 mines nothing (each is logged once).
  ProofOfIndexingService(std::string minerAddress, int64_t difficulty, Nanos heartbeatInterval, int64_t minItems,
                         int64_t batchSize, const Clock& clock = SystemClock());
  // Stops the service if it was started and not stopped.
  ~ProofOfIndexingService();
  ProofOfIndexingService(const ProofOfIndexingService&) = delete;
  ProofOfIndexingService& operator=(const ProofOfIndexingService&) = delete;

  // Wiring, before Start and without locking.
  void SetBroadcaster(std::shared_ptr<MintBroadcaster> b) { broadcaster = std::move(b); }
  void SetDifficultyAdjuster(std::shared_ptr<DifficultyAdjuster> a) { difficultyAdjuster = std::move(a); }
  void SetBlockAnnouncer(BlockAnnouncer a) { blockAnnouncer = std::move(a); }
  void SetBlockStorage(BlockStorageCallback s) { blockStorage = std::move(s); }
  void OnBlock(BlockHandler h) { onBlock = std::move(h); }
  void OnMintClaimed(MintClaimedHandler h) { onMintClaimed = std::move(h); }
  // The claim retry policy is fixed (3 retries, 2-5 s); tests shorten it.
  void SetClaimConfig(ClaimConfig c) { claimConfig = c; }

  // Restoration at start-up.
  void SetLastBlockHash(const std::string& hash);
  void SetBlocksMined(int64_t count);

  // Starts the heartbeat and the mining worker. Called once.
  void Start();
  // Raises the stop signal and waits for the heartbeat and for the mining
  // task to finish its block attempt. Mint claims are not waited for: their
  // waits and requests end, failures are no longer reported, but a success
  // still reaches onMintClaimed until CloseClaims. Called once.
  void Stop();
  // After it returns no claim reaches onMintClaimed any more; the owner
  // calls it before it closes what the hook uses (the database). Waits for
  // a report in progress. Stop's caller may call it any time after Stop;
  // destruction does it too.
  void CloseClaims();

  // The work-submission entry handed to the gossip handler.
  void SubmitWork(const std::string& id, const std::string& type, nlohmann::json data);

  // "blocks_mined", "hash_rate", "mempool_size", "is_mining", "last_block",
  // "miner_address", "difficulty", and "network" when an adjuster is set.
  ValueMap Status() const;

  const ServiceConfig& Config() const { return config; }
  int64_t MempoolSize() const { return mempool.Size(); }

 private:
  // Shared with the claim tasks, which may outlive the service.
  struct ClaimContext {
    std::shared_ptr<MintBroadcaster> broadcaster;
    MintClaimedHandler onMintClaimed;
    ClaimConfig config;
    std::shared_ptr<StopSignal> stop;
    std::shared_mutex gate;  // held shared while a result is reported
    bool closed = false;     // set under gate by Stop
  };

  void heartbeatLoop();
  void workerLoop();
  void mineLoop();
  void handleBlockFound(const PoWSolution& sol, const std::vector<WorkItem>& items);
  void requestMining();
  static void claimMint(const std::shared_ptr<ClaimContext>& ctx, const std::string& blockHash,
                        const std::string& merkleRoot);

  ServiceConfig config;
  const Clock& clock;
  IndexerMempool mempool;
  std::atomic<bool> isMining{false};  // written under mu; read unlocked as a hint
  mutable std::mutex mu;
  std::string lastBlockHash = kZeroHash;
  int64_t blocksMined = 0;
  int64_t totalHashes = 0;
  SteadyTime startTime;
  BlockHandler onBlock;
  MintClaimedHandler onMintClaimed;
  std::shared_ptr<MintBroadcaster> broadcaster;
  ClaimConfig claimConfig;
  std::shared_ptr<StopSignal> stopCh;
  std::shared_ptr<DifficultyAdjuster> difficultyAdjuster;
  BlockAnnouncer blockAnnouncer;
  BlockStorageCallback blockStorage;

  int64_t minItems;  // effective: at least 1
  std::shared_ptr<ClaimContext> claims;
  std::mutex workerMu;
  std::condition_variable workerCv;
  bool runRequested = false;
  bool workerExit = false;
  std::thread worker;
  std::thread heartbeat;
  bool started = false;
  bool stopped = false;
};

}  // namespace tallyrig
