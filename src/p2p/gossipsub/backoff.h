// Per topic, the peers we must not graft (and who must not graft us) until
// a given time: set when a peer is pruned, by us or by itself, and when we
// leave a topic. A later, longer backoff extends an earlier one; a shorter
// one never cuts it. Not thread-safe: the router's lock guards it.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "p2p/peer_id.h"

namespace tallyrig::p2p {

class BackoffTable {
 public:
  using Clock = std::chrono::steady_clock;

  void Add(const PeerID& p, const std::string& topic, Clock::time_point until);
  bool Active(const PeerID& p, const std::string& topic, Clock::time_point now) const;
  // Drops the entries that have run out.
  void Expire(Clock::time_point now);
  size_t Size() const;

 private:
  std::map<std::string, std::map<PeerID, Clock::time_point>> until_;
};

}  // namespace tallyrig::p2p
