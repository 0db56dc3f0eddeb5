// The retention passes over rows peers can make the node store: tokens and
// transfers learnt from gossip, peer blocks and peers.
#include "db/db.h"
#include "db/statement.h"

namespace tallyrig::db {
namespace {

// The pass's working sets live in the connection's temporary schema: the
// operator's addresses and the work item IDs of the node's own blocks,
// filled once per pass, and the token IDs of the batch in hand.
constexpr const char* kPrepare = R"SQL(
CREATE TEMP TABLE IF NOT EXISTS retention_own_items (id TEXT PRIMARY KEY);
CREATE TEMP TABLE IF NOT EXISTS retention_batch (token_id TEXT PRIMARY KEY);
DELETE FROM retention_own_items;
INSERT OR IGNORE INTO retention_own_items
  SELECT json_extract(j.value, '$.id')
  FROM (SELECT items_json FROM poi_blocks
        WHERE is_own = 1 AND items_json LIKE '%"token:%' AND json_valid(items_json)) b,
       json_each(b.items_json) j;
)SQL";

// A batch: the oldest stale gossip tokens nothing of the operator's refers
// to, then their gossip-learnt transfers and holders, then the tokens. The
// scan follows the discovery-time index from the oldest row and stops at
// the batch's size.
constexpr const char* kPickBatch = R"SQL(
INSERT INTO retention_batch
SELECT t.token_id FROM tokens t
WHERE t.discovered_via = 'gossip' AND COALESCE(t.verification_status, 'unverified') = 'unverified'
  AND COALESCE(t.last_gossip_at, t.discovered_at) < ?1
  AND NOT EXISTS (SELECT 1 FROM holdings x WHERE x.token_id = t.token_id)
  AND NOT EXISTS (SELECT 1 FROM content_cache x WHERE x.token_id = t.token_id)
  AND NOT EXISTS (SELECT 1 FROM serve_log x WHERE x.token_id = t.token_id)
  AND NOT EXISTS (SELECT 1 FROM ai_decisions x WHERE x.token_id = t.token_id)
  AND NOT EXISTS (SELECT 1 FROM identity_tokens x WHERE x.token_id = t.token_id)
  AND (t.issuer_address IS NULL OR t.issuer_address NOT IN (SELECT addr FROM retention_own_addresses))
  AND NOT EXISTS (SELECT 1 FROM transfers x WHERE x.token_id = t.token_id
                  AND (x.from_address IN (SELECT addr FROM retention_own_addresses)
                       OR x.to_address IN (SELECT addr FROM retention_own_addresses)))
  AND NOT EXISTS (SELECT 1 FROM holders x WHERE x.token_id = t.token_id
                  AND x.address IN (SELECT addr FROM retention_own_addresses))
  AND NOT EXISTS (SELECT 1 FROM retention_own_items o WHERE o.id = 'token:' || t.token_id)
ORDER BY t.discovered_at
LIMIT ?2
)SQL";

constexpr const char* kDeleteBatch = R"SQL(
DELETE FROM transfers WHERE token_id IN (SELECT token_id FROM retention_batch);
DELETE FROM holders WHERE token_id IN (SELECT token_id FROM retention_batch);
DELETE FROM tokens WHERE token_id IN (SELECT token_id FROM retention_batch);
DELETE FROM retention_batch;
)SQL";

Status ExecScript(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return Ok();
  Error e(err != nullptr ? err : "sqlite error");
  sqlite3_free(err);
  return e;
}

constexpr const char* kPrepareOwnAddresses = R"SQL(
CREATE TEMP TABLE IF NOT EXISTS retention_own_addresses (addr TEXT PRIMARY KEY);
DELETE FROM retention_own_addresses;
)SQL";

// The lowest IDs are the oldest rows, so the scan in ID order meets the
// stale ones first and stops at the batch's size.
constexpr const char* kDeleteTransfers = R"SQL(
DELETE FROM transfers WHERE id IN (
  SELECT t.id FROM transfers t
  WHERE t.received_from_peer IS NOT NULL AND t.verified_at IS NULL AND t.created_at < ?1
    AND NOT EXISTS (SELECT 1 FROM retention_own_addresses o
                    WHERE o.addr = t.from_address OR o.addr = t.to_address)
  ORDER BY t.id
  LIMIT ?2)
)SQL";

constexpr const char* kDeletePeerBlocks = R"SQL(
DELETE FROM poi_blocks WHERE rowid IN (
  SELECT rowid FROM poi_blocks
  WHERE is_own = 0 AND created_at < ?1
  ORDER BY rowid
  LIMIT ?2)
)SQL";

constexpr const char* kDeletePeers = R"SQL(
DELETE FROM peers WHERE rowid IN (
  SELECT rowid FROM peers
  WHERE COALESCE(last_seen_at, created_at) < ?1 AND status IS NOT 'connected'
  ORDER BY COALESCE(last_seen_at, created_at), rowid
  LIMIT ?2)
)SQL";

// Both counts are read from indexes (the partial one holds the own blocks
// only), where counting peer blocks directly would read the whole table.
constexpr const char* kCountPeerBlocks =
    "SELECT (SELECT COUNT(*) FROM poi_blocks) - (SELECT COUNT(*) FROM poi_blocks WHERE is_own = 1)";

Status LoadOwnAddresses(Database& d, const Database::RetentionRule& rule) {
  return d.WithConnection([&](sqlite3* db) -> Status {
    TR_TRY(ExecScript(db, kPrepareOwnAddresses));
    for (const auto& a : rule.own_addresses) {
      Statement s(db, "INSERT OR IGNORE INTO retention_own_addresses (addr) VALUES (?)");
      s.Bind(1, a);
      TR_TRY(s.Exec());
    }
    return Ok();
  });
}

Result<int64_t> CountRows(Database& d, const char* sql) {
  int64_t n = 0;
  TR_TRY(d.WithConnection([&](sqlite3* db) -> Status {
    Statement s(db, sql);
    TR_ASSIGN(bool row, s.Step());
    if (row) n = s.Int(0);
    return Ok();
  }));
  return n;
}

// fn() in one transaction, rolled back when it fails: the rows it deleted.
template <typename Fn>
Result<int64_t> InTransaction(sqlite3* db, Fn&& fn) {
  TR_TRY(ExecScript(db, "BEGIN IMMEDIATE"));
  auto deleted = fn();
  if (!deleted.ok()) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return deleted;
  }
  TR_TRY(ExecScript(db, "COMMIT"));
  return deleted;
}

// Deletes up to rows - keep_rows rows in batches, each its own transaction
// on the connection taken anew, so other work runs in between; stops early
// when a batch finds fewer than it asked for (nothing more is stale).
template <typename Batch>
Result<int64_t> PruneInBatches(Database& d, const Database::RetentionRule& rule, int64_t rows, Batch&& batch) {
  const int64_t excess = rows - rule.keep_rows;
  int64_t deleted = 0;
  for (int64_t b = 0; b < rule.max_batches && deleted < excess; b++) {
    const int64_t n = std::min(rule.batch_rows, excess - deleted);
    Result<int64_t> got = int64_t{0};
    TR_TRY(d.WithConnection([&](sqlite3* db) -> Status {
      got = InTransaction(db, [&] { return batch(db, n); });
      return got.ok() ? Ok() : Status(got.error());
    }));
    deleted += *got;
    if (*got < n) break;
  }
  return deleted;
}

// The table passes: a batch is one DELETE of at most n rows older than the
// cutoff.
Result<int64_t> PruneTable(Database& d, const Database::RetentionRule& rule, SystemTime now, const char* count_sql,
                           const char* delete_sql, bool needs_own_addresses = false) {
  if (rule.batch_rows <= 0) return int64_t{0};
  TR_ASSIGN(int64_t rows, CountRows(d, count_sql));
  if (rows <= rule.keep_rows) return int64_t{0};
  if (needs_own_addresses) TR_TRY(LoadOwnAddresses(d, rule));
  const int64_t cutoff = UnixSeconds(now) - rule.stale_after.count();
  return PruneInBatches(d, rule, rows, [&](sqlite3* db, int64_t n) -> Result<int64_t> {
    Statement s(db, delete_sql);
    s.Bind(1, cutoff).Bind(2, n);
    TR_TRY(s.Exec());
    return int64_t{sqlite3_changes(db)};
  });
}

// One token batch: the rows deleted.
Result<int64_t> PruneTokenBatch(sqlite3* db, int64_t cutoff, int64_t n) {
  TR_TRY(ExecScript(db, "DELETE FROM retention_batch"));
  Statement pick(db, kPickBatch);
  pick.Bind(1, cutoff).Bind(2, n);
  TR_TRY(pick.Exec());
  int64_t picked = sqlite3_changes(db);
  TR_TRY(ExecScript(db, kDeleteBatch));
  return picked;
}

}  // namespace

Result<int64_t> Database::PruneGossipTokens(const RetentionRule& rule, SystemTime now) {
  TR_ASSIGN(int64_t rows, CountTokens());
  if (rows <= rule.keep_rows || rule.batch_rows <= 0) return int64_t{0};
  TR_TRY(LoadOwnAddresses(*this, rule));
  TR_TRY(WithConnection([&](sqlite3* db) { return ExecScript(db, kPrepare); }));
  const int64_t cutoff = UnixSeconds(now) - rule.stale_after.count();
  return PruneInBatches(*this, rule, rows, [&](sqlite3* db, int64_t n) { return PruneTokenBatch(db, cutoff, n); });
}

Result<int64_t> Database::PruneGossipTransfers(const RetentionRule& rule, SystemTime now) {
  return PruneTable(*this, rule, now, "SELECT COUNT(*) FROM transfers", kDeleteTransfers, true);
}

Result<int64_t> Database::PrunePeerBlocks(const RetentionRule& rule, SystemTime now) {
  return PruneTable(*this, rule, now, kCountPeerBlocks, kDeletePeerBlocks);
}

Result<int64_t> Database::PruneStalePeers(const RetentionRule& rule, SystemTime now) {
  return PruneTable(*this, rule, now, "SELECT COUNT(*) FROM peers", kDeletePeers);
}

}  // namespace tallyrig::db
