// The connection manager: keeps the number of connections between a low and
// a high watermark, and the number of inbound ones under a hard ceiling,
// closing the least valuable connections first.
//
// Value, highest first:
//  - protected peers: tagged with Protect (bootstrap peers) or named by a
//    protected source at the moment of the decision (GossipSub mesh peers,
//    the peers of the closest Kademlia buckets). A protected peer is never
//    closed; only its oldest connection carries the protection, so that a
//    peer cannot shelter a crowd of connections under one identity;
//  - connections we dialled ourselves;
//  - inbound connections. Among these, those from the source address that
//    holds the most inbound connections go first, so that one flooding
//    address cannot push out the peers of others.
//
// Trim (on a timer and on every new connection): above high_water, close
// unprotected connections past their grace period down to low_water, at
// most once per silence period. Among inbound connections of equal rank the
// newest goes first: a peer that has stayed long has shown it is worth
// keeping, which is what the oldest-first order of a plain trim gets wrong.
//
// Inbound ceiling (on every new inbound connection, grace period or not):
// above max_inbound, close unprotected inbound connections at once. Fresh
// ones (still in their grace period) go before established ones, and among
// fresh ones the oldest goes first: an attacker who keeps opening
// connections then pushes out its own, and a newcomer always gets in.
//
// The manager never closes anything itself: Add and Trim return the keys to
// close, and the caller closes them outside its own locks. Those keys count
// as gone from then on, until Remove. Thread-safe; protected sources are
// called without the manager's lock held and must not call back into it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/peer_id.h"
#include "util/thread_annotations.h"

namespace tallyrig::p2p {

struct ConnManagerSettings {
  size_t low_water = 160;
  size_t high_water = 192;
  std::chrono::steady_clock::duration grace = std::chrono::minutes(1);
  std::chrono::steady_clock::duration silence = std::chrono::seconds(10);
  // Inbound connections held at most, grace period or not. As many as the
  // high watermark: inbound peers alone never push the count past the point
  // where trimming starts by more than our own dials.
  size_t max_inbound = 192;
};

class ConnManager {
 public:
  using Clock = std::chrono::steady_clock;
  // Identifies one connection; the caller's pointer to it.
  using Key = const void*;
  using Source = std::function<std::vector<PeerID>()>;

  struct ConnInfo {
    PeerID peer;
    std::string ip;  // the remote address, without the port
    bool outbound = false;
    Clock::time_point opened;
  };

  explicit ConnManager(ConnManagerSettings s = {});

  const ConnManagerSettings& Settings() const { return settings_; }

  // Records a new connection. Returns what to close now: inbound
  // connections over the ceiling, and a trim's victims when one is due.
  std::vector<Key> Add(Key k, ConnInfo info);
  // The connection has closed (whether or not we asked for it).
  void Remove(Key k);
  // The timer's trim; nothing while at or under the high watermark or
  // within the silence period.
  std::vector<Key> Trim(Clock::time_point now);

  // Explicit protection under a tag (a peer may carry several).
  void Protect(const PeerID& p, const std::string& tag);
  // True while the peer still carries another tag.
  bool Unprotect(const PeerID& p, const std::string& tag);
  // A set of peers to protect, asked for at every decision; an empty
  // function removes the source and returns once no call of it is running
  // (so not while holding a lock that a source takes).
  void SetProtectedSource(const std::string& tag, Source fn);
  // Tagged or named by a source now.
  bool IsProtected(const PeerID& p) const;

  // Connections not yet asked to close.
  size_t Count() const;
  size_t InboundCount() const;

 private:
  struct Entry {
    ConnInfo info;
    bool closing = false;
  };
  std::set<PeerID> protectedNow() const;
  // Under mu_: the keys to close, chosen from the live connections.
  std::vector<Key> trimLocked(Clock::time_point now, const std::set<PeerID>& prot) REQUIRES(mu_);
  std::vector<Key> ceilingLocked(Clock::time_point now, const std::set<PeerID>& prot) REQUIRES(mu_);
  // Keys of the connections that carry a peer's protection.
  std::set<Key> shelteredLocked(const std::set<PeerID>& prot) const REQUIRES(mu_);
  void closeLocked(const std::vector<Key>& keys) REQUIRES(mu_);

  const ConnManagerSettings settings_;
  mutable Mutex mu_;
  std::unordered_map<Key, Entry> conns_ GUARDED_BY(mu_);
  size_t live_ GUARDED_BY(mu_) = 0;
  size_t liveInbound_ GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t> inboundPerIP_ GUARDED_BY(mu_);  // live inbound connections
  Clock::time_point lastTrim_ GUARDED_BY(mu_){};
  bool trimmed_ GUARDED_BY(mu_) = false;
  std::map<PeerID, std::set<std::string>> tags_ GUARDED_BY(mu_);
  std::map<std::string, Source> sources_ GUARDED_BY(mu_);
  mutable int calling_ GUARDED_BY(mu_) = 0;  // decisions asking the sources now
  mutable std::condition_variable_any idle_;
};

}  // namespace tallyrig::p2p
