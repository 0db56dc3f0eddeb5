#include "db/db.h"
#include "db/ordered_list.h"
#include "db/statement.h"

namespace tallyrig::db {
namespace {

// Columns are read by position, so this order must match the SELECT in GetAllTokens. A NULL in a
// required column is an error, and CollectRows then fails the whole list.
Result<Token> ReadToken(const Statement& s) {
  Token t;
  TR_ASSIGN(t.TokenID, s.RequireText(0));
  t.Name = s.OptText(1);
  t.Description = s.OptText(2);
  t.IssuerAddress = s.OptText(3);
  TR_ASSIGN(t.BasePriceSats, s.RequireInt(4));
  TR_ASSIGN(t.PricingModel, s.RequireText(5));
  TR_ASSIGN(t.CurrentSupply, s.RequireInt(6));
  TR_ASSIGN(t.VerificationStatus, s.RequireText(7));
  TR_ASSIGN(t.DiscoveredAt, s.RequireInt(8));
  return t;
}

// Newest first; tokens discovered in the same second in insertion order.
// The index on discovered_at (descending) serves the order and the seeks.
const OrderedList kTokens{
    "token_id, name, description, issuer_address, base_price_sats, pricing_model, "
    "current_supply, verification_status, discovered_at",
    "tokens", "1", "discovered_at", "rowid"};

}  // namespace

Status Database::InsertToken(const Token& t) {
  return WithConnection([&](sqlite3* db) -> Status {
    Statement s(db,
                "INSERT INTO tokens (token_id, name, description, issuer_address, issuer_handle, "
                "base_price_sats, pricing_model, current_supply, discovered_via, gossip_peer_id) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                // A known token keeps its first values; that it was announced
                // again keeps it from the retention pass.
                "ON CONFLICT(token_id) DO UPDATE SET last_gossip_at = unixepoch()");
    s.Bind(1, t.TokenID)
        .Bind(2, t.Name)
        .Bind(3, t.Description)
        .Bind(4, t.IssuerAddress)
        .Bind(5, t.IssuerHandle)
        .Bind(6, t.BasePriceSats)
        .Bind(7, t.PricingModel)
        .Bind(8, t.CurrentSupply)
        .Bind(9, t.DiscoveredVia)
        .Bind(10, t.GossipPeerID);
    return s.Exec();
  });
}

Result<std::vector<Token>> Database::GetAllTokens() { return SelectOrdered<Token>(*this, kTokens, ReadToken); }

Result<std::vector<Token>> Database::GetTokensPage(int64_t limit, int64_t offset) {
  return SelectOrdered<Token>(*this, kTokens, ReadToken, limit, offset);
}

std::unique_ptr<RowCursor<Token>> Database::TokenCursor() {
  return MakeOrderedCursor<Token>(*this, kTokens, ReadToken);
}

Result<int64_t> Database::CountTokens() { return SelectInt(*this, "SELECT COUNT(*) FROM tokens", 0); }

}  // namespace tallyrig::db
