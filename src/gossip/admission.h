// Quotas on received messages that create state here: announced tokens,
// transfers and peer blocks each become rows, work items and log lines. A
// peer that keeps every rule can still announce without end, so each kind
// passes two token buckets before it is handled:
//
// - per forwarding peer (the connection it came through, which costs the
//   peer a handshake and a slot): the kind's budget per minute, shared
//   evenly among the peers that sent that kind in the last minute, but not
//   less than a floor (a token a second, a transfer every two seconds, a
//   block every ten seconds) that an honest peer relaying a busy network
//   stays under, as long as the floors together fit a hard total. So up to
//   60 peers flooding tokens (120 transfers, 100 blocks), each honest peer
//   keeps its floor; beyond
//   that the total is shared evenly, and all peers together never create
//   more than the total: 3,600 tokens, 3,600 transfers, 600 blocks a minute;
// - per originating sender (the envelope's sender_id, a free claim, so
//   only a guard against a single source that relays forward faithfully).
//   A sender already admitted before may use the whole of a forwarding
//   peer's bucket, a new one only its upper half: an honest peer that
//   relays a flood of fresh sender IDs beside its own announcements keeps
//   room for the senders it has carried before, while the flood's rate
//   stays what the share allows.
//
// Sizing: a token is announced once by its issuer, a transfer once per
// transaction and a block once per ten minutes on the network, so an
// honest network sends a few per minute; the budgets (1,800 tokens and
// 1,800 transfers a minute, 600 blocks) are hundreds of times that. The
// totals bound how fast peers can grow the database (a token at every
// field's bound is about 1.5 KB stored, so at most about 5 MB a minute of
// tokens); the retention passes bound what stays. A sender may use a third
// of a kind's budget.
//
// What is over quota is ignored (not handled, not relayed, no penalty: the
// peer may only be relaying), counted per kind, and reported in one summary
// line per minute. Memory: at most maxKeys peers and senders per kind; a
// sender beyond that is bounded by its forwarding peer's share alone. Safe
// from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.h"
#include "util/textfmt.h"
#include "util/thread_annotations.h"

namespace tallyrig::gossip {

class Admission {
 public:
  enum class Kind { kToken = 0, kTransfer = 1, kBlock = 2 };
  static constexpr size_t kKinds = 3;

  struct Budget {
    double perMinute = 0;           // shared evenly among the forwarding peers
    double senderPerMinute = 0;     // one originating sender
    double peerFloorPerMinute = 0;  // a forwarding peer's share does not drop below this...
    double maxPerMinute = 0;        // ...while the shares together stay within this (0: perMinute)
  };
  struct Settings {
    std::array<Budget, kKinds> budgets = {Budget{1800, 600, 60, 3600}, Budget{1800, 600, 30, 3600},
                                          Budget{600, 200, 6, 600}};
    // A bucket holds this many seconds of its rate, so honest bursts pass.
    double burstSeconds = 10;
    Nanos window = std::chrono::minutes(1);
    size_t maxKeys = 4096;
  };

  explicit Admission(Settings s, const Clock& clock = SystemClock());

  // The kind of a message type that creates state; false for the others.
  static bool KindOf(std::string_view type, Kind& kind);

  // True, and the quota spent, when the message may be handled. May first
  // write the summary of the minute that ended.
  bool Admit(Kind kind, std::string_view forwardingPeer, std::string_view sender);
  // Writes the summary of what was throttled so far, if anything.
  void Flush();

  struct Counts {
    uint64_t admitted = 0;
    uint64_t throttled = 0;
  };
  Counts CountsFor(Kind kind) const;
  static const char* KindName(Kind kind);

 private:
  struct Bucket {
    double tokens = -1;  // below zero: not yet filled
    SteadyTime last{};
    SteadyTime seen{};
    bool admittedBefore = false;  // a sender's: one of its messages was admitted
  };
  struct PerKind {
    std::unordered_map<std::string, Bucket> peers;
    std::unordered_map<std::string, Bucket> senders;
    // Peers active in the last window, counted at most once a second.
    size_t active = 1;
    SteadyTime activeAt{};
    uint64_t admitted = 0, throttled = 0;
  };
  // Refills b at rate per second up to burstSeconds of it; true when one
  // token is there, or, with upperHalf, one above half the capacity.
  bool has(Bucket& b, double perSecond, SteadyTime now, bool upperHalf = false) const;
  size_t activePeers(PerKind& k, SteadyTime now) REQUIRES(mu_);
  // Null when the table is full of active senders.
  Bucket* senderBucket(PerKind& k, std::string_view sender, SteadyTime now) REQUIRES(mu_);
  std::string rollover(SteadyTime now) REQUIRES(mu_);

  const Settings s_;
  const Clock& clock_;
  mutable Mutex mu_;
  std::array<PerKind, kKinds> kinds_ GUARDED_BY(mu_);
  SteadyTime start_ GUARDED_BY(mu_);
  std::array<uint64_t, kKinds> throttledInWindow_ GUARDED_BY(mu_){};
  std::unordered_map<std::string, uint64_t> throttledPeers_ GUARDED_BY(mu_);
};

}  // namespace tallyrig::gossip
