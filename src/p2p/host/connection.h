// One upgraded connection of the host, and the interface through which
// services that act on every connection (identify asks each new one who
// the peer is) watch connections open and close.
#pragma once

#include <chrono>
#include <memory>

#include "p2p/conn.h"
#include "p2p/multiaddr.h"
#include "p2p/muxer/yamux.h"
#include "p2p/peer_id.h"

namespace tallyrig::p2p {

class TcpConn;

// Everything on a connection runs on its strand; streams opened on its
// session reach this connection's peer.
struct Connection {
  Strand strand;
  std::shared_ptr<TcpConn> tcp;
  std::shared_ptr<YamuxSession> session;
  PeerID remote;
  Multiaddr remote_addr;
  bool outbound = false;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
};

// Called on the connection's strand for every connection, not only a
// peer's first (Host::AddConnectednessListener tells those): Connected once
// its session runs, after the connectedness callbacks; Disconnected once the
// session has ended, after them too. Neither may block.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void Connected(const std::shared_ptr<Connection>& c) = 0;
  virtual void Disconnected(const std::shared_ptr<Connection>& c) { (void)c; }
};

}  // namespace tallyrig::p2p
