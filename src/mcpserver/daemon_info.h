// What the MCP tool server sees of the running node: the seven query
// operations the HTTP API also uses, and the four wallet operations. All are
// safe to call from any thread once the daemon has started.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/stop_signal.h"
#include "util/textfmt.h"
#include "util/value.h"

namespace tallyrig::mcpserver {

class DaemonInfo {
 public:
  virtual ~DaemonInfo() = default;
  // The WIF of the current wallet; "no wallet loaded" without one.
  virtual Result<std::string> ExportWIF() = 0;
  // Creates, stores and switches to a new key.
  virtual Status GenerateNewWallet() = 0;
  virtual std::string GossipPeerID() const = 0;
  virtual ValueMap HeaderSyncStatus() const = 0;
  // "invalid WIF: ..." or "persist wallet: ..." on failure.
  virtual Status ImportWallet(const std::string& wif) = 0;
  virtual ValueMap MiningStatus() const = 0;
  virtual const std::string& NodeID() const = 0;
  virtual int PeerCount() const = 0;
  virtual Nanos Uptime() const = 0;
  // A request to the header service ends when cancel (may be null) is
  // raised: the server's way to end in-flight work at its shutdown.
  virtual std::pair<bool, Status> ValidateMerkleRoot(const std::string& merkle_root, int64_t height,
                                                     StopSignal* cancel) const = 0;
  // Empty without a wallet, else "address" and "public_key".
  virtual ValueMap WalletStatus() = 0;
};

}  // namespace tallyrig::mcpserver
