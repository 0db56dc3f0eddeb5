// Fills a node database with a long life's worth of rows for
// bench/year-of-data: the node's own code creates every table (the database
// schema and the header store's), then one transaction of INSERT ... SELECT
// over counters fills them, which takes seconds where row-by-row inserts
// would take minutes.
//
// Usage: year_of_data_gen <db file> <tokens> <blocks> <headers> <peers>
// The file must not exist yet.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "db/db.h"
#include "headers/store.h"

namespace {

using tallyrig::Ok;
using tallyrig::Status;
using tallyrig::db::Database;

// Rows spread over the year before `now`: discovery times, block times and
// header times all fall inside it, with some rows sharing a second.
std::string FillSQL(long tokens, long blocks, long headers, long peers, long now) {
  return fmt::format(R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {tokens})
INSERT INTO tokens (token_id, name, description, issuer_address, issuer_handle, base_price_sats, pricing_model,
                    current_supply, discovered_at, verification_status, discovered_via, gossip_peer_id)
SELECT lower(hex(randomblob(32))) || '_' || (i % 4), 'Token number ' || i,
       'A token found on the network, kept as the node heard of it. ' || hex(randomblob(40)),
       '1' || substr(hex(randomblob(17)), 1, 33), '@issuer' || (i % 977), 500 + i % 1000, 'alice_bond',
       i % 5000, {now} - 31536000 + (i * 31536000 / {tokens}), CASE WHEN i % 10 = 0 THEN 'verified' ELSE 'unverified' END,
       'gossip', '12D3KooW' || substr(hex(randomblob(22)), 1, 44)
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {blocks})
INSERT INTO poi_blocks (hash, height, prev_hash, merkle_root, miner_address, timestamp, bits, nonce, version,
                        item_count, items_json, is_own, target_hex, source_peer)
SELECT lower(hex(randomblob(32))), i, lower(hex(randomblob(32))), lower(hex(randomblob(32))),
       '1' || substr(hex(randomblob(17)), 1, 33), ({now} - 31536000 + i * 315) * 1000, 486604799, i * 7919, 1,
       3, '[{{"type":"heartbeat","id":"' || hex(randomblob(16)) || '"}}]', i % 10 = 0,
       '00000000ffff0000000000000000000000000000000000000000000000000000',
       CASE WHEN i % 10 = 0 THEN NULL ELSE '12D3KooW' || substr(hex(randomblob(22)), 1, 44) END
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {headers} - 1)
INSERT INTO block_headers (height, hash, version, merkle_root, timestamp, bits, nonce, prev_hash)
SELECT i, lower(hex(randomblob(32))), 536870912, lower(hex(randomblob(32))), 1231006505 + i * 600, 403014710,
       i * 104729 % 4294967296, lower(hex(randomblob(32)))
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {peers})
INSERT INTO peers (peer_id, host, port, status, last_seen_at, reputation_score, valid_messages, invalid_messages,
                   discovered_via, connection_failures)
SELECT '12D3KooW' || substr(hex(randomblob(22)), 1, 44), '10.' || (i / 65536 % 256) || '.' || (i / 256 % 256) || '.' || (i % 256),
       4020, CASE WHEN i % 2 = 0 THEN 'active' ELSE 'unknown' END, {now} - i * 3000, i % 101, i % 1000, i % 7,
       'dht', i % 3
FROM n;
COMMIT;
)SQL",
                     fmt::arg("tokens", tokens), fmt::arg("blocks", blocks), fmt::arg("headers", headers),
                     fmt::arg("peers", peers), fmt::arg("now", now));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <db file> <tokens> <blocks> <headers> <peers>\n", argv[0]);
    return 2;
  }
  struct stat st;
  if (::stat(argv[1], &st) == 0) {
    std::fprintf(stderr, "%s exists already\n", argv[1]);
    return 2;
  }
  Database db;
  Status s = db.Open(argv[1]);
  tallyrig::headers::HeaderStore store(db);
  if (s.ok()) s = store.EnsureSchema();
  std::string sql = FillSQL(std::atol(argv[2]), std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]),
                            static_cast<long>(std::time(nullptr)));
  if (s.ok()) {
    s = db.WithConnection([&](sqlite3* conn) -> Status {
      char* err = nullptr;
      if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err != nullptr ? err : "fill failed";
        sqlite3_free(err);
        sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
        return tallyrig::Error(msg);
      }
      // The node starts on a checkpointed file, as after a clean stop.
      sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
      return Ok();
    });
  }
  db.Close();
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
