// The dashboard's history: the daemon samples its own figures once per
// api.history_interval into a fixed ring that the API serves.
#include <algorithm>

#include "daemon/daemon.h"
#include "util/thread_name.h"

namespace tallyrig::daemon {

namespace {

std::optional<int64_t> IntEntry(const ValueMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (const int64_t* i = it->second.AsInt()) return *i;
  if (const double* d = it->second.AsDouble()) return static_cast<int64_t>(*d);
  return std::nullopt;
}

std::optional<double> NumberEntry(const ValueMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (const double* d = it->second.AsDouble()) return *d;
  if (const int64_t* i = it->second.AsInt()) return static_cast<double>(*i);
  return std::nullopt;
}

bool Enabled(const ValueMap& m) {
  auto it = m.find("enabled");
  return it == m.end() || !it->second.AsBool() || *it->second.AsBool();
}

}  // namespace

server::HistoryView Daemon::History() const {
  return {std::chrono::duration_cast<std::chrono::milliseconds>(historyInterval), history.Capacity(),
          history.Samples()};
}

server::HistorySample Daemon::takeHistorySample() {
  server::HistorySample s;
  s.time_ms = UnixMillis(SystemClock().Now());
  s.peers = PeerCount();
  const ValueMap mining = MiningStatus();
  if (Enabled(mining)) {
    // The recent rate is what the dashboard's figure shows; the lifetime
    // average hides a miner that stopped.
    s.hash_rate = NumberEntry(mining, "recent_hash_rate");
    if (!s.hash_rate) s.hash_rate = NumberEntry(mining, "hash_rate").value_or(0);
    s.blocks_mined = IntEntry(mining, "blocks_mined").value_or(0);
    s.mempool = IntEntry(mining, "mempool_size").value_or(0);
  }
  const ValueMap headers = HeaderSyncStatus();
  if (Enabled(headers)) s.header_height = IntEntry(headers, "highest_height").value_or(0);
  auto [counts, st] = GetBlockCounts();
  if (st.ok()) {
    s.blocks_received = counts.total - counts.own;
  } else {
    // A failed read would draw a dip that never happened: repeat the last.
    auto last = history.Samples();
    s.blocks_received = last.empty() ? 0 : last.back().blocks_received;
  }
  return s;
}

void Daemon::startHistory() {
  // A zero or negative interval from the file must not spin.
  historyInterval = std::max<Nanos>(cfg.API.HistoryInterval, std::chrono::milliseconds(100));
  historyThread = std::jthread([this] {
    SetThreadName("history");
    historyLoop();
  });
}

void Daemon::historyLoop() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    history.Add(takeHistorySample());
    next += historyInterval;
    if (WaitFor(stopCh.get_token(), next - std::chrono::steady_clock::now())) return;
  }
}

}  // namespace tallyrig::daemon
