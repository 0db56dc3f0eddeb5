// Follows each mint transaction of the node's own blocks into a BSV block
// and proves it with the node's own header chain: ARC is asked for the
// transaction's status (GET /v1/tx/{txid}); a MINED answer's merkle path
// (BUMP) is parsed, its root computed and compared with the merkle root of
// the header the node holds at that height. ARC's word alone never makes a
// claim confirmed.
//
// Outcomes, stored per transaction in mint_claims: confirmed (proved),
// pending (not mined, ARC does not know it yet, or says MINED without a
// path to check), unproved (mined per ARC
// but no header at that height here: checked again once the headers reach
// it), mismatch (the path does not give our header's root: logged, never
// confirmed), rejected and double_spent (as ARC says). Confirmed and
// rejected claims are final; the others are asked again on a backing-off
// schedule (FirstCheck, doubling to MaxInterval) until GiveUpAfter has
// passed since their block was stored.
//
// Requests go through the native mint path's HTTP client (a client of its
// own, tied to the tracker's stop), with its answer bounds, redirect rules
// and time-out; the API key is sent as a bearer token and never logged. One
// background task does all checking, one request at a time; Stop cuts a
// request in flight short, so the task ends promptly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "db/db.h"
#include "mint/bsv/http.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/stop.h"
#include "util/textfmt.h"
#include "util/thread_annotations.h"

namespace tallyrig::mint {

// What the tracker needs of the node's header chain. Hash texts are 64 hex
// digits in internal byte order, as the header store keeps them.
class HeaderRoots {
 public:
  struct Header {
    std::string Hash;
    std::string MerkleRoot;
  };
  virtual ~HeaderRoots() = default;
  // The header at height; empty when none is stored there.
  virtual Result<std::optional<Header>> HeaderAt(int64_t height) = 0;
  // The highest height stored; -1 when none.
  virtual int64_t HighestHeight() = 0;
};

// ARC's answer to GET /v1/tx/{txid}, the fields the tracker reads.
struct ArcTxStatus {
  std::string TxStatus;
  std::string BlockHash;  // display order
  int64_t BlockHeight = 0;
  std::string MerklePath;  // BUMP, hex
  std::string ExtraInfo;
};
Result<ArcTxStatus> DecodeArcTxStatus(const std::string& body);

// The verdict of one answer for txid (display hex): a status of
// claim_status, with the BSV block when known.
struct ClaimVerdict {
  std::string Status;
  std::optional<int64_t> Height;
  std::optional<std::string> BlockHash;  // display order
  bool Final = false;
  std::string Detail;  // why, for the log
};
ClaimVerdict JudgeArcStatus(const std::string& txid, const ArcTxStatus& arc, HeaderRoots& headers);

struct ClaimTrackerConfig {
  Nanos FirstCheck = std::chrono::minutes(1);
  Nanos MaxInterval = std::chrono::hours(1);
  // A week covers any honest delay in mining; a transaction still not
  // proved by then needs the operator, not more requests.
  Nanos GiveUpAfter = std::chrono::hours(24 * 7);
  // How often the task looks for due claims (and is woken sooner by Wake).
  Nanos Tick = std::chrono::seconds(15);
  // Claims checked per pass, and new claims taken into tracking per pass.
  int64_t BatchSize = 50;
};

class ClaimTracker {
 public:
  // db, headers and clock must outlive the tracker. An empty API key sends
  // no Authorization header.
  ClaimTracker(db::Database& db, HeaderRoots& headers, std::string arcURL, std::string arcAPIKey,
               Clock& clock = SystemClock(), ClaimTrackerConfig cfg = {},
               std::chrono::milliseconds timeout = BSVHttpClient::kTimeout);
  ~ClaimTracker();
  ClaimTracker(const ClaimTracker&) = delete;
  ClaimTracker& operator=(const ClaimTracker&) = delete;

  // Called once.
  void Start();
  // Returns once the task has ended. Safe to call more than once, or
  // without Start.
  void Stop();
  // A new mint transaction was linked to its block: look soon.
  void Wake();

  // One pass of the task: take new claims into tracking, make unproved
  // claims due when the headers have reached them, check the due claims.
  // Returns the claims checked. Tests drive it directly.
  int64_t RunOnce(std::stop_token stop);

 private:
  void run(std::stop_token stop);
  // Asks ARC about c and stores the outcome. kStopped: stop cut it short and
  // nothing was stored; kUnreachable: ARC did not answer (the attempt is
  // stored), so the rest of the pass would only repeat the failure.
  enum class Checked { kDone, kStopped, kUnreachable };
  Checked check(db::MintClaim c, std::stop_token stop);
  std::optional<int64_t> nextCheck(const db::MintClaim& c, int64_t now, int64_t attempts) const;

  db::Database& db_;
  HeaderRoots& headers_;
  std::stop_source stop_;
  BSVHttpClient client_;
  std::string arcURL_;
  std::string arcAPIKey_;
  Clock& clock_;
  ClaimTrackerConfig cfg_;
  int64_t seenHighest_ = -1;  // the task's own: the header height last acted on

  Mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool woken_ GUARDED_BY(wakeMu_) = false;
  // Declared last: joins before what it uses goes.
  std::jthread task_;
};

}  // namespace tallyrig::mint
