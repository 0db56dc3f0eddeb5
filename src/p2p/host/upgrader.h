// The connection upgrade: a raw TCP connection becomes a secured,
// multiplexed one in the order libp2p peers expect: multistream-select
// picks the security protocol (TLS 1.3 or Noise, offered in the configured
// order when dialling, the only ones accepted from a dialling peer), the
// handshake proves the peer's ID (the expected one when dialling),
// multistream-select picks yamux, and the yamux session is made (not yet
// started). One deadline covers the whole upgrade; on failure the TCP
// connection is closed and the error names the step ("noise handshake: ...",
// "handshake timed out", "dial to self attempted").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/conn.h"
#include "p2p/crypto.h"
#include "p2p/muxer/yamux.h"
#include "p2p/peer_id.h"
#include "p2p/resource_manager.h"

namespace tallyrig::p2p {

class TcpConn;
class TlsContext;

struct UpgraderSettings {
  // "/tls/1.0.0" and "/noise", in order of preference.
  std::vector<std::string> security;
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
  YamuxOptions yamux;
};

// A finished upgrade: the proven peer and its session.
struct UpgradedConn {
  PeerID remote;
  std::shared_ptr<YamuxSession> session;
};

class Upgrader {
 public:
  // Fails for a security protocol we do not speak, or when the TLS
  // certificate for identity cannot be made ("tls: ...").
  static Result<std::unique_ptr<Upgrader>> New(const PrivateKey& identity, UpgraderSettings settings);

  // Runs on strand (the connection's). outbound is true for our dials; then
  // expected, when set, is the peer the handshake must prove. The peer's ID
  // is set on scope before the muxer is negotiated, so its limits apply.
  Task<Result<UpgradedConn>> Upgrade(std::shared_ptr<TcpConn> tcp, Strand strand, bool outbound,
                                     std::optional<PeerID> expected, std::shared_ptr<ConnScope> scope) const;

 private:
  Upgrader(const PrivateKey& identity, UpgraderSettings settings, std::shared_ptr<TlsContext> tls);
  // multistream-select, as dialler (our order) or as listener (accept).
  Task<Result<std::string>> negotiate(BufferedConn& c, bool outbound, const std::vector<std::string>& protocols) const;
  Task<Result<std::pair<PeerID, std::shared_ptr<Conn>>>> secure(std::shared_ptr<BufferedConn> c,
                                                                const std::string& protocol, bool outbound,
                                                                std::optional<PeerID> expected) const;

  PrivateKey key_;
  PeerID id_;
  UpgraderSettings settings_;
  std::shared_ptr<TlsContext> tls_;
};

}  // namespace tallyrig::p2p
