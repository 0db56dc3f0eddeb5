#include "headers/sync.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>

#include "headers/fetch_window.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace tallyrig::headers {
namespace {

constexpr Nanos kDefaultPollInterval = std::chrono::seconds(30);
constexpr int64_t kDefaultBatchSize = 2000;
constexpr int64_t kDefaultMaxRetries = 5;
constexpr Nanos kDefaultRetryDelay = std::chrono::seconds(1);
constexpr int64_t kProgressEvery = 10000;
// With every answer 25 ms away (a service in another city) one height costs
// two round trips, 50 ms: 96 in flight keep the sync above 1,000 headers/s
// even on a loaded machine (64 gave about 900 on one), while a service that
// takes fewer connections is met by the fetch window's back-off.
constexpr int64_t kDefaultHeightsInFlight = 96;

SyncConfig WithDefaults(SyncConfig c) {
  if (c.PollInterval < Nanos::zero()) {
    Logf("[headers] WARNING: poll_interval {} is negative, using {}", FormatDuration(c.PollInterval),
         FormatDuration(kDefaultPollInterval));
    c.PollInterval = kDefaultPollInterval;
  } else if (c.PollInterval == Nanos::zero()) {
    c.PollInterval = kDefaultPollInterval;
  }
  if (c.BatchSize < 0) {
    Logf("[headers] WARNING: batch_size {} is negative, using {}", c.BatchSize, kDefaultBatchSize);
    c.BatchSize = kDefaultBatchSize;
  } else if (c.BatchSize == 0) {
    c.BatchSize = kDefaultBatchSize;
  }
  if (c.HeightsInFlight < 0) {
    Logf("[headers] WARNING: heights_in_flight {} is negative, using {}", c.HeightsInFlight, kDefaultHeightsInFlight);
    c.HeightsInFlight = kDefaultHeightsInFlight;
  } else if (c.HeightsInFlight == 0) {
    c.HeightsInFlight = kDefaultHeightsInFlight;
  }
  if (c.MaxRetries == 0) c.MaxRetries = kDefaultMaxRetries;
  if (c.RetryDelay <= Nanos::zero()) c.RetryDelay = kDefaultRetryDelay;
  return c;
}

Result<std::string> ReverseField(const char* name, const std::string& hex) {
  auto r = ReverseHashHex(hex);
  if (!r.ok()) return Error::Wrap(name, std::move(r).error());
  return r;
}

}  // namespace

Result<std::string> ReverseHashHex(const std::string& hex) {
  // Byte pairs swapped end for end, in lower case; the decoder below only
  // words the refusal of anything else.
  auto digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (hex.size() == 64 && std::all_of(hex.begin(), hex.end(), digit)) {
    std::string out(64, '0');
    for (size_t i = 0; i < 32; i++) {
      out[2 * i] = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[62 - 2 * i])));
      out[2 * i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[63 - 2 * i])));
    }
    return out;
  }
  if (hex.size() != 64) {
    return Error(fmt::format("hash must be 64 hex digits, got {}", hex.size()), ErrorKind::kInvalid);
  }
  TR_ASSIGN(Bytes b, HexDecode(hex));
  std::reverse(b.begin(), b.end());
  return HexEncode(b);
}

SyncService::SyncService(SyncConfig cfg, HeaderStore& store, Clock& clock, std::unique_ptr<HeaderSource> source)
    : cfg_(WithDefaults(std::move(cfg))), store_(store), clock_(clock), client_(std::move(source)) {
  // Room for one kept-alive connection per height in flight, and a few for
  // merkle-root checks beside them.
  if (!client_) {
    client_ = std::make_unique<BHSClient>(cfg_.BHSURL, cfg_.BHSAPIKey,
                                          static_cast<size_t>(cfg_.HeightsInFlight) + BHSClient::kIdleClients,
                                          cfg_.Runtime);
  }
}

SyncService::~SyncService() { stop_.request_stop(); }

void SyncService::Start() {
  if (cfg_.BHSURL.empty()) {
    Log("[headers] No BHS URL configured \u2014 header sync disabled");
    return;
  }
  task_ = std::jthread([this] {
    SetThreadName("hdr-sync");
    run();
  });
}

void SyncService::Stop() {
  stop_.request_stop();
  // Without a task (no URL, or never started) there is nothing to wait for.
  if (task_.joinable()) task_.join();
  Log("[headers] Sync service stopped");
}

SyncProgress SyncService::Progress() const {
  ReaderLock lock(mu_);
  return progress_;
}

void SyncService::run() {
  if (cfg_.SyncOnBoot) initialSync();
  const Nanos period = cfg_.PollInterval;
  auto next = std::chrono::steady_clock::now() + period;
  while (!WaitFor(stop_.get_token(), next - std::chrono::steady_clock::now())) {
    incrementalSync();
    next += period;
    auto now = std::chrono::steady_clock::now();
    // Ticks that fell during the sync collapse into one, due at once; the
    // grid itself stays where it was.
    if (next <= now) next += ((now - next) / period) * period;
  }
}

void SyncService::initialSync() {
  Log("[headers] Starting initial sync...");
  {
    WriterLock lock(mu_);
    progress_.IsSyncing = true;
  }
  struct Finish {
    SyncService* s;
    ~Finish() {
      int64_t now = UnixSeconds(s->clock_.Now());
      WriterLock lock(s->mu_);
      s->progress_.IsSyncing = false;
      s->progress_.LastSyncedAt = now;
    }
  } finish{this};

  auto tip = client_->ChainTipHeight(stop_.get_token());
  if (!tip.ok()) {
    // A query cut short by Stop says nothing about the service.
    if (!stop_.stop_requested()) {
      requestErrors_++;
      Logf("[headers] Failed to get chain tip: {}", tip.error().message());
    }
    return;
  }
  const int64_t target = *tip;
  {
    WriterLock lock(mu_);
    progress_.ChainTipHeight = target;
  }
  auto local = store_.HighestHeight();
  if (!local.ok()) {
    Logf("[headers] Failed to get local height: {}", local.error().message());
    return;
  }
  const int64_t have = *local;
  if (have < target) {
    Logf("[headers] Syncing from height {} to {} ({} headers to fetch)", have + 1, target, target - have);
    fetchRange(have + 1, target);
    int64_t count = store_.Count().value_or(0);
    int64_t highest = store_.HighestHeight().value_or(-1);
    {
      WriterLock lock(mu_);
      progress_.TotalHeaders = count;
      progress_.HighestHeight = highest;
    }
    Logf("[headers] Initial sync complete: {} headers stored, highest={}", count, highest);
  } else {
    int64_t count = store_.Count().value_or(0);
    Logf("[headers] Already synced to tip {} ({} headers stored)", target, count);
    WriterLock lock(mu_);
    progress_.TotalHeaders = count;
    progress_.HighestHeight = have;
  }
}

void SyncService::incrementalSync() {
  auto tip = client_->ChainTipHeight(stop_.get_token());
  if (!tip.ok()) {
    if (!stop_.stop_requested()) {
      requestErrors_++;
      Logf("[headers] Poll: failed to get chain tip: {}", tip.error().message());
    }
    return;
  }
  auto local = store_.HighestHeight();
  if (!local.ok()) {
    Logf("[headers] Poll: failed to get local height: {}", local.error().message());
    return;
  }
  const int64_t target = *tip;
  const int64_t have = *local;
  {
    WriterLock lock(mu_);
    progress_.ChainTipHeight = target;
  }
  if (have >= target) return;
  {
    WriterLock lock(mu_);
    progress_.IsSyncing = true;
  }
  fetchRange(have + 1, target);
  int64_t count = store_.Count().value_or(0);
  int64_t highest = store_.HighestHeight().value_or(-1);
  int64_t now = UnixSeconds(clock_.Now());
  WriterLock lock(mu_);
  progress_.TotalHeaders = count;
  progress_.HighestHeight = highest;
  progress_.IsSyncing = false;
  progress_.LastSyncedAt = now;
}

Result<BlockHeader> ToStoredHeader(const ServiceHeader& sh) {
  BlockHeader h;
  h.Height = sh.Height;
  TR_ASSIGN(h.Hash, ReverseField("hash", sh.Hash));
  h.Version = sh.Version;
  TR_ASSIGN(h.MerkleRoot, ReverseField("merkleRoot", sh.MerkleRoot));
  h.Timestamp = sh.CreationTimestamp;
  h.Bits = sh.DifficultyTarget;
  h.Nonce = sh.Nonce;
  TR_ASSIGN(h.PrevHash, ReverseField("prevBlockHash", sh.PrevBlockHash));
  return h;
}

Result<BlockHeader> SyncService::fetchHeader(int64_t height, std::stop_token stop) {
  TR_ASSIGN(ServiceHeader sh, client_->HeaderByHeight(height, stop));
  return ToStoredHeader(sh);
}

std::unique_ptr<FetchWindow> SyncService::openWindow(int64_t start, int64_t end) {
  // One height at a time gains nothing from the source's own driver and
  // would pay a hand-off between two threads per request.
  if (client_->StartsLookups() && cfg_.HeightsInFlight > 1) {
    return std::make_unique<FetchWindow>(
        start, end, cfg_.HeightsInFlight,
        [this](int64_t h, std::stop_token stop, FetchWindow::DoneFn done) {
          client_->StartHeaderByHeight(h, stop, [done = std::move(done)](Result<ServiceHeader> sh) {
            if (!sh.ok()) return done(std::move(sh).error());
            done(ToStoredHeader(*sh));
          });
        },
        stop_.get_token(), cfg_.BatchSize);
  }
  return std::make_unique<FetchWindow>(
      start, end, cfg_.HeightsInFlight, [this](int64_t h, std::stop_token stop) { return fetchHeader(h, stop); },
      stop_.get_token(), cfg_.BatchSize);
}

void SyncService::fetchRange(int64_t start, int64_t end) {
  const int64_t span = end - start;
  std::vector<BlockHeader> pending;
  pending.reserve(static_cast<size_t>(std::min<int64_t>({cfg_.BatchSize, span + 1, 10000})));
  int64_t errors = 0;
  // Fetches run ahead of this loop; the loop itself still meets the heights
  // one at a time in rising order.
  std::unique_ptr<FetchWindow> window = openWindow(start, end);

  for (int64_t h = start; h <= end;) {
    if (stop_.stop_requested()) {
      if (!pending.empty()) (void)store_.InsertBatch(pending);
      pending.clear();
      break;
    }
    auto taken = window->Take(h);
    if (!taken) continue;  // stopped
    Result<BlockHeader>& header = *taken;
    if (!header.ok()) {
      // A request cut short by Stop says nothing about the service.
      if (stop_.stop_requested()) continue;
      requestErrors_++;
      errors++;
      if (errors > cfg_.MaxRetries) {
        Logf("[headers] Too many errors at height {}, pausing sync: {}", h, header.error().message());
        break;
      }
      Logf("[headers] Error at height {} (retry {}/{}): {}", h, errors, cfg_.MaxRetries, header.error().message());
      WaitFor(stop_.get_token(), cfg_.RetryDelay * errors);
      window->Refetch(h);
      continue;
    }
    pending.push_back(std::move(*header));
    window->Done(h);
    errors = 0;
    if (static_cast<int64_t>(pending.size()) >= cfg_.BatchSize) {
      auto [inserted, st] = store_.InsertBatch(pending);
      pending.clear();
      if (!st.ok()) {
        // Going on would store later heights above a hole that no later sync
        // revisits (each resumes above the highest stored height); ending
        // here lets the next sync retry from the hole.
        if (!st.error().Is(ErrorKind::kFull)) Logf("[headers] Batch insert error: {}", st.error().message());
        break;
      }
      WriterLock lock(mu_);
      progress_.TotalHeaders += inserted;
      progress_.HighestHeight = h;
    }
    const int64_t done = h - start;
    if (done > 0 && done % kProgressEvery == 0) {
      Logf("[headers] Progress: {}/{} headers ({:.1f}%)", done, span,
           static_cast<double>(done) / static_cast<double>(span) * 100.0);
    }
    h++;
  }
  // Requests still in flight (past a stop or the last retry) end here, before
  // their connections are let go.
  window.reset();

  if (!pending.empty()) {
    auto [inserted, st] = store_.InsertBatch(pending);
    (void)inserted;  // the caller refreshes the totals from the store
    if (!st.ok() && !st.error().Is(ErrorKind::kFull))
      Logf("[headers] Final batch insert error: {}", st.error().message());
  }
  client_->TrimIdle();
}

std::pair<bool, Status> SyncService::ValidateMerkleRoot(const std::string& root, int64_t height,
                                                        std::stop_token cancel) {
  auto found = store_.HasMerkleRoot(root, height);
  if (!found.ok()) return {false, Error::Wrap("local lookup", std::move(found).error())};
  if (*found) return {true, Ok()};
  if (cfg_.BHSURL.empty()) return {false, Ok()};
  auto raw = HexDecode(root);
  if (!raw.ok()) return {false, Error::Wrap("decode root hex", std::move(raw).error())};
  // The service takes exactly 32 bytes: a short root is padded with zero
  // bytes at the end, extra bytes are dropped.
  std::array<uint8_t, 32> value{};
  std::copy_n(raw->begin(), std::min(raw->size(), value.size()), value.begin());
  std::reverse(value.begin(), value.end());
  AnyStop stop{stop_.get_token(), cancel};
  auto valid = client_->VerifyMerkleRoot(HexEncode(value), static_cast<uint32_t>(height), stop.token());
  if (!valid.ok()) return {false, Error::Wrap("remote validate", std::move(valid).error())};
  return {*valid, Ok()};
}

}  // namespace tallyrig::headers
