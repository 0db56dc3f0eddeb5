// The database records and their JSON forms. Optional fields map to SQL NULL
// and, in JSON, to null, except the keys marked as left out when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json_writer.h"

namespace tallyrig::db {

struct Token {
  std::string TokenID;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> IssuerAddress;
  std::optional<std::string> IssuerHandle;
  int64_t BasePriceSats = 0;
  std::string PricingModel;
  double DecayFactor = 0;
  int64_t CurrentSupply = 0;
  std::optional<int64_t> MaxSupply;
  int64_t IssuerShareBps = 0;
  int64_t NetworkShareBps = 0;
  std::optional<std::string> ContentType;
  std::optional<std::string> ContentPreview;
  std::optional<std::string> AccessURL;
  int64_t DiscoveredAt = 0;
  std::string VerificationStatus;
  std::optional<std::string> DiscoveredVia;
  std::optional<std::string> GossipPeerID;
};

struct Transfer {
  std::string TokenID;
  std::optional<std::string> FromAddress;
  std::string ToAddress;
  int64_t Amount = 0;
  std::optional<std::string> Txid;
  std::optional<int64_t> BlockHeight;
  std::optional<int64_t> BlockTime;
  std::optional<std::string> ReceivedFromPeer;
};

struct Peer {
  std::string PeerID;
  std::string Host;
  int64_t Port = 0;
  std::string Status;
  std::optional<int64_t> LastSeenAt;
  int64_t ReputationScore = 0;
  int64_t ValidMessages = 0;
  int64_t InvalidMessages = 0;
  std::optional<std::string> TokensAnnounced;
  std::optional<std::string> DiscoveredVia;
  int64_t ConnectionFailures = 0;
};

struct Holding {
  int64_t ID = 0;
  std::string TokenID;
  int64_t Balance = 0;
  std::optional<int64_t> AvgCostSats;
  int64_t TotalSpentSats = 0;
  int64_t TotalServes = 0;
  int64_t TotalRevenueSats = 0;
  bool IsSpeculative = false;
  std::optional<std::string> Name;  // left out of JSON when absent
};

struct PortfolioSummary {
  int64_t TotalValue = 0;
  int64_t TotalSpent = 0;
  int64_t TotalRevenue = 0;
  int64_t TotalPnL = 0;
};

struct PoIBlock {
  std::string Hash;
  int64_t Height = 0;
  std::string PrevHash;
  std::string MerkleRoot;
  std::string MinerAddress;
  int64_t Timestamp = 0;  // Unix milliseconds
  int64_t Bits = 0;
  int64_t Nonce = 0;
  int64_t Version = 0;
  int64_t ItemCount = 0;
  std::optional<std::string> ItemsJSON;  // left out when absent
  bool IsOwn = false;
  std::optional<std::string> MintTxid;    // left out when absent
  std::optional<std::string> TargetHex;   // left out when absent
  std::optional<std::string> SourcePeer;  // left out when absent
  int64_t CreatedAt = 0;                  // Unix seconds, set by the column default
};

// What is known of one mint transaction on the BSV chain, kept beside the
// block that claimed with it (poi_blocks keeps only the transaction ID).
namespace claim_status {
inline constexpr const char* kPending = "pending";      // not mined yet, or not known to be
inline constexpr const char* kConfirmed = "confirmed";  // proved against the node's own header
inline constexpr const char* kUnproved = "unproved";    // mined per ARC; no header at that height here
inline constexpr const char* kMismatch = "mismatch";    // ARC's path does not give our header's root
inline constexpr const char* kRejected = "rejected";
inline constexpr const char* kDoubleSpent = "double_spent";
// Every status, in the order the operator interfaces list them.
inline constexpr const char* kAll[] = {kPending, kConfirmed, kUnproved, kMismatch, kRejected, kDoubleSpent};
}  // namespace claim_status

struct MintClaim {
  std::string Txid;
  std::string BlockHash;  // the proof-of-indexing block that claimed
  std::string Status;
  std::optional<int64_t> BSVBlockHeight;
  std::optional<std::string> BSVBlockHash;  // display order
  int64_t CreatedAt = 0;                    // Unix seconds: when the block was stored
  std::optional<int64_t> CheckedAt;         // Unix seconds
  std::optional<int64_t> ProvedAt;          // Unix seconds
  std::optional<int64_t> NextCheckAt;       // Unix seconds; absent: no longer checked
  int64_t Attempts = 0;
};

void WriteJson(JsonWriter& w, const Token& t);
void WriteJson(JsonWriter& w, const Peer& p);
void WriteJson(JsonWriter& w, const Holding& h);
void WriteJson(JsonWriter& w, const PortfolioSummary& s);
void WriteJson(JsonWriter& w, const PoIBlock& b);
// The block with its mint claim added last as "claim" (left out when null).
void WriteJson(JsonWriter& w, const PoIBlock& b, const MintClaim* claim);
void WriteJson(JsonWriter& w, const MintClaim& c);

template <typename T>
std::string ToJson(const T& record) {
  JsonWriter w;
  WriteJson(w, record);
  return w.Take();
}

}  // namespace tallyrig::db
