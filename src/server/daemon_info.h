// What the HTTP API sees of the running node: the shared queries and the
// figures only the API shows. Every operation is safe to call from any thread
// once the daemon has started; the server keeps no state of its own beyond
// this reference and the database's record operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/node_queries.h"
#include "server/history.h"

namespace tallyrig::server {

// Counters and gauges of the node's services for /metrics, beyond what the
// status maps carry. A field left empty is a figure the node cannot give
// (its service is absent) and is not shown.
struct NodeMetrics {
  std::optional<uint64_t> hashes;
  std::optional<int64_t> connections;
  std::optional<int64_t> dht_routing_table_peers;
  std::optional<uint64_t> header_sync_errors;
  struct Topic {
    std::string name;
    uint64_t received = 0;
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t ignored = 0;
  };
  std::vector<Topic> gossip;
  // Received messages over quota, by kind ("tokens", "transfers", "blocks").
  std::vector<std::pair<std::string, uint64_t>> gossip_throttled;
  // This node's clock minus its peers', when measured.
  std::optional<double> clock_offset_seconds;
};

// The gossip router's topics: whom each forwards to, and the degree bounds
// the mesh is kept within.
struct MeshStatus {
  int d = 0, d_low = 0, d_high = 0;
  struct Topic {
    std::string name;
    std::vector<std::string> mesh;
    std::vector<std::string> fanout;
    int subscribed = 0;
  };
  std::vector<Topic> topics;
};

// The Kademlia DHT: its mode, routing table and the latest lookup of the
// discovery rendezvous key.
struct DhtStatus {
  bool server_mode = false;
  int64_t routing_table = 0;
  std::vector<std::pair<int, int64_t>> buckets;  // (common prefix length, peers), non-empty ones
  int64_t provider_keys = 0;
  struct Lookup {
    int64_t age_ms = 0;
    int64_t duration_ms = 0;
    int64_t contacted = 0;
    int64_t answered = 0;
    int64_t providers = 0;
  };
  std::optional<Lookup> rendezvous_lookup;
};

// Virtual base: the daemon answers the shared queries once for both surfaces.
class DaemonInfo : public virtual interfaces::NodeQueries {
 public:
  // Read-only and quick (no outside service); the default knows nothing.
  virtual NodeMetrics Metrics() const { return {}; }
  // Memory snapshots, quick; empty when the node runs without the router
  // or without the DHT.
  virtual std::optional<MeshStatus> P2PMesh() const { return std::nullopt; }
  virtual std::optional<DhtStatus> P2PDht() const { return std::nullopt; }
  // The samples kept of the last day; none by default.
  virtual HistoryView History() const { return {}; }
};

}  // namespace tallyrig::server
