#include "db/db.h"
#include "db/statement.h"

namespace tallyrig::db {
namespace {

// ReadBlock reads these columns by position, 0 for hash to 15 for created_at, so a change of order
// here needs the same change there. The trailing space lets callers append their WHERE or ORDER BY
// directly.
constexpr const char* kBlockColumns =
    "SELECT hash, height, prev_hash, merkle_root, miner_address, timestamp, bits, nonce, version, "
    "item_count, items_json, is_own, mint_txid, target_hex, source_peer, created_at FROM poi_blocks ";

// The Require reads turn an unusable column into an error for the row; the Opt reads are for
// columns that may be NULL.
Result<PoIBlock> ReadBlock(const Statement& s) {
  PoIBlock b;
  TR_ASSIGN(b.Hash, s.RequireText(0));
  TR_ASSIGN(b.Height, s.RequireInt(1));
  TR_ASSIGN(b.PrevHash, s.RequireText(2));
  TR_ASSIGN(b.MerkleRoot, s.RequireText(3));
  TR_ASSIGN(b.MinerAddress, s.RequireText(4));
  TR_ASSIGN(b.Timestamp, s.RequireInt(5));
  TR_ASSIGN(b.Bits, s.RequireInt(6));
  TR_ASSIGN(b.Nonce, s.RequireInt(7));
  TR_ASSIGN(b.Version, s.RequireInt(8));
  TR_ASSIGN(b.ItemCount, s.RequireInt(9));
  b.ItemsJSON = s.OptText(10);
  TR_ASSIGN(int64_t own, s.RequireInt(11));
  b.IsOwn = own > 0;
  b.MintTxid = s.OptText(12);
  b.TargetHex = s.OptText(13);
  b.SourcePeer = s.OptText(14);
  TR_ASSIGN(b.CreatedAt, s.RequireInt(15));
  return b;
}

}  // namespace

// For callers that don't care whether the block was new: a duplicate counts as success.
Status Database::InsertPoIBlock(const PoIBlock& b) {
  auto r = InsertPoIBlockIfNew(b);
  if (!r.ok()) return std::move(r).error();
  return Ok();
}

Status Database::insertBlock(sqlite3* db, const PoIBlock& b, bool& inserted) {
  Statement s(db,
              "INSERT OR IGNORE INTO poi_blocks (hash, height, prev_hash, merkle_root, miner_address, "
              "timestamp, bits, nonce, version, item_count, items_json, is_own, mint_txid, target_hex, "
              "source_peer) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.Bind(1, b.Hash)
      .Bind(2, b.Height)
      .Bind(3, b.PrevHash)
      .Bind(4, b.MerkleRoot)
      .Bind(5, b.MinerAddress)
      .Bind(6, b.Timestamp)
      .Bind(7, b.Bits)
      .Bind(8, b.Nonce)
      .Bind(9, b.Version)
      .Bind(10, b.ItemCount)
      .Bind(11, b.ItemsJSON)
      .Bind(12, static_cast<int64_t>(b.IsOwn ? 1 : 0))
      .Bind(13, b.MintTxid)
      .Bind(14, b.TargetHex)
      .Bind(15, b.SourcePeer);
  TR_TRY(s.Exec());
  inserted = sqlite3_changes(db) > 0;
  return Ok();
}

Result<bool> Database::InsertPoIBlockIfNew(const PoIBlock& b) {
  bool inserted = false;
  Status st = WithConnection([&](sqlite3* db) { return insertBlock(db, b, inserted); });
  if (!st.ok()) return st.error();
  return inserted;
}

Status Database::InsertPoIBlockWithConfig(const PoIBlock& b, const std::string& key, const std::string& value) {
  return WithConnection([&](sqlite3* db) -> Status {
    TR_TRY(Statement(db, "BEGIN IMMEDIATE").Exec());
    auto body = [&]() -> Status {
      bool inserted = false;
      TR_TRY(insertBlock(db, b, inserted));
      return inserted ? upsertConfig(db, key, value) : Ok();
    };
    Status st = body();
    if (!st.ok()) {
      (void)Statement(db, "ROLLBACK").Exec();
      return st;
    }
    st = Statement(db, "COMMIT").Exec();
    // A COMMIT that failed (a full disk) leaves the transaction open.
    if (!st.ok()) (void)Statement(db, "ROLLBACK").Exec();
    return st;
  });
}

// Succeeds even when no block has this hash, since an UPDATE that matches no row is not an SQL
// error.
Status Database::UpdateBlockMintTxid(const std::string& hash, const std::string& txid) {
  return WithConnection([&](sqlite3* db) -> Status {
    Statement s(db, "UPDATE poi_blocks SET mint_txid = ? WHERE hash = ?");
    s.Bind(1, txid).Bind(2, hash);
    return s.Exec();
  });
}

Result<PoIBlock> Database::GetPoIBlockByHash(const std::string& hash) {
  TR_ASSIGN(std::optional<PoIBlock> b,
            SelectRow<PoIBlock>(*this, std::string(kBlockColumns) + "WHERE hash = ?", ReadBlock, hash));
  if (!b) return Error("block not found", ErrorKind::kNotFound);
  return std::move(*b);
}

Result<PoIBlock> Database::GetLatestPoIBlock() {
  TR_ASSIGN(std::optional<PoIBlock> b,
            SelectRow<PoIBlock>(*this, std::string(kBlockColumns) + "ORDER BY height DESC LIMIT 1", ReadBlock));
  if (!b) return Error("no blocks stored", ErrorKind::kNotFound);
  return std::move(*b);
}

Result<int64_t> Database::GetPoIBlockCount() { return SelectInt(*this, "SELECT COUNT(*) FROM poi_blocks", 0); }

// Matches the insert, which writes is_own as exactly 0 or 1.
Result<int64_t> Database::GetOwnBlockCount() {
  return SelectInt(*this, "SELECT COUNT(*) FROM poi_blocks WHERE is_own = 1", 0);
}

// Highest blocks first: limit 20 with offset 40 skips the top 40 and returns the next 20. Past the
// end the list is empty, not an error.
Result<std::vector<PoIBlock>> Database::GetRecentPoIBlocks(int64_t limit, int64_t offset) {
  return SelectRows<PoIBlock>(*this, std::string(kBlockColumns) + "ORDER BY height DESC LIMIT ? OFFSET ?", ReadBlock,
                              limit, offset);
}

// The bound is inclusive and is converted to Unix milliseconds, the unit of the timestamp column.
// Results run from oldest to newest.
Result<std::vector<SystemTime>> Database::GetBlockTimestampsSince(SystemTime since) {
  auto read = [](const Statement& row) -> Result<SystemTime> {
    TR_ASSIGN(int64_t ms, row.RequireInt(0));
    return FromUnixMillis(ms);
  };
  return SelectRows<SystemTime>(*this, "SELECT timestamp FROM poi_blocks WHERE timestamp >= ? ORDER BY timestamp ASC",
                                read, UnixMillis(since));
}

Result<Database::ChainTip> Database::GetChainTip() {
  auto read = [](const Statement& s) -> Result<ChainTip> {
    ChainTip tip;
    TR_ASSIGN(tip.hash, s.RequireText(0));
    TR_ASSIGN(tip.height, s.RequireInt(1));
    return tip;
  };
  TR_ASSIGN(std::optional<ChainTip> tip,
            SelectRow<ChainTip>(*this,
                                "SELECT hash, height FROM poi_blocks WHERE is_own = 1 ORDER BY height DESC LIMIT 1",
                                read));
  if (!tip) return Error("no blocks stored", ErrorKind::kNotFound);
  return std::move(*tip);
}

}  // namespace tallyrig::db
