#include "db/records.h"

namespace tallyrig::db {

// Absent optional fields are still written, as null, so a token object has the same keys whatever
// is known about it. A null max_supply therefore means that none is recorded, which differs from
// 0.
void WriteJson(JsonWriter& w, const Token& t) {
  w.BeginObject()
      .Field("token_id", t.TokenID)
      .Field("name", t.Name)
      .Field("description", t.Description)
      .Field("issuer_address", t.IssuerAddress)
      .Field("issuer_handle", t.IssuerHandle)
      .Field("base_price_sats", t.BasePriceSats)
      .Field("pricing_model", t.PricingModel)
      .Field("decay_factor", t.DecayFactor)
      .Field("current_supply", t.CurrentSupply)
      .Field("max_supply", t.MaxSupply)
      .Field("issuer_share_bps", t.IssuerShareBps)
      .Field("network_share_bps", t.NetworkShareBps)
      .Field("content_type", t.ContentType)
      .Field("content_preview", t.ContentPreview)
      .Field("access_url", t.AccessURL)
      .Field("discovered_at", t.DiscoveredAt)
      .Field("verification_status", t.VerificationStatus)
      .Field("discovered_via", t.DiscoveredVia)
      .Field("gossip_peer_id", t.GossipPeerID)
      .EndObject();
}

// tokens_announced and discovered_via are null for peers from GetActivePeers, whose query does not
// read them.
void WriteJson(JsonWriter& w, const Peer& p) {
  w.BeginObject()
      .Field("peer_id", p.PeerID)
      .Field("host", p.Host)
      .Field("port", p.Port)
      .Field("status", p.Status)
      .Field("last_seen_at", p.LastSeenAt)
      .Field("reputation_score", p.ReputationScore)
      .Field("valid_messages", p.ValidMessages)
      .Field("invalid_messages", p.InvalidMessages)
      .Field("tokens_announced", p.TokensAnnounced)
      .Field("discovered_via", p.DiscoveredVia)
      .Field("connection_failures", p.ConnectionFailures)
      .EndObject();
}

// avg_cost_sats is null when absent, but name is dropped altogether, so readers must not expect
// that key.
void WriteJson(JsonWriter& w, const Holding& h) {
  w.BeginObject()
      .Field("id", h.ID)
      .Field("token_id", h.TokenID)
      .Field("balance", h.Balance)
      .Field("avg_cost_sats", h.AvgCostSats)
      .Field("total_spent_sats", h.TotalSpentSats)
      .Field("total_serves", h.TotalServes)
      .Field("total_revenue_sats", h.TotalRevenueSats)
      .Field("is_speculative", h.IsSpeculative)
      .FieldOmitEmpty("name", h.Name)
      .EndObject();
}

void WriteJson(JsonWriter& w, const PortfolioSummary& s) {
  w.BeginObject()
      .Field("total_value", s.TotalValue)
      .Field("total_spent", s.TotalSpent)
      .Field("total_revenue", s.TotalRevenue)
      .Field("total_pnl", s.TotalPnL)
      .EndObject();
}

void WriteJson(JsonWriter& w, const PoIBlock& b) { WriteJson(w, b, nullptr); }

void WriteJson(JsonWriter& w, const PoIBlock& b, const MintClaim* claim) {
  w.BeginObject()
      .Field("hash", b.Hash)
      .Field("height", b.Height)
      .Field("prev_hash", b.PrevHash)
      .Field("merkle_root", b.MerkleRoot)
      .Field("miner_address", b.MinerAddress)
      .Field("timestamp", b.Timestamp)
      .Field("bits", b.Bits)
      .Field("nonce", b.Nonce)
      .Field("version", b.Version)
      .Field("item_count", b.ItemCount)
      .FieldOmitEmpty("items_json", b.ItemsJSON)
      .Field("is_own", b.IsOwn)
      .FieldOmitEmpty("mint_txid", b.MintTxid)
      .FieldOmitEmpty("target_hex", b.TargetHex)
      .FieldOmitEmpty("source_peer", b.SourcePeer)
      .Field("created_at", b.CreatedAt);
  if (claim != nullptr) {
    w.Key("claim");
    WriteJson(w, *claim);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MintClaim& c) {
  w.BeginObject()
      .Field("txid", c.Txid)
      .Field("block_hash", c.BlockHash)
      .Field("status", c.Status)
      .Field("bsv_block_height", c.BSVBlockHeight)
      .Field("bsv_block_hash", c.BSVBlockHash)
      .Field("created_at", c.CreatedAt)
      .Field("checked_at", c.CheckedAt)
      .Field("proved_at", c.ProvedAt)
      .Field("next_check_at", c.NextCheckAt)
      .Field("attempts", c.Attempts)
      .EndObject();
}

}  // namespace tallyrig::db
