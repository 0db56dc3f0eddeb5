#include <fmt/format.h>

#include "db/db.h"
#include "db/ordered_list.h"
#include "db/statement.h"

namespace tallyrig::db {
namespace {

constexpr const char* kClaimColumns =
    "txid, block_hash, status, bsv_block_height, bsv_block_hash, created_at, checked_at, proved_at, "
    "next_check_at, attempts";

Result<MintClaim> ReadClaim(const Statement& s) {
  MintClaim c;
  TR_ASSIGN(c.Txid, s.RequireText(0));
  TR_ASSIGN(c.BlockHash, s.RequireText(1));
  TR_ASSIGN(c.Status, s.RequireText(2));
  c.BSVBlockHeight = s.OptInt(3);
  c.BSVBlockHash = s.OptText(4);
  TR_ASSIGN(c.CreatedAt, s.RequireInt(5));
  c.CheckedAt = s.OptInt(6);
  c.ProvedAt = s.OptInt(7);
  c.NextCheckAt = s.OptInt(8);
  TR_ASSIGN(c.Attempts, s.RequireInt(9));
  return c;
}

// Newest first; the index on created_at serves the order and the seeks.
const OrderedList kClaims{kClaimColumns, "mint_claims", "1", "created_at", "rowid"};

std::string Select(const char* rest) { return fmt::format("SELECT {} FROM mint_claims {}", kClaimColumns, rest); }

}  // namespace

Result<int64_t> Database::TrackNewMintClaims(int64_t now, int64_t first_check, int64_t limit) {
  int64_t added = 0;
  TR_TRY(WithConnection([&](sqlite3* db) -> Status {
    // The partial index on own blocks keeps this to the node's own rows.
    Statement s(db,
                "INSERT OR IGNORE INTO mint_claims (txid, block_hash, status, created_at, next_check_at) "
                "SELECT b.mint_txid, b.hash, 'pending', b.created_at, MAX(b.created_at + ?, ?) FROM poi_blocks b "
                "WHERE b.is_own = 1 AND b.mint_txid IS NOT NULL AND b.mint_txid != '' "
                "AND NOT EXISTS (SELECT 1 FROM mint_claims c WHERE c.txid = b.mint_txid) "
                "ORDER BY b.created_at LIMIT ?");
    s.Bind(1, first_check).Bind(2, now).Bind(3, limit);
    TR_TRY(s.Exec());
    added = sqlite3_changes(db);
    return Ok();
  }));
  return added;
}

Result<std::vector<MintClaim>> Database::GetDueMintClaims(int64_t now, int64_t limit) {
  return SelectRows<MintClaim>(
      *this, Select("WHERE next_check_at IS NOT NULL AND next_check_at <= ? ORDER BY next_check_at, rowid LIMIT ?"),
      ReadClaim, now, limit);
}

Status Database::UpdateMintClaim(const MintClaim& c) {
  return WithConnection([&](sqlite3* db) -> Status {
    Statement s(db,
                "UPDATE mint_claims SET status = ?, bsv_block_height = ?, bsv_block_hash = ?, checked_at = ?, "
                "proved_at = ?, next_check_at = ?, attempts = ? WHERE txid = ?");
    s.Bind(1, c.Status)
        .Bind(2, c.BSVBlockHeight)
        .Bind(3, c.BSVBlockHash)
        .Bind(4, c.CheckedAt)
        .Bind(5, c.ProvedAt)
        .Bind(6, c.NextCheckAt)
        .Bind(7, c.Attempts)
        .Bind(8, c.Txid);
    TR_TRY(s.Exec());
    if (sqlite3_changes(db) == 0) return Error("claim not found", ErrorKind::kNotFound);
    return Ok();
  });
}

Result<int64_t> Database::MakeUnprovedMintClaimsDue(int64_t now, int64_t highest_height) {
  int64_t n = 0;
  TR_TRY(WithConnection([&](sqlite3* db) -> Status {
    Statement s(db,
                "UPDATE mint_claims SET next_check_at = ? WHERE status = 'unproved' AND next_check_at IS NOT NULL "
                "AND next_check_at > ? AND bsv_block_height <= ?");
    s.Bind(1, now).Bind(2, now).Bind(3, highest_height);
    TR_TRY(s.Exec());
    n = sqlite3_changes(db);
    return Ok();
  }));
  return n;
}

Result<std::optional<MintClaim>> Database::GetMintClaim(const std::string& txid) {
  return SelectRow<MintClaim>(*this, Select("WHERE txid = ?"), ReadClaim, txid);
}

Result<std::vector<MintClaim>> Database::GetMintClaims(const std::vector<std::string>& txids) {
  std::vector<MintClaim> out;
  if (txids.empty()) return out;
  if (txids.size() > kMaxClaimLookup) return Error("too many claims asked for", ErrorKind::kInvalid);
  // Only placeholders go into the text; the IDs are bound.
  std::string sql = Select("WHERE txid IN (?");
  for (size_t i = 1; i < txids.size(); ++i) sql += ",?";
  sql += ")";
  TR_TRY(WithConnection([&](sqlite3* db) -> Status {
    Statement s(db, sql);
    for (size_t i = 0; i < txids.size(); ++i) s.Bind(static_cast<int>(i + 1), txids[i]);
    return s.CollectRows(out, ReadClaim);
  }));
  return out;
}

Result<std::vector<MintClaim>> Database::GetMintClaimsPage(int64_t limit, int64_t offset) {
  return SelectOrdered<MintClaim>(*this, kClaims, ReadClaim, limit, offset);
}

std::unique_ptr<RowCursor<MintClaim>> Database::MintClaimCursor() {
  return MakeOrderedCursor<MintClaim>(*this, kClaims, ReadClaim);
}

Result<std::vector<std::pair<std::string, int64_t>>> Database::CountMintClaimsByStatus() {
  auto read = [](const Statement& s) -> Result<std::pair<std::string, int64_t>> {
    TR_ASSIGN(std::string status, s.RequireText(0));
    TR_ASSIGN(int64_t n, s.RequireInt(1));
    return std::make_pair(std::move(status), n);
  };
  return SelectRows<std::pair<std::string, int64_t>>(
      *this, "SELECT status, COUNT(*) FROM mint_claims GROUP BY status ORDER BY status", read);
}

Result<std::optional<int64_t>> Database::OldestPendingMintClaim() {
  auto read = [](const Statement& s) -> Result<std::optional<int64_t>> { return s.OptInt(0); };
  TR_ASSIGN(std::optional<std::optional<int64_t>> v,
            SelectRow<std::optional<int64_t>>(*this, "SELECT MIN(created_at) FROM mint_claims WHERE status = 'pending'",
                                              read));
  return v ? *v : std::nullopt;
}

}  // namespace tallyrig::db
