// What the MCP tool server sees of the running node: the shared queries and
// the four wallet operations. All are safe to call from any thread once the
// daemon has started.
#pragma once

#include <string>

#include "interfaces/node_queries.h"
#include "util/error.h"
#include "util/value.h"

namespace tallyrig::mcpserver {

// Virtual base: the daemon answers the shared queries once for both surfaces.
class DaemonInfo : public virtual interfaces::NodeQueries {
 public:
  // The WIF of the current wallet; "no wallet loaded" without one.
  virtual Result<std::string> ExportWIF() = 0;
  // Creates, stores and switches to a new key.
  virtual Status GenerateNewWallet() = 0;
  // "invalid WIF: ..." or "persist wallet: ..." on failure.
  virtual Status ImportWallet(const std::string& wif) = 0;
  // Empty without a wallet, else "address" and "public_key".
  virtual ValueMap WalletStatus() = 0;
};

}  // namespace tallyrig::mcpserver
