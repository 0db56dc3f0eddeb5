// What the HTTP API sees of the running node. Every operation is safe to call
// from any thread once the daemon has started; the server keeps no state of
// its own beyond this reference and the database's record operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/stop_signal.h"
#include "util/textfmt.h"
#include "util/value.h"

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
  };
  std::vector<Topic> gossip;
};

class DaemonInfo {
 public:
  virtual ~DaemonInfo() = default;
  virtual std::string GossipPeerID() const = 0;
  // {"enabled": false} alone when header sync is absent.
  virtual ValueMap HeaderSyncStatus() const = 0;
  // {"enabled": false} alone when mining is off.
  virtual ValueMap MiningStatus() const = 0;
  virtual const std::string& NodeID() const = 0;
  virtual int PeerCount() const = 0;
  virtual Nanos Uptime() const = 0;
  // (valid, error); the error "header sync not enabled" without header sync.
  // A request to the header service ends when cancel (may be null) is
  // raised: the server's way to end in-flight work at its shutdown.
  virtual std::pair<bool, Status> ValidateMerkleRoot(const std::string& merkle_root, int64_t height,
                                                     StopSignal* cancel) const = 0;
  // Read-only and quick (no outside service); the default knows nothing.
  virtual NodeMetrics Metrics() const { return {}; }
};

}  // namespace tallyrig::server
