#include "mining/service.h"

#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig {
namespace {

constexpr int64_t kChunk = 1000;
// A paced attempt (1000 chunks, each followed by a 1 ms pause) takes a
// little over a second; a full-speed attempt takes as long, so the batch is
// re-read and the retry line written at the same pace (1000 chunks at full
// speed would take a tenth of that and fill the log).
constexpr auto kFullSpeedAttempt = std::chrono::seconds(1);
// The nonce range one full-speed attempt may cover, whatever the clock.
constexpr int64_t kFullSpeedChunkLimit = 1'000'000;
// "recent_hash_rate" looks back this far.
constexpr auto kRateWindow = std::chrono::seconds(10);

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
      startTime(c.SteadyNow()),
      broadcaster(std::make_shared<NoopBroadcaster>()),
      minItems(minItemsSetting < 1 ? 1 : minItemsSetting) {
  rateSamples[0] = RateSample{startTime, 0};
  rateNext = 1;
  rateCount = 1;
}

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
  claims->broadcaster = broadcaster ? broadcaster : std::make_shared<NoopBroadcaster>();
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
    searchThreads = n;
    Logf("[mining] Full-speed search: {} threads", n);
    for (int64_t i = 0; i < n; ++i) searchers.Start([this](std::stop_token) { searcherLoop(); });
  }
  tasks.Start([this](std::stop_token stop) { workerLoop(stop); });
  if (config.HeartbeatInterval > Nanos::zero()) {
    tasks.Start([this](std::stop_token stop) { heartbeatLoop(stop); });
  } else {
    Logf("[mining] Heartbeat disabled: heartbeat_interval {} is not positive",
         FormatDuration(config.HeartbeatInterval));
  }
}

void ProofOfIndexingService::Stop() {
  if (stopped) return;
  stopped = true;
  tasks.RequestStop();
  {
    // Ends the attempt in progress, and any attempt published later is born
    // over (both under searchMu).
    MutexLock lock(searchMu);
    stopping.store(true);
    if (attempt) attempt->over.store(true);
  }
  Log("[mining] Stopped");
  tasks.Join();
  {
    MutexLock lock(searchMu);
    searchExit = true;
  }
  searchCv.notify_all();
  searchers.Join();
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
  mempool.Add(WorkItem{id, type, std::move(data), UnixMillis(clock.Now())});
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
      SubmitWork(fmt::format("ping-{}", idMs), "heartbeat",
                 ValueMap{{"msg", "Keeping the chain alive"}, {"ts", ts}});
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
    std::vector<WorkItem> items = mempool.GetItems(config.BatchSize);
    if (items.empty()) break;
    const int64_t difficulty = adjuster ? adjuster->Difficulty() : config.Difficulty;
    BlockHeader header;
    header.Version = 1;
    {
      MutexLock lock(mu);
      header.PrevHash = lastBlockHash;
    }
    header.MerkleRoot = CalculateMerkleRoot(items);
    header.Timestamp = 0;
    header.Bits = difficulty;
    header.Nonce = 0;
    header.MinerAddress = config.MinerAddress;
    if (!storeFailing && itemLog.Allow("block"))
      Logf("[mining] Mining block with {} items. Difficulty: {}", items.size(), difficulty);

    std::optional<PoWSolution> sol =
        searchThreads > 0 ? searchFullSpeed(header, items.size()) : searchPaced(header, items.size());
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
    } else if (searchThreads == 0 || !stopping.load()) {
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

std::optional<PoWSolution> ProofOfIndexingService::searchPaced(BlockHeader& header, size_t nitems) {
  const auto& adjuster = difficultyAdjuster;
  std::optional<PoWSolution> sol;
  for (int chunk = 0; chunk < 1000; ++chunk) {
    if (adjuster) {
      Target target = adjuster->GetTarget();
      // Peers check a block only against the difficulty its header
      // claims, so the claim must be the difficulty of the target searched:
      // when a retarget (a peer block, on another task) has moved the target
      // across a digit, the attempt goes on with a fresh header.
      if (const int64_t now = DifficultyFromTarget(target); now != header.Bits) {
        header.Bits = now;
        header.Nonce = 0;
        header.Timestamp = 0;
        if (itemLog.Allow("block")) Logf("[mining] Mining block with {} items. Difficulty: {}", nitems, now);
      }
      sol = MineBlockWithTarget(header, target, 1000, clock);
    } else {
      sol = MineBlock(header, 1000, clock);
    }
    countChunk();
    if (sol) break;
    // The pause lets other work run; once the node stops, the attempt in
    // progress finishes without pausing.
    WaitFor(tasks.Token(), std::chrono::milliseconds(1));
  }
  return sol;
}

std::optional<PoWSolution> ProofOfIndexingService::searchFullSpeed(BlockHeader& header, size_t nitems) {
  auto a = std::make_shared<Attempt>();
  a->header = header;
  a->deadline = clock.SteadyNow() + kFullSpeedAttempt;
  a->chunkLimit = kFullSpeedChunkLimit;
  for (;;) {
    {
      MutexLock lock(searchMu);
      if (stopping.load()) a->over.store(true);
      attempt = a;
      ++attemptGen;
      searchersBusy = static_cast<int>(searchThreads);
    }
    searchCv.notify_all();
    int64_t retarget = -1;
    {
      MutexLock lock(searchMu);
      lock.Wait(searchDoneCv, [this]() REQUIRES(searchMu) { return searchersBusy == 0; });
      attempt.reset();
      MutexLock outcome(a->mu);
      if (a->winner) return a->winner;
      if (!stopping.load()) retarget = a->retargetBits;
    }
    if (retarget < 0) return std::nullopt;
    // As in the paced search: the claim must be the difficulty of the target
    // searched, so a retarget across a digit goes on with a fresh header.
    header.Bits = retarget;
    header.Nonce = 0;
    header.Timestamp = 0;
    if (itemLog.Allow("block")) Logf("[mining] Mining block with {} items. Difficulty: {}", nitems, retarget);
    auto next = std::make_shared<Attempt>();
    next->header = header;
    next->deadline = a->deadline;
    next->chunkLimit = std::max<int64_t>(0, a->chunkLimit - std::min(a->nextChunk.load(), a->chunkLimit));
    a = std::move(next);
  }
}

// A search thread: one pass over each attempt the mining task publishes.
void ProofOfIndexingService::searcherLoop() {
  uint64_t seen = 0;
  for (;;) {
    std::shared_ptr<Attempt> a;
    {
      MutexLock lock(searchMu);
      lock.Wait(searchCv, [&]() REQUIRES(searchMu) { return searchExit || attemptGen != seen; });
      if (searchExit) return;
      seen = attemptGen;
      a = attempt;
    }
    searchChunks(*a);
    MutexLock lock(searchMu);
    if (--searchersBusy == 0) searchDoneCv.notify_all();
  }
}

void ProofOfIndexingService::searchChunks(Attempt& a) {
  const auto& adjuster = difficultyAdjuster;
  // The target is read for every chunk; converting it only when it changed
  // keeps the big-number work out of the loop.
  std::optional<Target> lastTarget;
  int64_t targetBits = a.header.Bits;
  HashThreshold threshold = ThresholdFromDifficulty(a.header.Bits);
  for (;;) {
    if (a.over.load(std::memory_order_relaxed)) return;
    if (clock.SteadyNow() >= a.deadline) {
      a.over.store(true);
      return;
    }
    if (adjuster) {
      Target t = adjuster->GetTarget();
      if (!lastTarget || t != *lastTarget) {
        threshold = ThresholdFromTarget(t);
        targetBits = DifficultyFromTarget(t);
        lastTarget = std::move(t);
      }
      if (targetBits != a.header.Bits) {
        MutexLock lock(a.mu);
        if (a.retargetBits < 0) a.retargetBits = targetBits;
        a.over.store(true);
        return;
      }
    }
    const int64_t k = a.nextChunk.fetch_add(1);
    if (k >= a.chunkLimit) {
      a.over.store(true);
      return;
    }
    BlockHeader h = a.header;
    h.Nonce = k * kChunk;
    std::optional<PoWSolution> sol = SearchNonces(h, threshold, kChunk, clock, &a.over);
    countChunk();
    if (sol) {
      MutexLock lock(a.mu);
      // The first solution wins; the others abandon the attempt.
      if (!a.winner) a.winner = std::move(sol);
      a.over.store(true);
      return;
    }
  }
}

void ProofOfIndexingService::countChunk() {
  MutexLock lock(mu);
  totalHashes += kChunk;
  const SteadyTime now = clock.SteadyNow();
  const RateSample& last = rateSamples[(rateNext + kRateSamples - 1) % kRateSamples];
  if (now - last.at >= std::chrono::seconds(1)) {
    rateSamples[rateNext] = RateSample{now, totalHashes};
    rateNext = (rateNext + 1) % kRateSamples;
    if (rateCount < kRateSamples) ++rateCount;
  }
}

bool ProofOfIndexingService::handleBlockFound(const PoWSolution& sol, const std::vector<WorkItem>& items) {
  int64_t height;
  std::string prevHash;
  {
    MutexLock lock(mu);
    prevHash = lastBlockHash;
    lastBlockHash = sol.Hash;
    height = ++blocksMined;
  }
  IndexerBlock block{sol.Header, items, sol.Hash};
  std::optional<DifficultyAdjuster::Saved> beforeRecord;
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

void ProofOfIndexingService::enqueueClaim(const std::string& blockHash, const std::string& merkleRoot,
                                          bool logged) {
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
  if (startWorker) claimTasks.Start([ctx = claims](std::stop_token) { claimWorker(ctx); });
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
  MintBroadcasterResult result = ClaimMint(*ctx->broadcaster, merkleRoot, ctx->config, ctx->stop);
  ReaderLock gate(ctx->gate);
  // The node stopped while this claim ran: what it uses may be gone.
  if (ctx->closed) return;
  if (result.Success && !result.Txid.empty()) {
    Logf("[mining] Mint claimed! txid={} amount={} merkle={}", result.Txid, result.Amount, Shorten(merkleRoot, 16));
    if (ctx->onMintClaimed) ctx->onMintClaimed(MintClaimedEvent{result.Txid, result.Amount, merkleRoot, blockHash});
  } else if (!result.Success && !result.Error.empty() && !ctx->stop.stop_requested()) {
    // A claim cut short by shutdown is no failure worth a line.
    Logf("[mining] Mint claim failed: {}", result.Error);
  }
}

// Hashes per second since the oldest sample at most kRateWindow old. An
// idle miner takes no samples: once even the newest is older than that, the
// rate is what was counted since it, over its age, and falls towards 0.
double ProofOfIndexingService::recentRateLocked() const {
  const SteadyTime now = clock.SteadyNow();
  const RateSample* base = &rateSamples[(rateNext + kRateSamples - 1) % kRateSamples];
  for (size_t i = 2; i <= rateCount; ++i) {
    const RateSample& s = rateSamples[(rateNext + kRateSamples - i) % kRateSamples];
    if (now - s.at > kRateWindow) break;
    base = &s;
  }
  const double dt = std::chrono::duration<double>(now - base->at).count();
  return dt > 0 ? static_cast<double>(totalHashes - base->hashes) / dt : 0.0;
}

ValueMap ProofOfIndexingService::Status() const {
  MutexLock lock(mu);
  double elapsed = std::chrono::duration<double>(clock.SteadyNow() - startTime).count();
  ValueMap m{
      {"blocks_mined", blocksMined},
      {"hash_rate", elapsed > 0 ? static_cast<double>(totalHashes) / elapsed : 0.0},
      {"recent_hash_rate", recentRateLocked()},
      {"mempool_size", mempool.Size()},
      {"is_mining", isMining.load()},
      {"last_block", Shorten(lastBlockHash, 16)},
      {"miner_address", config.MinerAddress},
      {"difficulty", difficultyAdjuster ? difficultyAdjuster->Difficulty() : config.Difficulty},
  };
  if (difficultyAdjuster) m["network"] = difficultyAdjuster->Stats();
  return m;
}

int64_t ProofOfIndexingService::TotalHashes() const {
  MutexLock lock(mu);
  return totalHashes;
}

std::string FormatHashRate(double r) {
  if (r >= 1e6) return fmt::format("{:.1f} MH/s", r / 1e6);
  if (r >= 1e3) return fmt::format("{:.1f} KH/s", r / 1e3);
  return fmt::format("{:.0f} H/s", r);
}

}  // namespace tallyrig
