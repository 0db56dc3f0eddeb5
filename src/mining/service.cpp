#include "mining/service.h"

#include "util/log.h"

namespace tallyrig {

ProofOfIndexingService::ProofOfIndexingService(std::string minerAddress, int64_t difficulty, Nanos heartbeatInterval,
                                               int64_t minItemsSetting, int64_t batchSize, const Clock& c)
    : config{std::move(minerAddress), difficulty, heartbeatInterval, minItemsSetting, batchSize},
      clock(c),
      startTime(c.SteadyNow()),
      broadcaster(std::make_shared<NoopBroadcaster>()),
      stopCh(std::make_shared<StopSignal>()),
      minItems(minItemsSetting < 1 ? 1 : minItemsSetting) {}

ProofOfIndexingService::~ProofOfIndexingService() {
  if (started && !stopped) Stop();
  CloseClaims();
}

void ProofOfIndexingService::SetLastBlockHash(const std::string& hash) {
  std::lock_guard lock(mu);
  lastBlockHash = hash;
}

void ProofOfIndexingService::SetBlocksMined(int64_t count) {
  std::lock_guard lock(mu);
  blocksMined = count;
}

void ProofOfIndexingService::Start() {
  if (started) return;
  started = true;
  claims = std::make_shared<ClaimContext>();
  claims->broadcaster = broadcaster ? broadcaster : std::make_shared<NoopBroadcaster>();
  claims->onMintClaimed = onMintClaimed;
  claims->config = claimConfig;
  claims->stop = stopCh;

  if (config.MinItems < 1) Logf("[mining] min_items {} is below 1; using 1", config.MinItems);
  if (config.BatchSize <= 0)
    Logf("[mining] WARNING: batch_size {} is not positive; no blocks will be mined", config.BatchSize);
  Log("[mining] Proof-of-Indexing service started");
  worker = std::thread([this] { workerLoop(); });
  if (config.HeartbeatInterval > Nanos::zero()) {
    heartbeat = std::thread([this] { heartbeatLoop(); });
  } else {
    Logf("[mining] Heartbeat disabled: heartbeat_interval {} is not positive",
         FormatDuration(config.HeartbeatInterval));
  }
}

void ProofOfIndexingService::Stop() {
  if (stopped) return;
  stopped = true;
  stopCh->Raise();
  Log("[mining] Stopped");
  {
    std::lock_guard lock(workerMu);
    workerExit = true;
  }
  workerCv.notify_all();
  if (heartbeat.joinable()) heartbeat.join();
  if (worker.joinable()) worker.join();
}

void ProofOfIndexingService::CloseClaims() {
  if (claims) {
    // Waits for a claim that is reporting right now; later ones see closed.
    std::unique_lock gate(claims->gate);
    claims->closed = true;
  }
}

void ProofOfIndexingService::SubmitWork(const std::string& id, const std::string& type, nlohmann::json data) {
  Logf("[mining] Work submitted: {} {}", type, id);
  mempool.Add(WorkItem{id, type, std::move(data), UnixMillis(clock.Now())});
  if (isMining.load()) return;
  if (mempool.Size() < minItems) return;
  requestMining();
}

void ProofOfIndexingService::requestMining() {
  {
    std::lock_guard lock(workerMu);
    runRequested = true;
  }
  workerCv.notify_one();
}

// The mining task is started on demand; a single worker thread runs it
// whenever asked, so at most one runs and Stop can wait for it.
void ProofOfIndexingService::workerLoop() {
  for (;;) {
    {
      std::unique_lock lock(workerMu);
      workerCv.wait(lock, [this] { return runRequested || workerExit; });
      if (workerExit) return;
      runRequested = false;
    }
    mineLoop();
  }
}

void ProofOfIndexingService::heartbeatLoop() {
  const Nanos interval = config.HeartbeatInterval;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (stopCh->WaitFor(next - std::chrono::steady_clock::now())) return;
    // A tick that came late does not queue up the ticks it missed.
    auto now = std::chrono::steady_clock::now();
    next += interval;
    if (next <= now) next = now + interval;
    if (mempool.Size() < minItems) {
      int64_t idMs = UnixMillis(clock.Now());
      int64_t ts = UnixMillis(clock.Now());
      SubmitWork(fmt::format("ping-{}", idMs), "heartbeat",
                 nlohmann::json{{"msg", "Keeping the chain alive"}, {"ts", ts}});
    }
  }
}

void ProofOfIndexingService::mineLoop() {
  {
    std::lock_guard lock(mu);
    if (isMining.load()) return;
    isMining.store(true);
  }
  Log("[mining] Starting miner...");
  const auto& adjuster = difficultyAdjuster;
  while (mempool.Size() > 0) {
    if (stopCh->Raised()) break;
    std::vector<WorkItem> items = mempool.GetItems(config.BatchSize);
    if (items.empty()) break;
    const int64_t difficulty = adjuster ? adjuster->Difficulty() : config.Difficulty;
    BlockHeader header;
    header.Version = 1;
    {
      std::lock_guard lock(mu);
      header.PrevHash = lastBlockHash;
    }
    header.MerkleRoot = CalculateMerkleRoot(items);
    header.Timestamp = 0;
    header.Bits = difficulty;
    header.Nonce = 0;
    header.MinerAddress = config.MinerAddress;
    Logf("[mining] Mining block with {} items. Difficulty: {}", items.size(), difficulty);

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
          Logf("[mining] Mining block with {} items. Difficulty: {}", items.size(), now);
        }
        sol = MineBlockWithTarget(header, target, 1000, clock);
      } else {
        sol = MineBlock(header, 1000, clock);
      }
      {
        std::lock_guard lock(mu);
        totalHashes += 1000;
      }
      if (sol) break;
      // The pause lets other work run; once the node stops, the attempt in
      // progress finishes without pausing.
      stopCh->WaitFor(std::chrono::milliseconds(1));
    }
    if (sol) {
      Logf("[mining] BLOCK FOUND! Hash: {}", sol->Hash);
      handleBlockFound(*sol, items);
    } else {
      Log("[mining] Block not found after max chunks, retrying...");
    }
  }
  {
    std::lock_guard lock(mu);
    isMining.store(false);
  }
  Log("[mining] Miner stopped (waiting for more work)");
}

void ProofOfIndexingService::handleBlockFound(const PoWSolution& sol, const std::vector<WorkItem>& items) {
  int64_t height;
  {
    std::lock_guard lock(mu);
    lastBlockHash = sol.Hash;
    height = ++blocksMined;
  }
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(it.ID);
  mempool.RemoveItems(ids);

  IndexerBlock block{sol.Header, items, sol.Hash};
  if (difficultyAdjuster) difficultyAdjuster->RecordBlock(clock.Now());
  if (blockStorage) blockStorage(block, height, true);
  if (blockAnnouncer) blockAnnouncer(block, height);
  if (onBlock) onBlock(BlockMinedEvent{block, clock.Now()});

  std::thread([ctx = claims, hash = block.Hash, root = block.Header.MerkleRoot] { claimMint(ctx, hash, root); })
      .detach();
}

void ProofOfIndexingService::claimMint(const std::shared_ptr<ClaimContext>& ctx, const std::string& blockHash,
                                       const std::string& merkleRoot) {
  MintBroadcasterResult result = ClaimMint(*ctx->broadcaster, merkleRoot, ctx->config, ctx->stop.get());
  std::shared_lock gate(ctx->gate);
  // The node stopped while this claim ran: what it uses may be gone.
  if (ctx->closed) return;
  if (result.Success && !result.Txid.empty()) {
    Logf("[mining] Mint claimed! txid={} amount={} merkle={}", result.Txid, result.Amount, Short16(merkleRoot));
    if (ctx->onMintClaimed) ctx->onMintClaimed(MintClaimedEvent{result.Txid, result.Amount, merkleRoot, blockHash});
  } else if (!result.Success && !result.Error.empty() && !ctx->stop->Raised()) {
    // A claim cut short by shutdown is no failure worth a line.
    Logf("[mining] Mint claim failed: {}", result.Error);
  }
}

ValueMap ProofOfIndexingService::Status() const {
  std::lock_guard lock(mu);
  double elapsed = std::chrono::duration<double>(clock.SteadyNow() - startTime).count();
  ValueMap m{
      {"blocks_mined", blocksMined},
      {"hash_rate", elapsed > 0 ? static_cast<double>(totalHashes) / elapsed : 0.0},
      {"mempool_size", mempool.Size()},
      {"is_mining", isMining.load()},
      {"last_block", std::string(Short16(lastBlockHash))},
      {"miner_address", config.MinerAddress},
      {"difficulty", difficultyAdjuster ? difficultyAdjuster->Difficulty() : config.Difficulty},
  };
  if (difficultyAdjuster) m["network"] = difficultyAdjuster->Stats();
  return m;
}

}  // namespace tallyrig
