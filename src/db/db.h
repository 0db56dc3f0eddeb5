// The node's one SQLite connection and its record operations.
//
// Every statement, including the stepping through its rows, runs with the
// connection held exclusively; callers on any thread simply wait their turn.
// After Close() (or before Open()) every operation fails with an error of
// kind kClosed and touches nothing. SQL errors come back as SQLite's own
// message; nothing here logs except Open and Close.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/records.h"
#include "util/clock.h"
#include "util/error.h"

namespace tallyrig {

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating the file, owner-only) and applies the schema. A second
  // call while open succeeds and does nothing.
  Status Open(const std::string& path);
  // Logs "[db] Closed" when it closed something.
  void Close();
  bool IsOpen() const;

  // Runs fn with the connection held exclusively. Fails with kClosed and
  // message closed_text when not open.
  Status WithConnection(const std::function<Status(sqlite3*)>& fn,
                        const char* closed_text = "database not open");

  // The key-value settings table. A missing key or NULL value fails with
  // kNotFound.
  Result<std::string> GetConfig(const std::string& key);
  Status SetConfig(const std::string& key, const std::string& value);

  // Stores wif as "wallet_wif". A different key stored there before is
  // first kept in wallet_key_history with the address address_of gives for
  // it and the time; both writes happen together or not at all.
  Status StoreWalletKey(const std::string& wif, const std::function<std::string(const std::string&)>& address_of);
  struct RetiredKey {
    std::string wif;
    std::string address;
    int64_t retired_at = 0;  // Unix seconds
  };
  // Oldest first.
  Result<std::vector<RetiredKey>> GetWalletKeyHistory();

  // Tokens, transfers, peers, holdings.
  Status InsertToken(const Token& t);
  Result<std::vector<Token>> GetAllTokens();
  Status InsertTransfer(const Transfer& t);
  Result<std::vector<Peer>> GetActivePeers();
  Result<std::vector<Holding>> GetPortfolio();
  Result<PortfolioSummary> GetPortfolioSummary();

  // Proof-of-indexing blocks.
  Status InsertPoIBlock(const PoIBlock& b);
  // As InsertPoIBlock; true when the row was new, false when the hash was
  // already stored.
  Result<bool> InsertPoIBlockIfNew(const PoIBlock& b);
  Status UpdateBlockMintTxid(const std::string& hash, const std::string& txid);
  Result<PoIBlock> GetPoIBlockByHash(const std::string& hash);
  Result<PoIBlock> GetLatestPoIBlock();
  // The count is 0 when the result is an error.
  Result<int64_t> GetPoIBlockCount();
  Result<int64_t> GetOwnBlockCount();
  Result<std::vector<PoIBlock>> GetRecentPoIBlocks(int64_t limit, int64_t offset);
  Result<std::vector<SystemTime>> GetBlockTimestampsSince(SystemTime since);
  struct ChainTip {
    std::string hash;
    int64_t height = 0;
  };
  // The own block of greatest height: a peer's height is its own claim and
  // must not decide where this node's chain goes on. No own block:
  // kNotFound.
  Result<ChainTip> GetChainTip();

 private:
  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace tallyrig
