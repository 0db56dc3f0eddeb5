// The read-only questions every operator surface (HTTP API, MCP tool server)
// asks of the running node. Each surface extends it with what only it needs;
// the daemon answers all of them. Every operation is safe to call from any
// thread once the daemon has started.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/stop.h"
#include "util/textfmt.h"
#include "util/value.h"

namespace tallyrig::interfaces {

class NodeQueries {
 public:
  virtual ~NodeQueries() = default;
  virtual const std::string& NodeID() const = 0;
  virtual Nanos Uptime() const = 0;
  virtual int PeerCount() const = 0;
  virtual std::string GossipPeerID() const = 0;
  // {"enabled": false} alone when mining is off.
  virtual ValueMap MiningStatus() const = 0;
  // {"enabled": false} alone when header sync is absent.
  virtual ValueMap HeaderSyncStatus() const = 0;
  // (valid, error); the error "header sync not enabled" without header sync.
  // A request to the header service ends when stop is requested on cancel:
  // a surface's way to end in-flight work at its shutdown.
  virtual std::pair<bool, Status> ValidateMerkleRoot(const std::string& merkle_root, int64_t height,
                                                     std::stop_token cancel) const = 0;
};

}  // namespace tallyrig::interfaces
