#include "db/db.h"
#include "db/ordered_list.h"
#include "db/statement.h"

namespace tallyrig::db {
namespace {

// Positions follow the SELECT below. TokensAnnounced and DiscoveredVia are not selected, so they
// stay absent here and come out as null in JSON. last_seen_at may be NULL.
Result<Peer> ReadPeer(const Statement& s) {
  Peer p;
  TR_ASSIGN(p.PeerID, s.RequireText(0));
  TR_ASSIGN(p.Host, s.RequireText(1));
  TR_ASSIGN(p.Port, s.RequireInt(2));
  TR_ASSIGN(p.Status, s.RequireText(3));
  p.LastSeenAt = s.OptInt(4);
  TR_ASSIGN(p.ReputationScore, s.RequireInt(5));
  TR_ASSIGN(p.ValidMessages, s.RequireInt(6));
  TR_ASSIGN(p.InvalidMessages, s.RequireInt(7));
  TR_ASSIGN(p.ConnectionFailures, s.RequireInt(8));
  return p;
}

// Best reputation first, equal scores in insertion order; the index on
// (status, reputation_score descending) serves both.
const OrderedList kActivePeers{
    "peer_id, host, port, status, last_seen_at, reputation_score, valid_messages, "
    "invalid_messages, connection_failures",
    "peers", "status = 'active'", "reputation_score", "rowid"};

}  // namespace

Result<std::vector<Peer>> Database::GetActivePeers() { return SelectOrdered<Peer>(*this, kActivePeers, ReadPeer); }

Result<std::vector<Peer>> Database::GetActivePeersPage(int64_t limit, int64_t offset) {
  return SelectOrdered<Peer>(*this, kActivePeers, ReadPeer, limit, offset);
}

std::unique_ptr<RowCursor<Peer>> Database::ActivePeerCursor() {
  return MakeOrderedCursor<Peer>(*this, kActivePeers, ReadPeer);
}

Result<int64_t> Database::CountActivePeers() {
  return SelectInt(*this, "SELECT COUNT(*) FROM peers WHERE status = 'active'", 0);
}

}  // namespace tallyrig::db
