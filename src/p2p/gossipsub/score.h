// GossipSub v1.1 peer scores: what the router thinks of each peer, from
// what the peer did, decaying back to neutral over time.
//
// Kept components (weights and thresholds in PeerScoreParams, with the
// reasoning there):
//   P2  first deliveries of messages that passed validation (positive,
//       capped), so that useful peers rank above idle ones;
//   P4  invalid messages delivered (bad signature or rejected by the topic
//       validator), squared;
//   P6  peers sharing one IP address beyond a threshold, squared;
//   P7  behaviour penalty: IWANT promises broken (we asked for an ID the
//       peer announced and it never came) and GRAFTs during a backoff,
//       squared beyond a threshold.
// Time in mesh (P1) and the mesh delivery rates (P3) are not kept: the
// network's message rate is low and uneven, so a delivery quota would
// punish honest peers in quiet periods.
//
// The score of a peer that disconnects with a negative score is kept for
// RetainScore, so that reconnecting does not wash it clean; at most
// MaxRetained such records are kept, oldest dropped first.
// Not thread-safe: the router's lock guards it.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/gossipsub/params.h"
#include "p2p/peer_id.h"

namespace tallyrig::p2p {

class PeerScore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerScore(const PeerScoreParams& params) : p_(params) {}

  // A peer connected; ip is the text of its address ("" when unknown). A
  // retained record of an earlier connection is taken up again.
  void AddPeer(const PeerID& peer, const std::string& ip);
  // Sets the address once it is known.
  void SetIP(const PeerID& peer, const std::string& ip);
  void RemovePeer(const PeerID& peer, Clock::time_point now);

  void FirstDelivery(const PeerID& peer);
  void InvalidMessage(const PeerID& peer);
  void BehaviourPenalty(const PeerID& peer, double count);
  // We sent peer an IWANT for these IDs; one of them, drawn at random, is
  // expected from someone within IWantFollowup.
  void Promise(const PeerID& peer, const std::vector<std::string>& ids, Clock::time_point now, std::mt19937_64& rng);
  // A message with this ID arrived: every promise of it is kept.
  void Delivered(const std::string& id);

  // Once per heartbeat: counts broken promises as behaviour penalties,
  // decays every counter and forgets retained records that ran out.
  void Refresh(Clock::time_point now);

  double Score(const PeerID& peer) const;
  size_t Tracked() const { return peers_.size(); }
  size_t Promises() const { return promises_.size(); }

 private:
  struct Counters {
    double firstDeliveries = 0;
    double invalid = 0;
    double behaviour = 0;
    std::string ip;
    bool connected = true;
    Clock::time_point retainUntil{};
  };
  struct Promised {
    PeerID peer;
    Clock::time_point deadline;
  };
  void ipCount(const std::string& ip, int delta);

  const PeerScoreParams p_;
  std::unordered_map<PeerID, Counters> peers_;
  std::map<std::string, int> ips_;  // connected peers per address
  std::unordered_map<std::string, std::vector<Promised>> promises_;
  std::deque<std::pair<Clock::time_point, PeerID>> retained_;  // disconnection order
};

}  // namespace tallyrig::p2p
