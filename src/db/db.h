// The node's one SQLite connection and its record operations.
//
// Every statement, including the stepping through its rows, runs with the
// connection held exclusively; callers on any thread simply wait their turn.
// After Close() (or before Open()) every operation fails with an error of
// kind kClosed and touches nothing. SQL errors come back as SQLite's own
// message; nothing here logs except Open and Close.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/records.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace tallyrig::db {

// Reads a list in order, a batch per call, taking the database connection
// only for the call: between calls nothing is held but the position, so rows
// written meanwhile may or may not appear, but no row appears twice.
template <typename T>
class RowCursor {
 public:
  virtual ~RowCursor() = default;
  // The next rows, at most n (n > 0); empty at the end.
  virtual Result<std::vector<T>> Next(int64_t n) = 0;
};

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
  // The main file's size in bytes (pages in use and free; the write-ahead
  // log not counted): what the file holds after a checkpoint.
  Result<int64_t> FileBytes();

  // Runs fn with the connection held exclusively. Fails with kClosed and
  // message closed_text when not open. The first write that fails for want
  // of room logs "[db] Disk full" once, and the first write that succeeds
  // after it logs "[db] Disk has room again"; a disk that keeps filling and
  // emptying (a big write fails, small ones pass) gets that pair at most
  // once a minute. Callers need not log kFull failures themselves.
  Status WithConnection(const std::function<Status(sqlite3*)>& fn, const char* closed_text = "database not open");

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
  //
  // Each list has one fixed order (tokens newest first, active peers and
  // holdings best first; ties in insertion order) shared by the whole list,
  // its pages and its cursor, so a page is a slice of the whole list. The
  // Get*Page forms read at most limit rows after skipping offset; the
  // cursors read the whole list a batch at a time, so a caller can stream a
  // list of any length without holding it, or the connection, in between.
  Status InsertToken(const Token& t);
  Result<std::vector<Token>> GetAllTokens();
  Result<std::vector<Token>> GetTokensPage(int64_t limit, int64_t offset);
  std::unique_ptr<RowCursor<Token>> TokenCursor();
  Result<int64_t> CountTokens();
  Status InsertTransfer(const Transfer& t);
  Result<std::vector<Peer>> GetActivePeers();
  Result<std::vector<Peer>> GetActivePeersPage(int64_t limit, int64_t offset);
  std::unique_ptr<RowCursor<Peer>> ActivePeerCursor();
  Result<int64_t> CountActivePeers();
  Result<std::vector<Holding>> GetPortfolio();
  Result<std::vector<Holding>> GetPortfolioPage(int64_t limit, int64_t offset);
  std::unique_ptr<RowCursor<Holding>> PortfolioCursor();
  Result<PortfolioSummary> GetPortfolioSummary();

  // Retention of tokens learnt from gossip: a token announced by a peer
  // (discovered via gossip), still unverified and not announced again for
  // stale_after is deleted, oldest discovery first, with its transfers and
  // holders, while the table holds more than keep_rows tokens. Tokens the
  // operator's records refer to are never deleted: holdings, cached content,
  // serves, decisions, the node's own identity tokens, a token issued by,
  // sent by or to, or held by one of own_addresses, and a token whose work
  // item is in one of the node's own blocks. Deletes in transactions of
  // batch_rows tokens, taking the connection anew for each, at most
  // max_batches per pass. Returns the tokens deleted.
  struct RetentionRule {
    int64_t keep_rows = 100000;
    std::chrono::seconds stale_after = std::chrono::hours(24 * 30);
    int64_t batch_rows = 500;
    // 2,000 tokens a pass at most: a pass a minute outruns what the gossip
    // quotas admit, and a node catching up on a large backlog spends a few
    // hundred milliseconds a minute on it, not seconds.
    int64_t max_batches = 4;
    std::vector<std::string> own_addresses;
  };
  Result<int64_t> PruneGossipTokens(const RetentionRule& rule, SystemTime now);

  // Three more tables peers can fill while keeping every protocol rule, each
  // with its own pass under a rule as above (stale_after by created_at,
  // batch_rows, max_batches). The caps: an honest network creates a few
  // such rows a minute, so 100,000 transfers or peer blocks are a month or
  // more of them and nothing the age rule would keep is touched; the gossip
  // quotas admit at most 1,800 transfers and 600 blocks a minute, which a
  // pass a minute of 2,000 rows outruns, so a year of flood ends as the cap
  // plus the last 30 days, not a year of rows. A node knows far fewer than
  // 10,000 peers, so that cap is only reached by peer IDs that came and went.
  //
  // Transfers heard from a peer (received_from_peer set), never verified and
  // created over stale_after ago are deleted, lowest ID first, while the
  // table holds more than keep_rows; a transfer from or to one of
  // own_addresses is never deleted.
  Result<int64_t> PruneGossipTransfers(const RetentionRule& rule, SystemTime now);
  // Peer blocks (is_own = 0) stored over stale_after ago, in insertion
  // order, while more than keep_rows peer blocks are stored. The node's own
  // blocks are never deleted, and the difficulty window is restored from
  // the most recent blocks only.
  Result<int64_t> PrunePeerBlocks(const RetentionRule& rule, SystemTime now);
  // Peers not seen (last_seen_at, else created_at) for stale_after and not
  // connected, longest unseen first, while more than keep_rows are stored.
  static constexpr int64_t kKeepPeers = 10000;
  Result<int64_t> PruneStalePeers(const RetentionRule& rule, SystemTime now);

  // Proof-of-indexing blocks.
  Status InsertPoIBlock(const PoIBlock& b);
  // As InsertPoIBlock; true when the row was new, false when the hash was
  // already stored.
  Result<bool> InsertPoIBlockIfNew(const PoIBlock& b);
  // As InsertPoIBlock, and when the row is new, SetConfig(key, value) in the
  // same transaction: a crash leaves both or neither.
  Status InsertPoIBlockWithConfig(const PoIBlock& b, const std::string& key, const std::string& value);
  Status UpdateBlockMintTxid(const std::string& hash, const std::string& txid);
  Result<PoIBlock> GetPoIBlockByHash(const std::string& hash);
  Result<PoIBlock> GetLatestPoIBlock();
  // The count is 0 when the result is an error.
  Result<int64_t> GetPoIBlockCount();
  Result<int64_t> GetOwnBlockCount();
  Result<std::vector<PoIBlock>> GetRecentPoIBlocks(int64_t limit, int64_t offset);
  Result<std::vector<SystemTime>> GetBlockTimestampsSince(SystemTime since);
  // Mint claims on the BSV chain (claims.cpp). The list is newest first
  // (created_at, ties in insertion order), its pages and cursor slices of
  // it. Times are Unix seconds.
  //
  // Starts tracking the mint transactions of own blocks not tracked yet, at
  // most limit of them, each as "pending", dated from when its block was
  // stored and due first_check seconds after that, or now when that has
  // passed (a block from before the tracker ran has waited long enough).
  // Returns the rows added.
  Result<int64_t> TrackNewMintClaims(int64_t now, int64_t first_check, int64_t limit);
  // At most limit claims due by now, the longest due first.
  Result<std::vector<MintClaim>> GetDueMintClaims(int64_t now, int64_t limit);
  // Writes the outcome of a check: every field but txid, block_hash and
  // created_at. kNotFound when no claim has that txid.
  Status UpdateMintClaim(const MintClaim& c);
  // Unproved claims still checked whose BSV block is at or below
  // highest_height become due at now: the header they lacked has arrived.
  Result<int64_t> MakeUnprovedMintClaimsDue(int64_t now, int64_t highest_height);
  Result<std::optional<MintClaim>> GetMintClaim(const std::string& txid);
  // The claims of these transactions, in no order; unknown ones are left
  // out. At most kMaxClaimLookup transaction IDs.
  static constexpr size_t kMaxClaimLookup = 500;
  Result<std::vector<MintClaim>> GetMintClaims(const std::vector<std::string>& txids);
  Result<std::vector<MintClaim>> GetMintClaimsPage(int64_t limit, int64_t offset);
  std::unique_ptr<RowCursor<MintClaim>> MintClaimCursor();
  // (status, count) for every status present, in ascending status order.
  Result<std::vector<std::pair<std::string, int64_t>>> CountMintClaimsByStatus();
  // created_at of the oldest pending claim; empty when none is pending.
  Result<std::optional<int64_t>> OldestPendingMintClaim();

  struct ChainTip {
    std::string hash;
    int64_t height = 0;
  };
  // The own block of greatest height: a peer's height is its own claim and
  // must not decide where this node's chain goes on. No own block:
  // kNotFound.
  Result<ChainTip> GetChainTip();

 private:
  mutable Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  // The last write failed for want of room; that spell's line was logged;
  // when the last "Disk full" line was.
  bool diskFull_ GUARDED_BY(mu_) = false;
  bool diskFullLogged_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point diskFullLoggedAt_ GUARDED_BY(mu_){};
  static constexpr std::chrono::minutes kDiskFullLogEvery{1};

  static Status insertBlock(sqlite3* db, const PoIBlock& b, bool& inserted);
  static Status upsertConfig(sqlite3* db, const std::string& key, const std::string& value);
};

}  // namespace tallyrig::db
