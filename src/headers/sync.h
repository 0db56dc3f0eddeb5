// Copies the headers of the BSV longest chain from a Block Headers Service
// into the header store and keeps the copy current by polling, so that a
// merkle root can be checked against the block at a height.
//
// One background task does all syncing: an initial sync (when SyncOnBoot),
// then one incremental sync per PollInterval; ticks that fall during a long
// sync do not pile up (one is remembered). Up to HeightsInFlight heights are
// fetched at once over kept-alive connections, but their results are applied
// one at a time in rising height order, so what is stored, logged and
// retried is exactly what a one-at-a-time fetch would give; 1 is that fetch.
// Headers are stored in batches of BatchSize. Every sync resumes at the
// store's highest height plus one.
//
// Stop() aborts the header requests in flight and wakes a retry back-off, so
// a silent service cannot hold up shutdown; what was fetched above the
// lowest missing height is dropped, never stored above a gap.
//
// Locks: the progress record has its own reader/writer lock, the store has
// its own; store operations are never called with the progress lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "headers/bhs_client.h"
#include "headers/store.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/textfmt.h"
#include "util/thread_annotations.h"

namespace tallyrig::headers {

class FetchWindow;

struct SyncConfig {
  std::string BHSURL;     // empty disables the service
  std::string BHSAPIKey;  // sent as "Bearer <key>", also when empty
  bool SyncOnBoot = false;
  Nanos PollInterval{0};   // 0 (or negative): 30 s
  int64_t BatchSize = 0;   // 0 (or negative): 2000
  int64_t MaxRetries = 0;  // 0: 5
  // Heights fetched at once during a range (each costs one connection while
  // in flight). 0 (or negative): 96.
  int64_t HeightsInFlight = 0;
  // The n-th consecutive failure at one height waits n times this before the
  // next try. 0: one second. Tests shorten it.
  Nanos RetryDelay{0};
  // The network loop the range lookups run on (the daemon's), which must
  // outlive the service; none: they run on a thread of their own.
  IoRuntime* Runtime = nullptr;
};

struct SyncProgress {
  int64_t TotalHeaders = 0;
  int64_t HighestHeight = 0;
  int64_t ChainTipHeight = 0;
  bool IsSyncing = false;
  int64_t LastSyncedAt = 0;  // Unix seconds at the end of the last sync; 0 = never
};

class SyncService {
 public:
  // Applies the defaults; starts nothing. store must outlive the service.
  // Without a source the service talks to the BHS at cfg.BHSURL.
  SyncService(SyncConfig cfg, HeaderStore& store, Clock& clock = SystemClock(),
              std::unique_ptr<HeaderSource> source = nullptr);
  // Ends the task if Stop() was never called.
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // Called once. Without a URL it only logs that sync is disabled.
  void Start();
  // Must follow Start. Returns once the task has ended.
  void Stop();
  // Cuts a request in flight and the task's waits short without waiting for
  // the task (Stop must still follow). Safe from any thread, also from a
  // stop callback: the owner ties it to its own shutdown.
  void Interrupt() { stop_.request_stop(); }

  SyncProgress Progress() const;
  // Requests to the header service that failed (not those cut short by a
  // stop), since creation.
  uint64_t RequestErrors() const { return requestErrors_.load(); }
  // Local store first (root in the store's byte order), then the service.
  // Callable from any thread at any time after creation. The request to the
  // service ends when the service stops or when stop is requested on cancel,
  // whichever comes first.
  std::pair<bool, Status> ValidateMerkleRoot(const std::string& root, int64_t height, std::stop_token cancel = {});

  const SyncConfig& Config() const { return cfg_; }

 private:
  void run();
  void initialSync();
  void incrementalSync();
  void fetchRange(int64_t start, int64_t end);
  // The window that fetches the heights start..end ahead of fetchRange.
  std::unique_ptr<FetchWindow> openWindow(int64_t start, int64_t end);
  Result<BlockHeader> fetchHeader(int64_t height, std::stop_token stop);

  SyncConfig cfg_;
  HeaderStore& store_;
  Clock& clock_;
  std::unique_ptr<HeaderSource> client_;
  mutable SharedMutex mu_;
  SyncProgress progress_ GUARDED_BY(mu_);
  std::atomic<uint64_t> requestErrors_{0};
  std::stop_source stop_;
  // Declared last: joins (on destruction) before what it uses goes.
  std::jthread task_;
};

// The stored form of a service header: hashes byte-reversed into internal
// order, timestamp and bits from "creationTimestamp" and "difficultyTarget".
// Fails unless each hash is 64 hex digits.
Result<BlockHeader> ToStoredHeader(const ServiceHeader& sh);

// Hex of the 32 bytes of a display-order hash text in internal order (and
// back: the reversal is its own inverse). Fails unless given 64 hex digits.
Result<std::string> ReverseHashHex(const std::string& hex);

}  // namespace tallyrig::headers
