// The native mint claim: for each mined block, spend every unspent output of
// the funding address into a transaction whose first output is the
// OP_FALSE OP_RETURN mint inscription and whose second returns the rest to
// the funding address, sign it, and post it to an ARC endpoint. ARC's answer
// becomes success, "retry" (competing spends of the same coins) or "done".
// The broadcaster holds no mutable state: concurrent claims may share it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mint/broadcaster.h"
#include "mint/bsv/http.h"
#include "mint/bsv/transaction.h"
#include "mint/bsv/utxo.h"
#include "wallet/keys.h"

namespace tallyrig::mint {

// The OP_FALSE OP_RETURN script with the pushes "$KVX", "poi", the token ID,
// the merkle root (32 raw bytes when it is hex, else its text) and the miner
// address.
Bytes MintInscriptionScript(const std::string& tokenID, const std::string& merkleRoot, const std::string& minerAddress);

// Serialised size with every input counted with a 106-byte unlocking script
// (a DER signature with sighash byte and a compressed key, at their largest).
size_t EstimatedSize(const Transaction& tx);

struct MintTransaction {
  Transaction Tx;
  Bytes Raw;
  std::string TxID;
  uint64_t Fee = 0;
};

// Builds and signs the mint transaction from the given outputs, all of which
// are spent, in order. No network. Errors: "add input: %w",
// "fee calculation: %w", "change script: %w", "sign tx: %w".
Result<MintTransaction> BuildMintTransaction(const wallet::SecretKey& key, const std::vector<UTXO>& utxos,
                                             const std::string& tokenID, const std::string& merkleRoot,
                                             const std::string& minerAddress);

// True when an ARC refusal names a competing spend of the same coins.
// NOLINTNEXTLINE(readability-identifier-naming): named as in the design documents
bool isUTXOContention(std::string_view text);

// What an ARC answer to a posted transaction means for the claim: success
// with the transaction ID when the body's own status is 200 and it names
// one; otherwise "retry" for a competing spend and "done" for every other
// refusal, and for a body that cannot be read.
MintBroadcasterResult ArcOutcome(const std::string& body);

class BSVBroadcaster : public MintBroadcaster {
 public:
  Result<std::optional<MintBroadcasterResult>> BroadcastMint(const std::string& merkleRoot) override;

  const std::string& FundingAddress() const { return address_; }
  const std::string& MinerAddress() const { return minerAddress_; }
  const std::string& ArcURL() const { return arcURL_; }

 private:
  friend Result<std::unique_ptr<BSVBroadcaster>> NewBSVBroadcaster(const wallet::SecretKey&, std::string, std::string,
                                                                   std::string, std::string,
                                                                   std::shared_ptr<UTXOProvider>,
                                                                   std::shared_ptr<BSVHttpClient>);
  explicit BSVBroadcaster(const wallet::SecretKey& key) : privKey_(key) {}

  wallet::SecretKey privKey_;
  std::string address_;
  crypto::Hash160Bytes pubKeyHash_{};
  std::string minerAddress_;
  std::string arcURL_;
  std::string arcAPIKey_;
  std::string tokenID_;
  std::shared_ptr<UTXOProvider> utxoProvider_;
  std::shared_ptr<BSVHttpClient> client_;
};

// An empty miner address becomes the funding address, an empty ARC URL the
// default endpoint (kDefaultArcURL). client should be the one the provider
// uses; without one the broadcaster makes its own. Errors:
// "derive address: %w".
Result<std::unique_ptr<BSVBroadcaster>> NewBSVBroadcaster(const wallet::SecretKey& privKey, std::string minerAddress,
                                                          std::string arcURL, std::string arcAPIKey,
                                                          std::string tokenID,
                                                          std::shared_ptr<UTXOProvider> utxoProvider,
                                                          std::shared_ptr<BSVHttpClient> client = nullptr);

}  // namespace tallyrig::mint
