// Client for a Block Headers Service (BHS). Every request carries
// "Authorization: Bearer <key>" (also when the key is empty), goes to the base
// URL with the path appended unchanged, and has no time-out of its own; a
// stop requested on the token given to a call aborts it instead, so a silent service cannot
// hold up shutdown. The HTTP status is not examined: the body is decoded
// whatever the status, and a body that does not decode is an error.
//
// Hashes in the service's answers are in display order (the usual reversed
// form of Bitcoin hashes). The API key never appears in an error text.
//
// Safe for concurrent calls: each blocking call borrows a pooled HttpClient
// (a kept-alive connection); a client whose connection failed is dropped
// rather than pooled, so the pool holds only connections the service has
// lately accepted. The sync's range fetches instead start their lookups on
// one client whose thread drives every request in flight, over up to
// max_idle connections kept until TrimIdle: an HttpPool for a plain-HTTP
// service (on this machine or the LAN the client's CPU per request sets the
// sync's rate), else an HttpMulti.
//
// A header or state answer is a few hundred bytes; both are capped at
// kMaxHeaderAnswerBytes, so many fetches in flight cannot add up to much
// memory whatever a service sends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "util/error.h"
#include "util/io_runtime.h"
#include "util/stop.h"
#include "util/thread_annotations.h"

namespace tallyrig::headers {

// A header as the service spells it; the hashes are display-order hex.
struct ServiceHeader {
  uint32_t Height = 0;
  std::string Hash;
  uint32_t Version = 0;
  std::string MerkleRoot;
  uint32_t CreationTimestamp = 0;
  uint32_t DifficultyTarget = 0;
  uint32_t Nonce = 0;
  std::string PrevBlockHash;
};

struct HeaderState {
  std::string State;
  uint32_t Height = 0;
};

// What the sync service needs from a header service. BHSClient is the real
// one; tests may put an in-memory source in its place.
class HeaderSource {
 public:
  virtual ~HeaderSource() = default;
  // Height of the tip of the longest chain.
  virtual Result<uint32_t> ChainTipHeight(std::stop_token stop) = 0;
  // The header of the longest chain at the height.
  virtual Result<ServiceHeader> HeaderByHeight(int64_t height, std::stop_token stop) = 0;
  // True exactly when the service confirms the root (display order) at the
  // height.
  virtual Result<bool> VerifyMerkleRoot(const std::string& display_root, uint32_t height, std::stop_token stop) = 0;
  // A range fetch has ended: connections kept for it may be let go.
  virtual void TrimIdle() {}

  using HeaderDone = std::function<void(Result<ServiceHeader>)>;
  // True when the source drives many lookups itself: the sync then starts
  // them with StartHeaderByHeight instead of blocking a thread in each.
  virtual bool StartsLookups() const { return false; }
  // Begins the lookup of HeaderByHeight: done runs once with its result (the
  // same result and error texts), on any thread, also when stop ends the
  // lookup. This default looks up at once, inside the call.
  virtual void StartHeaderByHeight(int64_t height, std::stop_token stop, HeaderDone done) {
    done(HeaderByHeight(height, stop));
  }
};

// Room for about 150 headers at one height (a normal answer holds one or
// two).
inline constexpr size_t kMaxHeaderAnswerBytes = 64 << 10;

class BHSClient : public HeaderSource {
 public:
  // Idle connections kept between requests when no range fetch runs.
  static constexpr size_t kIdleClients = 4;

  // Keeps up to max_idle kept-alive connections between requests. The range
  // lookups' pool runs on runtime's loop when one is given (see HttpPool).
  BHSClient(std::string base_url, std::string api_key, size_t max_idle = kIdleClients, IoRuntime* runtime = nullptr);
  ~BHSClient() override;
  BHSClient(const BHSClient&) = delete;
  BHSClient& operator=(const BHSClient&) = delete;

  Result<uint32_t> ChainTipHeight(std::stop_token stop) override;
  // Every header the service knows at that height (several during a fork).
  Result<std::vector<ServiceHeader>> HeadersByHeight(int64_t height, std::stop_token stop);
  // display_hash must be 64 hex digits; it is sent in lower case.
  Result<HeaderState> State(const std::string& display_hash, std::stop_token stop);
  // The header of the longest chain at the height: the first header whose
  // state is "LONGEST_CHAIN" (its height then taken from the state answer),
  // else the first header with the requested height. A failing state query
  // fails the whole lookup.
  Result<ServiceHeader> HeaderByHeight(int64_t height, std::stop_token stop) override;
  bool StartsLookups() const override { return true; }
  // done never runs inside the call: it runs on the lookup client's thread.
  void StartHeaderByHeight(int64_t height, std::stop_token stop, HeaderDone done) override;
  // True exactly when the service answers "confirmationState":"CONFIRMED".
  Result<bool> VerifyMerkleRoot(const std::string& display_root, uint32_t height, std::stop_token stop) override;
  // Closes idle connections beyond kIdleClients, and those of the range
  // fetches. No lookup started by StartHeaderByHeight may be open.
  void TrimIdle() override;

 private:
  struct Lookup;
  http::HttpRequest request(std::string url, size_t max_body) const;
  http::HttpRequest headersRequest(int64_t height) const;
  Result<http::HttpRequest> stateRequest(const std::string& display_hash) const;
  Result<http::HttpResponse> send(http::HttpRequest req, std::stop_token stop);
  static void askState(const std::shared_ptr<Lookup>& l);

  std::string base_url_;
  std::string auth_;
  const size_t max_idle_;
  IoRuntime* const runtime_;
  Mutex pool_mu_;
  std::vector<std::unique_ptr<http::HttpClient>> idle_ GUARDED_BY(pool_mu_);
  Mutex multi_mu_;
  std::unique_ptr<http::HttpSubmitter> lookups_ GUARDED_BY(multi_mu_);
};

// Decoders of the service's answers. A missing or null key reads as zero or
// empty; a number must fit in 32 unsigned bits; a body that is not JSON of
// the expected shape is an error.
Result<uint32_t> DecodeChainTip(const std::string& body);
Result<std::vector<ServiceHeader>> DecodeHeaders(const std::string& body);
Result<HeaderState> DecodeHeaderState(const std::string& body);
// Errors read "error unmarshaling JSON: ...".
Result<bool> DecodeVerifyAnswer(const std::string& body);

// 64 hex digits, either case.
bool IsHash64(const std::string& s);

}  // namespace tallyrig::headers
