#include "mining/service.h"

#include "util/log.h"
#include "util/textfmt.h"
#include "util/thread_name.h"

namespace tallyrig::mining {
namespace {

// A paced attempt is 1000 chunks, each followed by a 1 ms pause: a little
// over a second, as long as a full-speed one (search_pool.h).
constexpr int64_t kChunk = 1000;

}  // namespace

namespace {

// 30 lines of each kind in 10 s: a node that is handed a token a second and
// finds a block a minute logs every line. A block found counts once for all
// the lines about it (found, stored, announced, claimed), and a run of the
// miner once for its start and end, so that a node mining many blocks a
// second on a young network's low difficulty writes each block's lines
// whole or not at all.
LogLimiter::Settings ItemLogSettings() {
  LogLimiter::Settings s;
  s.interval = std::chrono::seconds(10);
  s.perSource = 30;
  s.total = 120;  // each of the four kinds its thirty
  s.maxSources = 4;
  s.tag = "[mining]";
  return s;
}

}  // namespace

ProofOfIndexingService::ProofOfIndexingService(std::string minerAddress, int64_t difficulty, Nanos heartbeatInterval,
                                               int64_t minItemsSetting, int64_t batchSize, const Clock& c)
    : config{std::move(minerAddress), difficulty, heartbeatInterval, minItemsSetting, batchSize},
      clock(c),
      itemLog(ItemLogSettings(), c),
      hashRate(c),
      broadcaster(std::make_shared<mint::NoopBroadcaster>()),
      minItems(minItemsSetting < 1 ? 1 : minItemsSetting) {}

ProofOfIndexingService::~ProofOfIndexingService() {
  if (started && !stopped) Stop();
  CloseClaims();
}

int64_t ProofOfIndexingService::BlocksMined() const {
  MutexLock lock(mu);
  return blocksMined;
}

void ProofOfIndexingService::SetLastBlockHash(const std::string& hash) {
  MutexLock lock(mu);
  lastBlockHash = hash;
}

void ProofOfIndexingService::SetBlocksMined(int64_t count) {
  MutexLock lock(mu);
  blocksMined = count;
}

void ProofOfIndexingService::Start() {
  if (started) return;
  started = true;
  claims = std::make_shared<ClaimContext>();
  claims->broadcaster = broadcaster ? broadcaster : std::make_shared<mint::NoopBroadcaster>();
  claims->onMintClaimed = onMintClaimed;
  claims->config = claimConfig;
  claims->stop = tasks.Token();
  claims->maxWorkers = claimConcurrency;

  if (config.MinItems < 1) Logf("[mining] min_items {} is below 1; using 1", config.MinItems);
  if (config.BatchSize <= 0)
    Logf("[mining] WARNING: batch_size {} is not positive; no blocks will be mined", config.BatchSize);
  Log("[mining] Proof-of-Indexing service started");
  if (config.Threads >= 0) {
    int64_t n = config.Threads;
    if (n == 0) n = std::max<int64_t>(1, std::thread::hardware_concurrency());
    if (n > kMaxSearchThreads) {
      Logf("[mining] threads {} is above {}; using {}", n, kMaxSearchThreads, kMaxSearchThreads);
      n = kMaxSearchThreads;
    }
    Logf("[mining] Full-speed search: {} threads", n);
    searchPool = std::make_unique<SearchPool>(n, clock, difficultyAdjuster, [this] { hashRate.Add(kChunk); });
  }
  tasks.Start("mining", [this](std::stop_token stop) { workerLoop(stop); });
  if (config.HeartbeatInterval > Nanos::zero()) {
    tasks.Start("heartbeat", [this](std::stop_token stop) { heartbeatLoop(stop); });
  } else {
    Logf("[mining] Heartbeat disabled: heartbeat_interval {} is not positive",
         FormatDuration(config.HeartbeatInterval));
  }
}

void ProofOfIndexingService::Stop() {
  if (stopped) return;
  stopped = true;
  tasks.RequestStop();
  if (searchPool) searchPool->RequestStop();
  Log("[mining] Stopped");
  tasks.Join();
  if (searchPool) searchPool->Join();
}

void ProofOfIndexingService::CloseClaims() {
  if (claims) {
    // Waits for a claim that is reporting right now; later ones see closed.
    WriterLock gate(claims->gate);
    claims->closed = true;
  }
}

void ProofOfIndexingService::SubmitWork(const std::string& id, const std::string& type, ValueMap data) {
  if (itemLog.Allow("work")) Logf("[mining] Work submitted: {} {}", type, id);
  mempool.Add(chain::WorkItem{id, type, std::move(data), UnixMillis(clock.Now())});
  if (isMining.load()) return;
  if (mempool.Size() < minItems) return;
  requestMining();
}

void ProofOfIndexingService::requestMining() {
  {
    MutexLock lock(workerMu);
    runRequested = true;
  }
  workerCv.notify_one();
}

// The mining task is started on demand; a single worker thread runs it
// whenever asked, so at most one runs and Stop can wait for it.
void ProofOfIndexingService::workerLoop(std::stop_token stop) {
  for (;;) {
    {
      MutexLock lock(workerMu);
      lock.Wait(workerCv, stop, [this]() REQUIRES(workerMu) { return runRequested; });
      if (stop.stop_requested()) return;
      runRequested = false;
    }
    mineLoop();
  }
}

void ProofOfIndexingService::heartbeatLoop(std::stop_token stop) {
  const Nanos interval = config.HeartbeatInterval;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (WaitFor(stop, next - std::chrono::steady_clock::now())) return;
    // A tick that came late does not queue up the ticks it missed.
    auto now = std::chrono::steady_clock::now();
    next += interval;
    if (next <= now) next = now + interval;
    if (mempool.Size() < minItems) {
      int64_t idMs = UnixMillis(clock.Now());
      int64_t ts = UnixMillis(clock.Now());
      SubmitWork(fmt::format("ping-{}", idMs), "heartbeat", ValueMap{{"msg", "Keeping the chain alive"}, {"ts", ts}});
    }
  }
}

void ProofOfIndexingService::mineLoop() {
  {
    MutexLock lock(mu);
    if (isMining.load()) return;
    isMining.store(true);
  }
  const bool runLogged = itemLog.Allow("run");
  if (runLogged) Log("[mining] Starting miner...");
  const auto& adjuster = difficultyAdjuster;
  while (mempool.Size() > 0) {
    if (tasks.Token().stop_requested()) break;
    std::vector<chain::WorkItem> items = mempool.GetItems(config.BatchSize);
    if (items.empty()) break;
    const int64_t difficulty = adjuster ? adjuster->Difficulty() : config.Difficulty;
    chain::BlockHeader header;
    header.Version = 1;
    {
      MutexLock lock(mu);
      header.PrevHash = lastBlockHash;
    }
    header.MerkleRoot = chain::CalculateMerkleRoot(items);
    header.Timestamp = 0;
    header.Bits = difficulty;
    header.Nonce = 0;
    header.MinerAddress = config.MinerAddress;
    if (!storeFailing && itemLog.Allow("block"))
      Logf("[mining] Mining block with {} items. Difficulty: {}", items.size(), difficulty);

    std::optional<chain::PoWSolution> sol = searchPool ? searchFullSpeed(header, items.size())
                                                       : searchPaced(header, items.size());
    if (sol) {
      const bool blockLogged = !storeFailing && itemLog.Allow("found");
      LogItemScope scope(blockLogged);
      LogItemf("[mining] BLOCK FOUND! Hash: {}", sol->Hash);
      if (!handleBlockFound(*sol, items)) {
        if (!storeFailing) {
          storeFailing = true;
          const SteadyTime now = clock.SteadyNow();
          if (!storeFailLoggedAt || now - *storeFailLoggedAt >= std::chrono::minutes(1)) {
            storeFailLoggedAt = now;
            storeFailLogged = true;
            Logf("[mining] Block {} could not be stored, so it is not announced; retrying every {}",
                 Shorten(sol->Hash, 16), FormatDuration(storeRetryPause));
          }
        }
        if (WaitFor(tasks.Token(), storeRetryPause)) break;
        continue;
      }
      if (storeFailing) {
        storeFailing = false;
        if (storeFailLogged) Log("[mining] Blocks are stored again; mining goes on");
        storeFailLogged = false;
      }
    } else if (!searchPool || !searchPool->Stopping()) {
      // (A full-speed attempt cut short by the stop request is not retried.)
      Log("[mining] Block not found after max chunks, retrying...");
    }
  }
  {
    MutexLock lock(mu);
    isMining.store(false);
  }
  if (runLogged) Log("[mining] Miner stopped (waiting for more work)");
}

std::optional<chain::PoWSolution> ProofOfIndexingService::searchPaced(chain::BlockHeader& header, size_t nitems) {
  const auto& adjuster = difficultyAdjuster;
  std::optional<chain::PoWSolution> sol;
  for (int chunk = 0; chunk < 1000; ++chunk) {
    if (adjuster) {
      chain::Target target = adjuster->GetTarget();
      // Peers check a block only against the difficulty its header
      // claims, so the claim must be the difficulty of the target searched:
      // when a retarget (a peer block, on another task) has moved the target
      // across a digit, the attempt goes on with a fresh header.
      if (const int64_t now = chain::DifficultyFromTarget(target); now != header.Bits) {
        header.Bits = now;
        header.Nonce = 0;
        header.Timestamp = 0;
        if (itemLog.Allow("block")) Logf("[mining] Mining block with {} items. Difficulty: {}", nitems, now);
      }
      sol = MineBlockWithTarget(header, target, 1000, clock);
    } else {
      sol = MineBlock(header, 1000, clock);
    }
    hashRate.Add(kChunk);
    if (sol) break;
    // The pause lets other work run; once the node stops, the attempt in
    // progress finishes without pausing.
    WaitFor(tasks.Token(), std::chrono::milliseconds(1));
  }
  return sol;
}

std::optional<chain::PoWSolution> ProofOfIndexingService::searchFullSpeed(chain::BlockHeader& header, size_t nitems) {
  return searchPool->Search(header, [this, nitems](int64_t bits) {
    if (itemLog.Allow("block")) Logf("[mining] Mining block with {} items. Difficulty: {}", nitems, bits);
  });
}

bool ProofOfIndexingService::handleBlockFound(const chain::PoWSolution& sol,
                                              const std::vector<chain::WorkItem>& items) {
  int64_t height;
  std::string prevHash;
  {
    MutexLock lock(mu);
    prevHash = lastBlockHash;
    lastBlockHash = sol.Hash;
    height = ++blocksMined;
  }
  chain::IndexerBlock block{sol.Header, items, sol.Hash};
  std::optional<chain::DifficultyAdjuster::Saved> beforeRecord;
  if (difficultyAdjuster) {
    beforeRecord = difficultyAdjuster->Save();
    difficultyAdjuster->RecordBlock(clock.Now());
  }
  if (blockStorage && !blockStorage(block, height, true)) {
    // Announced, a block this node has no row of would be lost to it at the
    // next restart, and its height given again to another block: nobody
    // hears of it, and the chain, the count and the window go back to where
    // they were.
    if (beforeRecord) difficultyAdjuster->UndoRecord(*beforeRecord);
    MutexLock lock(mu);
    if (blocksMined == height) {
      blocksMined = height - 1;
      lastBlockHash = prevHash;
    }
    return false;
  }
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(it.ID);
  mempool.RemoveItems(ids);

  if (blockAnnouncer) blockAnnouncer(block, height);
  if (onBlock) onBlock(BlockMinedEvent{block, clock.Now()});

  enqueueClaim(block.Hash, block.Header.MerkleRoot, LogItemScope::Writing());
  return true;
}

void ProofOfIndexingService::enqueueClaim(const std::string& blockHash, const std::string& merkleRoot, bool logged) {
  bool startWorker = false;
  {
    MutexLock lock(claims->queueMu);
    if (claims->waiting.size() >= kMaxWaitingClaims) {
      Logf("[mining] WARNING: {} mint claims waiting; block {} not claimed", claims->waiting.size(),
           Shorten(blockHash, 16));
      return;
    }
    claims->waiting.push_back(WaitingClaim{blockHash, merkleRoot, logged});
    if (claims->workers < claims->maxWorkers) {
      claims->workers++;
      startWorker = true;
    }
  }
  if (startWorker) claimTasks.Start("claims", [ctx = claims](std::stop_token) { claimWorker(ctx); });
}

void ProofOfIndexingService::claimWorker(const std::shared_ptr<ClaimContext>& ctx) {
  for (;;) {
    WaitingClaim next;
    {
      MutexLock lock(ctx->queueMu);
      if (ctx->stop.stop_requested() && !ctx->waiting.empty()) {
        // Not started, so nothing was spent: the node claims no block
        // twice, and these are simply never claimed.
        Logf("[mining] Stopping: {} waiting mint claims not made", ctx->waiting.size());
        ctx->waiting.clear();
      }
      if (ctx->waiting.empty()) {
        ctx->workers--;
        return;
      }
      next = std::move(ctx->waiting.front());
      ctx->waiting.pop_front();
    }
    LogItemScope scope(next.logged);
    claimMint(ctx, next.blockHash, next.merkleRoot);
  }
}

void ProofOfIndexingService::claimMint(const std::shared_ptr<ClaimContext>& ctx, const std::string& blockHash,
                                       const std::string& merkleRoot) {
  mint::MintBroadcasterResult result = mint::ClaimMint(*ctx->broadcaster, merkleRoot, ctx->config, ctx->stop);
  ReaderLock gate(ctx->gate);
  // The node stopped while this claim ran: what it uses may be gone.
  if (ctx->closed) return;
  if (result.Success && !result.Txid.empty()) {
    Logf("[mining] Mint claimed! txid={} amount={} merkle={}", result.Txid, result.Amount, Shorten(merkleRoot, 16));
    if (ctx->onMintClaimed)
      ctx->onMintClaimed(mint::MintClaimedEvent{result.Txid, result.Amount, merkleRoot, blockHash});
  } else if (!result.Success && !result.Error.empty() && !ctx->stop.stop_requested()) {
    // A claim cut short by shutdown is no failure worth a line.
    Logf("[mining] Mint claim failed: {}", result.Error);
  }
}

ValueMap ProofOfIndexingService::Status() const {
  MutexLock lock(mu);
  ValueMap m{
      {"blocks_mined", blocksMined},
      {"hash_rate", hashRate.LifetimeRate()},
      {"recent_hash_rate", hashRate.RecentRate()},
      {"mempool_size", mempool.Size()},
      {"is_mining", isMining.load()},
      {"last_block", Shorten(lastBlockHash, 16)},
      {"miner_address", config.MinerAddress},
      {"difficulty", difficultyAdjuster ? difficultyAdjuster->Difficulty() : config.Difficulty},
  };
  if (difficultyAdjuster) m["network"] = difficultyAdjuster->Stats();
  return m;
}

int64_t ProofOfIndexingService::TotalHashes() const { return hashRate.Total(); }

}  // namespace tallyrig::mining
