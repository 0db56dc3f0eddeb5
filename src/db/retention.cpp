// The retention pass over tokens learnt from gossip.
#include "db/db.h"
#include "db/statement.h"

namespace tallyrig {
namespace {

// The pass's working sets live in the connection's temporary schema: the
// operator's addresses and the work item IDs of the node's own blocks,
// filled once per pass, and the token IDs of the batch in hand.
constexpr const char* kPrepare = R"SQL(
CREATE TEMP TABLE IF NOT EXISTS retention_own_addresses (addr TEXT PRIMARY KEY);
CREATE TEMP TABLE IF NOT EXISTS retention_own_items (id TEXT PRIMARY KEY);
CREATE TEMP TABLE IF NOT EXISTS retention_batch (token_id TEXT PRIMARY KEY);
DELETE FROM retention_own_addresses;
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

// One batch in one transaction: the rows deleted.
Result<int64_t> PruneBatch(sqlite3* db, int64_t cutoff, int64_t n) {
  TR_TRY(ExecScript(db, "BEGIN IMMEDIATE; DELETE FROM retention_batch;"));
  auto run = [&]() -> Result<int64_t> {
    Statement pick(db, kPickBatch);
    pick.Bind(1, cutoff).Bind(2, n);
    TR_TRY(pick.Exec());
    int64_t picked = sqlite3_changes(db);
    TR_TRY(ExecScript(db, kDeleteBatch));
    return picked;
  };
  auto deleted = run();
  if (!deleted.ok()) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return deleted;
  }
  TR_TRY(ExecScript(db, "COMMIT"));
  return deleted;
}

}  // namespace

Result<int64_t> Database::PruneGossipTokens(const RetentionRule& rule, SystemTime now) {
  TR_ASSIGN(int64_t rows, CountTokens());
  int64_t excess = rows - rule.keep_rows;
  if (excess <= 0 || rule.batch_rows <= 0) return int64_t{0};
  TR_TRY(WithConnection([&](sqlite3* db) -> Status {
    TR_TRY(ExecScript(db, kPrepare));
    for (const auto& a : rule.own_addresses) {
      Statement s(db, "INSERT OR IGNORE INTO retention_own_addresses (addr) VALUES (?)");
      s.Bind(1, a);
      TR_TRY(s.Exec());
    }
    return Ok();
  }));
  const int64_t cutoff = UnixSeconds(now) - rule.stale_after.count();
  int64_t deleted = 0;
  for (int64_t b = 0; b < rule.max_batches && deleted < excess; b++) {
    int64_t n = std::min(rule.batch_rows, excess - deleted);
    // Each batch takes the connection anew: other work runs in between.
    Result<int64_t> got = int64_t{0};
    TR_TRY(WithConnection([&](sqlite3* db) -> Status {
      got = PruneBatch(db, cutoff, n);
      return got.ok() ? Ok() : Status(got.error());
    }));
    deleted += *got;
    if (*got < n) break;  // nothing more is stale
  }
  return deleted;
}

}  // namespace tallyrig
