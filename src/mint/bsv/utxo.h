// Unspent outputs that fund the native mint transaction, and the provider
// that finds them through the WhatsOnChain API: one request for the address's
// unspent list, then one per output for its locking script.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mint/bsv/http.h"
#include "util/error.h"

namespace tallyrig::mint {

inline constexpr const char* kWhatsOnChainBaseURL = "https://api.whatsonchain.com";

struct UTXO {
  std::string TxID;  // display (byte-reversed) hex
  uint32_t Vout = 0;
  uint64_t Satoshis = 0;
  std::string LockingScript;  // hex
};

// One entry of WhatsOnChain's unspent list, as the answer gives it.
struct WocUnspent {
  std::string tx_hash;
  uint64_t tx_pos = 0;  // at most UINT32_MAX
  uint64_t value = 0;
  int64_t height = 0;
};

// The answer to an unspent-list request: a list (or null, read as empty) of
// objects whose known keys must have their types.
Result<std::vector<WocUnspent>> DecodeWocUnspent(const std::string& body);

// The locking script (hex) of output vout in the answer to a transaction
// lookup of txid; kNotFound when the answer lists no such output.
Result<std::string> WocLockingScript(const std::string& body, const std::string& txid, uint32_t vout);

class UTXOProvider {
 public:
  virtual ~UTXOProvider() = default;
  virtual Result<std::vector<UTXO>> GetUTXOs(const std::string& address) = 0;
};

class WocUTXOProvider : public UTXOProvider {
 public:
  // network is "main" for the daemon; baseURL is the API root without a
  // trailing slash (tests point it at a local fake). client is shared with
  // the broadcaster; without one the provider makes its own.
  WocUTXOProvider(std::string network, std::string baseURL = kWhatsOnChainBaseURL,
                  std::shared_ptr<BSVHttpClient> client = nullptr);

  // Errors: "WOC request: %w", "WOC status %d", "decode WOC response: %w".
  // Outputs whose script cannot be fetched are left out with a log line.
  Result<std::vector<UTXO>> GetUTXOs(const std::string& address) override;

  const std::string Network;

 private:
  Result<std::string> fetchLockingScript(const std::string& txid, uint32_t vout);

  std::string baseURL_;
  std::shared_ptr<BSVHttpClient> client_;
};

}  // namespace tallyrig::mint
