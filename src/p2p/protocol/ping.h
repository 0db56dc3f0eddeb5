// The ping protocol (/ipfs/ping/1.0.0) as a service of the host: echoes
// every 32 bytes a peer sends on its stream until the peer ends it, and
// measures one round trip to a peer with 32 random bytes.
#pragma once

#include <chrono>
#include <memory>

#include "p2p/conn.h"
#include "p2p/peer_id.h"

namespace tallyrig::p2p {

class Host;
class Stream;

inline constexpr const char* kPingProtocol = "/ipfs/ping/1.0.0";

class PingService {
 public:
  // Registers the handler on host, which must outlive the host's loop.
  explicit PingService(Host& host);

  // One round trip (dialling the peer's known addresses when not
  // connected); fails when the answer differs from what was sent.
  Task<Result<std::chrono::nanoseconds>> Ping(PeerID peer);
  // The protocol's handler: echoes until the peer's side ends.
  Task<void> HandleStream(std::shared_ptr<Stream> s);

 private:
  Host& host_;
};

}  // namespace tallyrig::p2p
