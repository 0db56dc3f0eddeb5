// The pluggable mint claim: a MintBroadcaster turns a mined block's merkle
// root into a mint reward claim (a native BSV transaction, a call to a mint
// service, or nothing at all).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace tallyrig::mint {

struct MintBroadcasterResult {
  bool Success = false;
  std::string Txid;    // JSON "txid", left out when empty
  int64_t Amount = 0;  // JSON "amount", left out when 0
  std::string Error;   // JSON "error", left out when empty
  std::string Action;  // "done", "retry" or "stop"
};

class MintBroadcaster {
 public:
  virtual ~MintBroadcaster() = default;
  // An error for failures outside the claim protocol (transport, encoding);
  // otherwise a result (or none).
  virtual Result<std::optional<MintBroadcasterResult>> BroadcastMint(const std::string& merkleRoot) = 0;
};

}  // namespace tallyrig::mint
