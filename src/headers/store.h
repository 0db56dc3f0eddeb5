// The local copy of BSV chain headers, one row per height, kept in the
// node's database (table block_headers, created here rather than by the
// database's own schema). The header sync service is its only writer.
//
// Hash texts (hash, merkle root, previous hash) are 64 lowercase hex digits
// of the 32 bytes in internal order, i.e. byte-reversed against the usual
// display form; lookups compare text exactly.
//
// Every operation fails with "database not open" (kind kClosed) when the
// database is not open, and touches nothing. Errors are returned, never
// logged. A reader/writer lock makes InsertBatch exclusive against the
// lookups, so no lookup ever sees half a batch through the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace tallyrig::headers {

// A synced chain header (not the mining block header).
struct BlockHeader {
  int64_t Height = 0;
  std::string Hash;
  int64_t Version = 0;
  std::string MerkleRoot;
  int64_t Timestamp = 0;  // Unix seconds
  int64_t Bits = 0;
  int64_t Nonce = 0;
  std::string PrevHash;

  bool operator==(const BlockHeader&) const = default;
};

class HeaderStore {
 public:
  // db must outlive the store; the store neither opens nor closes it.
  explicit HeaderStore(db::Database& db) : db_(db) {}
  HeaderStore(const HeaderStore&) = delete;
  HeaderStore& operator=(const HeaderStore&) = delete;

  // Creates the table and its two indexes if missing. Run once before any
  // other operation.
  Status EnsureSchema();

  // Stores the headers in one transaction with one prepared statement. A
  // height already stored is skipped and not counted (the first header
  // stored for a height stays, even across a reorganisation). On a failing
  // row the whole batch is rolled back; the count is then the number of rows
  // inserted before the failing one, none of which remain.
  std::pair<int64_t, Status> InsertBatch(const std::vector<BlockHeader>& headers);

  // -1 for an empty table. Callers that ignore errors use value_or(-1).
  Result<int64_t> HighestHeight();
  Result<int64_t> Count();
  // No such row: an empty optional and no error.
  Result<std::optional<BlockHeader>> GetByHeight(int64_t height);
  Result<std::optional<BlockHeader>> GetByHash(const std::string& hash);
  Result<bool> HasMerkleRoot(const std::string& root, int64_t height);

 private:
  db::Database& db_;
  // Guards no member: it keeps readers out of a batch insert's transaction
  // on the shared connection.
  SharedMutex mu_;
};

}  // namespace tallyrig::headers
