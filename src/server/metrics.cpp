// GET /metrics: the node's counters and gauges in the Prometheus text
// exposition format (version 0.0.4), for a scraper on the same machine.
// Every family is written once, with its HELP and TYPE lines; a figure whose
// service is absent is left out rather than shown as zero.
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "server/metrics.h"
#include "server/server.h"
#include "util/build_info.h"

namespace tallyrig::server {

namespace {

// Works in a single pass, so a backslash added by an escape is not escaped again: a"b becomes
// a\"b. Other bytes, UTF-8 included, pass through unchanged.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Tries integer, then double, then bool (true is 1, false is 0). A missing key and a value of
// another kind both give nullopt, so the caller picks a fallback with value_or or leaves the
// family out.
std::optional<double> Number(const ValueMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (auto i = it->second.AsInt()) return static_cast<double>(*i);
  if (auto d = it->second.AsDouble()) return *d;
  if (auto b = it->second.AsBool()) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// Resident set size from /proc; 0 when it cannot be read.
double ResidentBytes() {
  // statm starts with the total and the resident size, both in pages; the total is read only to
  // reach the second field.
  std::ifstream f("/proc/self/statm");
  long long pages_total = 0, pages_resident = 0;
  if (!(f >> pages_total >> pages_resident)) return 0;
  // With a 4096-byte page, 2560 resident pages give 10485760 bytes.
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// Remembers the name for the Sample calls that follow, so it must come before them, and one
// family's samples must all be written before the next Family call. help goes out as given and has
// to stay on one line.
MetricsText& MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  family_ = name;
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  return *this;
}

MetricsText& MetricsText::Sample(double v,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  out_ += family_;
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, val] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += fmt::format("{}=\"{}\"", k, EscapeLabel(val));
    }
    out_ += '}';
  }
  out_ += ' ';
  if (std::isnan(v)) {
    out_ += "NaN";
  } else if (std::isinf(v)) {
    out_ += v > 0 ? "+Inf" : "-Inf";
  } else {
    // Integers as integers; fractions in the shortest form that reads back.
    out_ += v == std::floor(v) && std::fabs(v) < 1e15 ? fmt::format("{:.0f}", v) : fmt::format("{}", v);
  }
  out_ += '\n';
  return *this;
}

namespace {

// Whether the node mines and, when it does, how.
void AddMiningFamilies(MetricsText& m, const ValueMap& mining, const NodeMetrics& node) {
  // A status map without "enabled" counts as mining; only a zero or false value turns the other
  // mining families off.
  const bool mining_on = Number(mining, "enabled").value_or(1) != 0;
  m.Family("tallyrig_mining_enabled", "gauge", "1 when the node mines.").Sample(mining_on ? 1 : 0);
  if (mining_on) {
    m.Family("tallyrig_mining_active", "gauge", "1 while a nonce search runs.")
        .Sample(Number(mining, "is_mining").value_or(0));
    m.Family("tallyrig_hash_rate", "gauge", "Hashes per second since mining started.")
        .Sample(Number(mining, "hash_rate").value_or(0));
    // Unlike the overall rate, which falls back to 0, a missing recent rate drops its family.
    if (auto recent = Number(mining, "recent_hash_rate"))
      m.Family("tallyrig_recent_hash_rate", "gauge", "Hashes per second over about the last ten seconds.")
          .Sample(*recent);
    if (node.hashes)
      m.Family("tallyrig_hashes_total", "counter", "Block header hashes computed.")
          .Sample(static_cast<double>(*node.hashes));
    m.Family("tallyrig_difficulty", "gauge", "Leading zero hex digits a block hash needs.")
        .Sample(Number(mining, "difficulty").value_or(0));
    m.Family("tallyrig_mempool_items", "gauge", "Work items waiting to be mined.")
        .Sample(Number(mining, "mempool_size").value_or(0));
  }
}

// The gossip counters, one family per kind, a sample per topic.
void AddGossipFamilies(MetricsText& m, const NodeMetrics& node) {
  if (!node.gossip.empty()) {
    struct Kind {
      const char* name;
      const char* help;
      uint64_t NodeMetrics::Topic::*field;
    } kinds[] = {
        {"tallyrig_gossip_messages_received_total", "Gossip messages received from peers, by topic.",
         &NodeMetrics::Topic::received},
        {"tallyrig_gossip_messages_accepted_total", "Received gossip messages that were new and valid.",
         &NodeMetrics::Topic::accepted},
        {"tallyrig_gossip_messages_rejected_total",
         "Received gossip messages that failed to decode or validate, held against the peer that sent them.",
         &NodeMetrics::Topic::rejected},
        {"tallyrig_gossip_messages_ignored_total",
         "Received gossip messages dropped without penalty: a type this version does not know, expired, over-relayed.",
         &NodeMetrics::Topic::ignored},
    };
    for (const auto& k : kinds) {
      m.Family(k.name, "counter", k.help);
      for (const auto& t : node.gossip) m.Sample(static_cast<double>(t.*k.field), {{"topic", t.name}});
    }
  }
  if (!node.gossip_throttled.empty()) {
    m.Family("tallyrig_gossip_throttled_total", "counter",
             "Received tokens, transfers and blocks dropped over quota, by kind.");
    for (const auto& [kind, n] : node.gossip_throttled) m.Sample(static_cast<double>(n), {{"kind", kind}});
  }
  if (node.clock_offset_seconds) {
    m.Family("tallyrig_clock_offset_seconds", "gauge",
             "This node's clock minus its peers' (median over the peers that forwarded messages lately).");
    m.Sample(*node.clock_offset_seconds);
  }
}

// The node's mint claims on the BSV chain, every status shown (a zero is a
// fact here: the table is always there), and how long the oldest pending
// claim has waited, 0 when none waits.
void AddClaimFamilies(MetricsText& m, db::Database& db, SystemTime now) {
  auto counts = db.CountMintClaimsByStatus();
  auto oldest = db.OldestPendingMintClaim();
  if (!counts.ok() || !oldest.ok()) return;
  m.Family("tallyrig_claims", "gauge", "Mint claims of own blocks, by their status on the BSV chain.");
  for (const char* status : db::claim_status::kAll) {
    int64_t n = 0;
    for (const auto& [s, count] : *counts) {
      if (s == status) n = count;
    }
    m.Sample(static_cast<double>(n), {{"status", status}});
  }
  const int64_t age = oldest->has_value() ? std::max<int64_t>(0, UnixSeconds(now) - **oldest) : 0;
  m.Family("tallyrig_claim_oldest_pending_age_seconds", "gauge",
           "Seconds since the block of the oldest pending mint claim was stored; 0 when none is pending.")
      .Sample(static_cast<double>(age));
}

void AddHttpFamilies(MetricsText& m, const ServerCounters& http) {
  m.Family("tallyrig_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  // Each pair of route and status is a sample of its own. The to_string temporary lives until the
  // full Sample expression ends, so the view of it stays valid during the call.
  for (const auto& [key, n] : http.requests)
    m.Sample(static_cast<double>(n), {{"route", key.first}, {"status", std::to_string(key.second)}});
  m.Family("tallyrig_http_connections", "gauge", "Open HTTP connections.")
      .Sample(static_cast<double>(http.open_connections));
  m.Family("tallyrig_http_connections_accepted_total", "counter", "HTTP connections accepted.")
      .Sample(static_cast<double>(http.accepted));
  m.Family("tallyrig_http_connections_shed_total", "counter",
           "HTTP connections closed or refused to stay under the connection cap.")
      .Sample(static_cast<double>(http.shed));
  m.Family("tallyrig_http_read_timeouts_total", "counter", "HTTP connections closed because a read deadline passed.")
      .Sample(static_cast<double>(http.timed_out));
}

}  // namespace

void Server::handleMetrics(const Request&, Response& res) const {
  MetricsText m;
  const NodeMetrics node = info_.Metrics();
  const ValueMap mining = info_.MiningStatus();
  const ValueMap headers = info_.HeaderSyncStatus();

  m.Family("tallyrig_uptime_seconds", "gauge", "Seconds since the node started.")
      .Sample(static_cast<double>(info_.Uptime().count()) / 1e9);
  m.Family("tallyrig_build_info", "gauge", "The running build: version, source commit and build type.")
      .Sample(1, {{"version", BuildVersion()}, {"commit", BuildCommit()}, {"build_type", BuildType()}});
  m.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.").Sample(ResidentBytes());

  AddMiningFamilies(m, mining, node);
  auto total = db_.GetPoIBlockCount();
  auto own = db_.GetOwnBlockCount();
  if (total.ok() && own.ok()) {
    m.Family("tallyrig_blocks", "gauge", "Proof-of-indexing blocks stored, by who mined them.")
        .Sample(static_cast<double>(*own), {{"source", "own"}})
        .Sample(static_cast<double>(*total - *own), {{"source", "peer"}});
  }

  AddClaimFamilies(m, db_, SystemClock().Now());
  if (auto bytes = db_.FileBytes(); bytes.ok())
    m.Family("tallyrig_database_bytes", "gauge", "Size of the database file, free pages included, without its log.")
        .Sample(static_cast<double>(*bytes));

  m.Family("tallyrig_peers", "gauge", "Peers connected on the gossip network.").Sample(info_.PeerCount());
  if (node.connections)
    m.Family("tallyrig_p2p_connections", "gauge", "Open peer-to-peer connections.")
        .Sample(static_cast<double>(*node.connections));
  if (node.dht_routing_table_peers)
    m.Family("tallyrig_dht_routing_table_peers", "gauge", "Peers in the Kademlia routing table.")
        .Sample(static_cast<double>(*node.dht_routing_table_peers));
  AddGossipFamilies(m, node);

  if (Number(headers, "enabled").value_or(0) != 0) {
    m.Family("tallyrig_header_height", "gauge", "Highest BSV block header stored.")
        .Sample(Number(headers, "highest_height").value_or(0));
    m.Family("tallyrig_header_chain_tip", "gauge", "Chain tip height last reported by the header service.")
        .Sample(Number(headers, "chain_tip").value_or(0));
    if (node.header_sync_errors)
      m.Family("tallyrig_header_sync_errors_total", "counter", "Failed requests to the header service.")
          .Sample(static_cast<double>(*node.header_sync_errors));
  }

  AddHttpFamilies(m, Counters());

  res.status = 200;
  res.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
  res.body = m.Take();
}

}  // namespace tallyrig::server
