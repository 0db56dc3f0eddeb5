#include "db/db.h"
#include "db/statement.h"

namespace tallyrig::db {

Status Database::InsertTransfer(const Transfer& t) {
  return WithConnection([&](sqlite3* db) -> Status {
    // OR IGNORE does not cover foreign keys, so a token_id absent from tokens fails in Exec.
    Statement s(db,
                "INSERT OR IGNORE INTO transfers (token_id, from_address, to_address, amount, txid, "
                "block_height, block_time, received_from_peer) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    s.Bind(1, t.TokenID)
        .Bind(2, t.FromAddress)
        .Bind(3, t.ToAddress)
        .Bind(4, t.Amount)
        .Bind(5, t.Txid)
        .Bind(6, t.BlockHeight)
        .Bind(7, t.BlockTime)
        .Bind(8, t.ReceivedFromPeer);
    return s.Exec();
  });
}

}  // namespace tallyrig::db
