/*
 * Lists the peers marked active, best reputation first, by mapping each row of the query to a
 * Peer.
 */
#include "db/db.h"
#include "db/statement.h"

namespace tallyrig {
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

}  // namespace

Result<std::vector<Peer>> Database::GetActivePeers() {
  return SelectRows<Peer>(*this,
                          "SELECT peer_id, host, port, status, last_seen_at, reputation_score, valid_messages, "
                          "invalid_messages, connection_failures FROM peers WHERE status = 'active' "
                          "ORDER BY reputation_score DESC",
                          ReadPeer);
}

}  // namespace tallyrig
