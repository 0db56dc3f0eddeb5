// Mint claiming: the bounded retry policy around a MintBroadcaster, and the
// two broadcasters that need no wallet (the no-op one and the HTTP mint
// service client). The native BSV broadcaster lives in bsv_broadcaster.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "mint/broadcaster.h"
#include "util/stop.h"
#include "util/textfmt.h"
#include "util/thread_annotations.h"

namespace tallyrig::mint {

struct ClaimConfig {
  int64_t MaxRetries = 3;
  Nanos MinBackoff = std::chrono::seconds(2);
  Nanos MaxBackoff = std::chrono::seconds(5);  // must exceed MinBackoff
};

struct MintClaimedEvent {
  std::string Txid;
  int64_t Amount = 0;
  std::string MerkleRoot;
  std::string BlockHash;
};

// Up to MaxRetries + 1 attempts. A broadcaster error or an answer with
// action "retry" waits MinBackoff plus a uniform random part of
// [0, MaxBackoff - MinBackoff) and tries again; "stop" and every other answer
// end the claim. Never returns "none". When stop is requested during a wait
// the claim ends at once with an unsuccessful result; an attempt that
// succeeds while stop is requested is still returned as the success it is.
MintBroadcasterResult ClaimMint(MintBroadcaster& broadcaster, const std::string& merkleRoot, const ClaimConfig& cfg,
                                std::stop_token stop = {});

// Logs the block and claims nothing.
class NoopBroadcaster : public MintBroadcaster {
 public:
  Result<std::optional<MintBroadcasterResult>> BroadcastMint(const std::string& merkleRoot) override;
};

// Asks an HTTP mint service to claim: POSTs {"merkle_root","miner_address",
// "token_id"} as JSON and reads a MintBroadcasterResult back. Safe for
// concurrent claims (each request takes its own keep-alive client).
class HTTPBroadcaster : public MintBroadcaster {
 public:
  // Stop requested on stop aborts requests in flight.
  HTTPBroadcaster(std::string endpoint, std::string minerAddress, std::string tokenID, std::stop_token stop = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Result<std::optional<MintBroadcasterResult>> BroadcastMint(const std::string& merkleRoot) override;

  const std::string Endpoint;
  const std::string MinerAddress;
  const std::string TokenID;

 private:
  std::unique_ptr<http::HttpClient> takeClient();
  void returnClient(std::unique_ptr<http::HttpClient> c);

  std::stop_token stop_;
  std::chrono::milliseconds timeout_;
  Mutex mu_;
  std::vector<std::unique_ptr<http::HttpClient>> idle_ GUARDED_BY(mu_);  // reusable connections
};

// Decodes a mint service answer: a JSON object whose known keys must have
// their types; other keys are ignored, missing ones keep their zero values.
Result<MintBroadcasterResult> DecodeMintResult(const std::string& body);

}  // namespace tallyrig::mint
