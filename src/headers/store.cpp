#include "headers/store.h"

#include <mutex>

#include "db/statement.h"

namespace tallyrig::headers {
namespace {

// The primary key on height is what makes a second insert at a stored height a conflict, which
// InsertBatch then ignores.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS block_headers ("
    " height INTEGER PRIMARY KEY,"
    " hash TEXT NOT NULL,"
    " version INTEGER NOT NULL,"
    " merkle_root TEXT NOT NULL,"
    " timestamp INTEGER NOT NULL,"
    " bits INTEGER NOT NULL,"
    " nonce INTEGER NOT NULL,"
    " prev_hash TEXT NOT NULL"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_block_headers_hash ON block_headers(hash);"
    "CREATE INDEX IF NOT EXISTS idx_block_headers_merkle ON block_headers(merkle_root);";

// ReadHeader reads these columns by position, 0 to 7, so both must change together. The trailing
// space separates the WHERE clause that GetOne appends.
constexpr const char* kSelect =
    "SELECT height, hash, version, merkle_root, timestamp, bits, nonce, prev_hash FROM block_headers ";

Status ExecSQL(sqlite3* db, const char* sql) {
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return Ok();
  Error err(errmsg != nullptr ? errmsg : sqlite3_errstr(rc), db::SqliteErrorKind(rc));
  sqlite3_free(errmsg);
  return err;
}

Result<BlockHeader> ReadHeader(const db::Statement& s) {
  BlockHeader h;
  TR_ASSIGN(h.Height, s.RequireInt(0));
  TR_ASSIGN(h.Hash, s.RequireText(1));
  TR_ASSIGN(h.Version, s.RequireInt(2));
  TR_ASSIGN(h.MerkleRoot, s.RequireText(3));
  TR_ASSIGN(h.Timestamp, s.RequireInt(4));
  TR_ASSIGN(h.Bits, s.RequireInt(5));
  TR_ASSIGN(h.Nonce, s.RequireInt(6));
  TR_ASSIGN(h.PrevHash, s.RequireText(7));
  return h;
}

template <typename T>
Result<std::optional<BlockHeader>> GetOne(db::Database& db, const char* where, const T& key) {
  return db::SelectRow<BlockHeader>(db, std::string(kSelect) + where, ReadHeader, key);
}

}  // namespace

Status HeaderStore::EnsureSchema() {
  return db_.WithConnection([](sqlite3* conn) { return ExecSQL(conn, kSchema); });
}

std::pair<int64_t, Status> HeaderStore::InsertBatch(const std::vector<BlockHeader>& headers) {
  WriterLock lock(mu_);
  int64_t inserted = 0;
  Status st = db_.WithConnection([&](sqlite3* conn) -> Status {
    if (Status b = ExecSQL(conn, "BEGIN"); !b.ok()) return Error::Wrap("begin tx", std::move(b).error());
    // Every way out after BEGIN either commits or rolls back, so the shared
    // connection is never left inside an open transaction.
    auto rollback = [&](Error err) -> Status {
      (void)ExecSQL(conn, "ROLLBACK");
      return err;
    };
    {
      db::Statement s(conn,
                      "INSERT OR IGNORE INTO block_headers (height, hash, version, merkle_root, timestamp, bits, "
                      "nonce, prev_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      if (!s.status().ok()) return rollback(Error::Wrap("prepare", s.status().error()));
      for (const BlockHeader& h : headers) {
        s.Reset();
        s.Bind(1, h.Height)
            .Bind(2, h.Hash)
            .Bind(3, h.Version)
            .Bind(4, h.MerkleRoot)
            .Bind(5, h.Timestamp)
            .Bind(6, h.Bits)
            .Bind(7, h.Nonce)
            .Bind(8, h.PrevHash);
        Status ex = s.Exec();
        if (!ex.ok()) {
          Error err = Error::Wrap(fmt::format("insert height {}", h.Height), std::move(ex).error());
          // Release the statement's hold on the transaction before rolling back.
          s.Reset();
          return rollback(std::move(err));
        }
        if (sqlite3_changes(conn) > 0) inserted++;
      }
    }
    if (Status c = ExecSQL(conn, "COMMIT"); !c.ok()) {
      inserted = 0;
      // A failed COMMIT (a busy database, say) leaves the transaction open.
      return rollback(Error::Wrap("commit", std::move(c).error()));
    }
    return Ok();
  });
  return {inserted, std::move(st)};
}

Result<int64_t> HeaderStore::HighestHeight() {
  ReaderLock lock(mu_);
  return SelectInt(db_, "SELECT MAX(height) FROM block_headers", -1);
}

Result<int64_t> HeaderStore::Count() {
  ReaderLock lock(mu_);
  return SelectInt(db_, "SELECT COUNT(*) FROM block_headers", 0);
}

Result<std::optional<BlockHeader>> HeaderStore::GetByHeight(int64_t height) {
  ReaderLock lock(mu_);
  return GetOne(db_, "WHERE height = ?", height);
}

Result<std::optional<BlockHeader>> HeaderStore::GetByHash(const std::string& hash) {
  ReaderLock lock(mu_);
  return GetOne(db_, "WHERE hash = ?", hash);
}

Result<bool> HeaderStore::HasMerkleRoot(const std::string& root, int64_t height) {
  ReaderLock lock(mu_);
  TR_ASSIGN(std::optional<bool> found,
            db::SelectRow<bool>(
                db_, "SELECT COUNT(*) FROM block_headers WHERE merkle_root = ? AND height = ?",
                [](const db::Statement& s) -> Result<bool> { return s.Int(0) > 0; }, root, height));
  return found.value_or(false);
}

}  // namespace tallyrig::headers
