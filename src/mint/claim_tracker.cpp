#include "mint/claim_tracker.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "http/client.h"
#include "mint/bsv/json.h"
#include "mint/bsv/merkle_path.h"
#include "mint/bsv/transaction.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace tallyrig::mint {
namespace {

int64_t Seconds(Nanos d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A transaction ID goes into a request path: nothing but 64 hex digits may.
bool IsTxID(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string DisplayHex(crypto::Digest32 h) {
  std::reverse(h.begin(), h.end());
  return HexEncode(h);
}

// Internal-order hex in display order; text that is not 32 bytes of hex
// stays as it is.
std::string DisplayOf(const std::string& internalHex) {
  auto b = HexDecode(internalHex);
  if (!b.ok() || b->size() != 32) return internalHex;
  std::reverse(b->begin(), b->end());
  return HexEncode(*b);
}

ClaimVerdict Verdict(const char* status, bool final, std::string detail) {
  ClaimVerdict v;
  v.Status = status;
  v.Final = final;
  v.Detail = std::move(detail);
  return v;
}

}  // namespace

Result<ArcTxStatus> DecodeArcTxStatus(const std::string& body) {
  TR_ASSIGN(nlohmann::json doc, bsvjson::Parse(body));
  TR_TRY(bsvjson::ExpectObject(doc, "an ARC status"));
  ArcTxStatus s;
  uint64_t height = 0;
  TR_TRY(bsvjson::ReadString(doc, "txStatus", s.TxStatus));
  TR_TRY(bsvjson::ReadString(doc, "blockHash", s.BlockHash));
  TR_TRY(bsvjson::ReadUint(doc, "blockHeight", static_cast<uint64_t>(INT64_MAX), height));
  TR_TRY(bsvjson::ReadString(doc, "merklePath", s.MerklePath));
  TR_TRY(bsvjson::ReadString(doc, "extraInfo", s.ExtraInfo));
  s.BlockHeight = static_cast<int64_t>(height);
  return s;
}

ClaimVerdict JudgeArcStatus(const std::string& txid, const ArcTxStatus& arc, HeaderRoots& headers) {
  using namespace db::claim_status;
  const std::string& st = arc.TxStatus;
  // ARC's own texts reach the log quoted and cut short.
  if (st == "REJECTED") return Verdict(kRejected, true, "ARC rejected it: " + Quote(arc.ExtraInfo.substr(0, 200)));
  // Competing spends stay in this state until one is mined or rejected,
  // so it is not final.
  if (st == "DOUBLE_SPEND_ATTEMPTED") return Verdict(kDoubleSpent, false, "ARC saw a competing spend");
  if (st != "MINED" && st != "IMMUTABLE") return Verdict(kPending, false, "ARC status " + Quote(st.substr(0, 64)));

  // Mined by ARC's word but with nothing to check it by: not a proof that
  // failed, so asked again rather than called a mismatch.
  if (arc.MerklePath.empty()) return Verdict(kPending, false, "ARC says MINED but gave no merkle path");
  auto path = ParseMerklePathHex(arc.MerklePath);
  if (!path.ok()) return Verdict(kMismatch, false, path.error().message());
  ClaimVerdict v;
  v.Height = static_cast<int64_t>(path->BlockHeight);
  if (arc.BlockHeight != 0 && arc.BlockHeight != *v.Height) {
    v.Status = kMismatch;
    v.Detail = fmt::format("ARC names height {} but its merkle path height {}", arc.BlockHeight, *v.Height);
    return v;
  }
  auto id = TxIDFromDisplayHex(txid);
  if (!id.ok()) return Verdict(kMismatch, false, id.error().message());
  auto root = MerklePathRoot(*path, *id);
  if (!root.ok()) {
    v.Status = kMismatch;
    v.Detail = root.error().message();
    return v;
  }
  auto header = headers.HeaderAt(*v.Height);
  if (!header.ok() || !header->has_value()) {
    v.Status = kUnproved;
    v.Detail = header.ok() ? fmt::format("no header at height {} here", *v.Height)
                           : "header lookup: " + header.error().message();
    return v;
  }
  // Both in internal byte order: the store keeps headers so, and the path
  // climbs in it.
  const std::string computed = HexEncode(*root);
  if (Lower((*header)->MerkleRoot) != computed) {
    v.Status = kMismatch;
    v.Detail = fmt::format("merkle path gives root {}, our header at height {} has {}", DisplayHex(*root), *v.Height,
                           DisplayOf((*header)->MerkleRoot));
    return v;
  }
  v.Status = kConfirmed;
  v.Final = true;
  v.BlockHash = DisplayOf((*header)->Hash);
  v.Detail = "proved against our header";
  return v;
}

ClaimTracker::ClaimTracker(db::Database& db, HeaderRoots& headers, std::string arcURL, std::string arcAPIKey,
                           Clock& clock, ClaimTrackerConfig cfg, std::chrono::milliseconds timeout)
    : db_(db),
      headers_(headers),
      client_(stop_.get_token(), timeout),
      arcURL_(std::move(arcURL)),
      arcAPIKey_(std::move(arcAPIKey)),
      clock_(clock),
      cfg_(cfg) {}

ClaimTracker::~ClaimTracker() { Stop(); }

void ClaimTracker::Start() {
  task_ = std::jthread([this](std::stop_token) {
    SetThreadName("claim-track");
    run(stop_.get_token());
  });
}

void ClaimTracker::Stop() {
  stop_.request_stop();
  wakeCv_.notify_all();
  if (task_.joinable()) task_.join();
}

void ClaimTracker::Wake() {
  {
    MutexLock l(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_all();
}

void ClaimTracker::run(std::stop_token stop) {
  Logf("[mining] Claim tracker started (ARC: {})", http::RedactURL(arcURL_));
  while (!stop.stop_requested()) {
    RunOnce(stop);
    MutexLock l(wakeMu_);
    l.WaitFor(wakeCv_, stop, cfg_.Tick, [this]() REQUIRES(wakeMu_) { return woken_; });
    woken_ = false;
  }
}

int64_t ClaimTracker::RunOnce(std::stop_token stop) {
  const int64_t now = UnixSeconds(clock_.Now());
  if (auto added = db_.TrackNewMintClaims(now, Seconds(cfg_.FirstCheck), cfg_.BatchSize); !added.ok()) {
    Logf("[mining] WARNING: claim tracking: {}", added.error().message());
  }
  const int64_t highest = headers_.HighestHeight();
  if (highest > seenHighest_) {
    if (auto n = db_.MakeUnprovedMintClaimsDue(now, highest); n.ok()) seenHighest_ = highest;
  }
  auto due = db_.GetDueMintClaims(now, cfg_.BatchSize);
  if (!due.ok()) {
    Logf("[mining] WARNING: claim tracking: {}", due.error().message());
    return 0;
  }
  int64_t checked = 0;
  for (db::MintClaim& c : *due) {
    if (stop.stop_requested()) break;
    Checked r = check(std::move(c), stop);
    if (r == Checked::kStopped) break;
    checked++;
    if (r == Checked::kUnreachable) break;
  }
  return checked;
}

std::optional<int64_t> ClaimTracker::nextCheck(const db::MintClaim& c, int64_t now, int64_t attempts) const {
  if (now - c.CreatedAt >= Seconds(cfg_.GiveUpAfter)) return std::nullopt;
  int64_t wait = std::max<int64_t>(Seconds(cfg_.FirstCheck), 1);
  const int64_t cap = Seconds(cfg_.MaxInterval);
  for (int64_t i = 0; i < attempts && wait < cap; ++i) wait *= 2;
  return now + std::min(wait, cap);
}

ClaimTracker::Checked ClaimTracker::check(db::MintClaim c, std::stop_token stop) {
  const std::string shortTx = Shorten(c.Txid, 16);
  const int64_t now = UnixSeconds(clock_.Now());
  c.CheckedAt = now;
  c.Attempts++;
  if (!IsTxID(c.Txid)) {
    // Not something ARC could have named; asking about it would put outside
    // text into the request path.
    Logf("[mining] WARNING: claim of block {} has no valid transaction ID; not checked", Shorten(c.BlockHash, 16));
    c.NextCheckAt.reset();
    if (Status st = db_.UpdateMintClaim(c); !st.ok()) Logf("[mining] WARNING: claim update: {}", st.error().message());
    return Checked::kDone;
  }

  http::HttpRequest req;
  req.service = "ARC";
  req.method = "GET";
  req.url = arcURL_ + "/v1/tx/" + Lower(c.Txid);
  req.headers.emplace_back("Accept", "application/json");
  if (!arcAPIKey_.empty()) req.headers.emplace_back("Authorization", "Bearer " + arcAPIKey_);
  auto resp = client_.Do(std::move(req));
  if (stop.stop_requested() || (!resp.ok() && resp.error().Is(ErrorKind::kCanceled))) return Checked::kStopped;

  const std::string before = c.Status;
  std::optional<ClaimVerdict> verdict;
  if (!resp.ok()) {
    Logf("[mining] Claim {}: ARC status request failed: {}", shortTx, resp.error().message());
  } else if (resp->status == 404) {
    verdict = Verdict(db::claim_status::kPending, false, "ARC does not know it yet");
  } else if (resp->status != 200) {
    Logf("[mining] Claim {}: ARC answered HTTP {}", shortTx, resp->status);
  } else if (auto arc = DecodeArcTxStatus(resp->body); !arc.ok()) {
    Logf("[mining] Claim {}: ARC status unreadable: {}", shortTx, arc.error().message());
  } else {
    verdict = JudgeArcStatus(c.Txid, *arc, headers_);
  }

  bool final = false;
  if (verdict) {
    c.Status = verdict->Status;
    c.BSVBlockHeight = verdict->Height;
    c.BSVBlockHash = verdict->BlockHash;
    final = verdict->Final;
    if (c.Status == db::claim_status::kConfirmed) {
      c.ProvedAt = now;
    } else {
      c.ProvedAt.reset();
    }
    if (c.Status == db::claim_status::kMismatch) {
      Logf("[mining] WARNING: Claim {} NOT confirmed: ARC's proof does not match our headers ({})", c.Txid,
           verdict->Detail);
    } else if (c.Status == db::claim_status::kConfirmed) {
      Logf("[mining] Claim {} confirmed at BSV height {} ({})", shortTx, *c.BSVBlockHeight, verdict->Detail);
    } else if (c.Status != before) {
      Logf("[mining] Claim {}: {} ({})", shortTx, c.Status, verdict->Detail);
    }
  }
  c.NextCheckAt = final ? std::nullopt : nextCheck(c, now, c.Attempts);
  if (!final && !c.NextCheckAt) {
    Logf("[mining] Claim {} still {} after {}; no longer checked", shortTx, c.Status, FormatDuration(cfg_.GiveUpAfter));
  }
  if (Status st = db_.UpdateMintClaim(c); !st.ok()) Logf("[mining] WARNING: claim update: {}", st.error().message());
  return resp.ok() ? Checked::kDone : Checked::kUnreachable;
}

}  // namespace tallyrig::mint
