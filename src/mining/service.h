// The miner. Work arrives through SubmitWork (gossip handler, heartbeat) and
// waits in the mempool; once MinItems items wait, one mining task takes the
// oldest batch, searches a nonce against the adjuster's target in chunks of
// 1000 with a 1 ms pause between chunks, and for every block found removes
// the batch, records the block time, calls storage -> announcer -> onBlock
// on the mining task and starts a background mint claim.
//
// Full speed (SetSearchThreads >= 0): the mining task still owns each block
// attempt, but the threads of a search pool (search_pool.h) run its chunks
// without the pause, counting 1000 hashes per chunk. The block-found steps
// run once, on the mining task. An attempt that finds nothing ends after one
// second and the batch gets a fresh header. The hashes and their rates are
// kept by a meter (hash_rate.h).
//
// Lock order: mu before the mempool's mutex and before the adjuster's lock;
// no callback is called while mu is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain/block.h"
#include "chain/difficulty.h"
#include "chain/pow.h"
#include "mining/hash_rate.h"
#include "mining/mempool.h"
#include "mining/search/mine.h"
#include "mining/search_pool.h"
#include "mint/broadcaster.h"
#include "mint/claim.h"
#include "util/clock.h"
#include "util/log_limit.h"
#include "util/stop.h"
#include "util/task_group.h"
#include "util/textfmt.h"
#include "util/thread_annotations.h"
#include "util/value.h"

namespace tallyrig::mining {

struct ServiceConfig {
  std::string MinerAddress;
  int64_t Difficulty = 3;
  Nanos HeartbeatInterval = std::chrono::seconds(15);
  int64_t MinItems = 5;
  int64_t BatchSize = 10;
  // Below 0: the paced single search. 0: one search thread per core. N >= 1:
  // N search threads without the pause.
  int64_t Threads = -1;
};

struct BlockMinedEvent {
  chain::IndexerBlock Block;
  SystemTime Timestamp;
};

using BlockHandler = std::function<void(const BlockMinedEvent&)>;
using MintClaimedHandler = std::function<void(const mint::MintClaimedEvent&)>;
using BlockAnnouncer = std::function<void(const chain::IndexerBlock&, int64_t height)>;
// Returns whether the block is stored (or was stored before). A block that
// is not is neither announced nor claimed: its height is given to the next
// block found, its items stay queued, and the miner waits StoreRetryPause
// before it searches again.
using BlockStorageCallback = std::function<bool(const chain::IndexerBlock&, int64_t height, bool own)>;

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
  void SetBroadcaster(std::shared_ptr<mint::MintBroadcaster> b) { broadcaster = std::move(b); }
  void SetDifficultyAdjuster(std::shared_ptr<chain::DifficultyAdjuster> a) { difficultyAdjuster = std::move(a); }
  void SetBlockAnnouncer(BlockAnnouncer a) { blockAnnouncer = std::move(a); }
  void SetBlockStorage(BlockStorageCallback s) { blockStorage = std::move(s); }
  // A store that failed (a full disk) fails again at once; each retry costs
  // a whole search, so they are spaced out.
  static constexpr std::chrono::seconds kDefaultStoreRetryPause{5};
  void SetStoreRetryPause(Nanos d) { storeRetryPause = d; }
  void OnBlock(BlockHandler h) { onBlock = std::move(h); }
  void OnMintClaimed(MintClaimedHandler h) { onMintClaimed = std::move(h); }
  // The claim retry policy is fixed (3 retries, 2-5 s); tests shorten it.
  void SetClaimConfig(mint::ClaimConfig c) { claimConfig = c; }
  // Claims run at most this many at once (each may be a paid transaction
  // and holds a thread through its retries); the others wait in the order
  // their blocks were found. At most kMaxWaitingClaims wait; a block found
  // beyond that is logged and not claimed. Call before Start.
  void SetClaimConcurrency(int n) { claimConcurrency = n < 1 ? 1 : n; }
  static constexpr int kDefaultClaimConcurrency = 2;
  static constexpr size_t kMaxWaitingClaims = 1000;
  // Search threads, as ServiceConfig::Threads.
  void SetSearchThreads(int64_t n) { config.Threads = n; }

  // Restoration at start-up.
  void SetLastBlockHash(const std::string& hash);
  void SetBlocksMined(int64_t count);
  // Own blocks mined, restored count included: the height of the last.
  int64_t BlocksMined() const;

  // Starts the heartbeat and the mining worker. Called once.
  void Start();
  // Requests stop and waits for the heartbeat and for the mining
  // task to finish its block attempt. Mint claims are not waited for: their
  // waits and requests end, failures are no longer reported, but a success
  // still reaches onMintClaimed until CloseClaims. Called once.
  void Stop();
  // Destruction waits for the claims still running (their requests have
  // ended by then, unless a broadcaster ignores the stop).
  // After it returns no claim reaches onMintClaimed any more; the owner
  // calls it before it closes what the hook uses (the database). Waits for
  // a report in progress. Stop's caller may call it any time after Stop;
  // destruction does it too.
  void CloseClaims();

  // The work-submission entry handed to the gossip handler.
  void SubmitWork(const std::string& id, const std::string& type, ValueMap data);

  // "blocks_mined", "hash_rate", "mempool_size", "is_mining", "last_block",
  // "miner_address", "difficulty", and "network" when an adjuster is set.
  // Beside them "recent_hash_rate": hashes per second over about the last
  // ten seconds ("hash_rate" averages over the service's whole life).
  ValueMap Status() const;
  // Header hashes computed since the service started.
  int64_t TotalHashes() const;

  // Most search threads one service runs.
  static constexpr int64_t kMaxSearchThreads = 256;

  const ServiceConfig& Config() const { return config; }
  int64_t MempoolSize() const { return mempool.Size(); }

 private:
  struct WaitingClaim {
    std::string blockHash, merkleRoot;
    bool logged = true;
  };
  // Shared with the claim tasks, which may outlive Stop.
  struct ClaimContext {
    std::shared_ptr<mint::MintBroadcaster> broadcaster;
    MintClaimedHandler onMintClaimed;
    mint::ClaimConfig config;
    std::stop_token stop;
    SharedMutex gate;                      // held shared while a result is reported
    bool closed GUARDED_BY(gate) = false;  // set by CloseClaims
    // Blocks waiting for a claim, oldest first, and the
    // claim workers that take them.
    Mutex queueMu;
    std::deque<WaitingClaim> waiting GUARDED_BY(queueMu);
    int workers GUARDED_BY(queueMu) = 0;
    int maxWorkers = kDefaultClaimConcurrency;
  };

  void heartbeatLoop(std::stop_token stop);
  void workerLoop(std::stop_token stop);
  void mineLoop();
  bool handleBlockFound(const chain::PoWSolution& sol, const std::vector<chain::WorkItem>& items);
  std::optional<chain::PoWSolution> searchPaced(chain::BlockHeader& header, size_t nitems);
  std::optional<chain::PoWSolution> searchFullSpeed(chain::BlockHeader& header, size_t nitems);
  void requestMining();
  static void claimMint(const std::shared_ptr<ClaimContext>& ctx, const std::string& blockHash,
                        const std::string& merkleRoot);
  // logged: whether the block's lines are written (LogItemScope), for the
  // claim's own line when there is nothing to claim with.
  void enqueueClaim(const std::string& blockHash, const std::string& merkleRoot, bool logged);
  // Claims waiting blocks one after another until none waits; at a stop
  // the waiting ones are dropped instead.
  static void claimWorker(const std::shared_ptr<ClaimContext>& ctx);

  // NOLINTBEGIN(readability-identifier-naming): these members keep the
  // names the node's design documents give them; members added beside them
  // follow suit.
  ServiceConfig config;
  const Clock& clock;
  // "Work submitted" and "Mining block with" lines: every one at honest
  // rates, a summary while a flood of work keeps the miner busy.
  LogLimiter itemLog;
  IndexerMempool mempool;
  std::atomic<bool> isMining{false};  // written under mu; read unlocked as a hint
  mutable Mutex mu;
  std::string lastBlockHash GUARDED_BY(mu) = chain::kZeroHash;
  int64_t blocksMined GUARDED_BY(mu) = 0;
  HashRateMeter hashRate;
  BlockHandler onBlock;
  MintClaimedHandler onMintClaimed;
  std::shared_ptr<mint::MintBroadcaster> broadcaster;
  mint::ClaimConfig claimConfig;
  int claimConcurrency = kDefaultClaimConcurrency;
  std::shared_ptr<chain::DifficultyAdjuster> difficultyAdjuster;
  BlockAnnouncer blockAnnouncer;
  BlockStorageCallback blockStorage;
  Nanos storeRetryPause = kDefaultStoreRetryPause;
  // The mining task's own: the last block found was not stored; whether
  // (and when) that was logged. A disk that keeps filling and emptying gets
  // the pair of lines at most once a minute.
  bool storeFailing = false;
  bool storeFailLogged = false;
  std::optional<SteadyTime> storeFailLoggedAt;

  int64_t minItems;  // effective: at least 1
  std::shared_ptr<ClaimContext> claims;
  Mutex workerMu;
  std::condition_variable_any workerCv;
  bool runRequested GUARDED_BY(workerMu) = false;

  // The full-speed search; none for the paced one. Made at Start, ended by
  // Stop once the mining task has ended.
  std::unique_ptr<SearchPool> searchPool;

  bool started = false;
  bool stopped = false;

  // Declared last: every task has ended before what it uses goes.
  // The mining worker and the heartbeat. Their group's stop is the
  // service's: the mining task, its waits and the claims' requests end on it.
  TaskGroup tasks;
  // The claim workers; Stop does not wait for them.
  TaskGroup claimTasks;
  // NOLINTEND(readability-identifier-naming)
};

}  // namespace tallyrig::mining
