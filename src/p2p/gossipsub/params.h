// The GossipSub router's settings, in one place. The defaults are the
// libp2p GossipSub v1.1 defaults; the bounds below them are ours.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tallyrig::p2p {

inline constexpr const char* kMeshsub13 = "/meshsub/1.3.0";
inline constexpr const char* kMeshsub12 = "/meshsub/1.2.0";
inline constexpr const char* kMeshsub11 = "/meshsub/1.1.0";
inline constexpr const char* kMeshsub10 = "/meshsub/1.0.0";
inline constexpr const char* kFloodsub = "/floodsub/1.0.0";

// Peer scoring (score.h). The reference points are the large
// public GossipSub deployments: the Ethereum consensus clients' published
// parameters (thresholds -4000 / -8000 / -16000, invalid-message weight
// about -140 per topic, behaviour penalty weight about -15.9 above a
// threshold of 6, IP colocation weight about -35 above a handful of peers)
// and Filecoin's, which use the same shape. With these, an honest peer never
// gets near a threshold: a peer reaches the graylist after about eleven
// invalid messages in quick succession (140 * 11^2 > 16000), a few broken
// promises or one stray GRAFT cost nothing, and everything decays to
// neutral within about ten minutes.
struct PeerScoreParams {
  // Below GossipThreshold no gossip goes to or is taken from the peer; below
  // PublishThreshold our own messages are not flooded to it; below
  // GraylistThreshold its RPCs are ignored and it is disconnected. A
  // negative score alone keeps a peer out of our meshes.
  double GossipThreshold = -4000;
  double PublishThreshold = -8000;
  double GraylistThreshold = -16000;
  // Peer exchange is taken only from peers at or above this.
  double AcceptPXThreshold = 0;
  // Every OpportunisticGraftTicks heartbeats, when the median score in a
  // mesh is below the threshold, up to OpportunisticGraftPeers peers that
  // score above the median are grafted.
  double OpportunisticGraftThreshold = 2;
  int OpportunisticGraftTicks = 60;
  int OpportunisticGraftPeers = 2;

  // P2: one point per first delivery, capped, so at most +20.
  double FirstDeliveryWeight = 1;
  double FirstDeliveryCap = 20;
  // P4, squared.
  double InvalidMessageWeight = -140;
  // P6, squared beyond the threshold. Loopback is exempt: local test nets
  // and several nodes of one operator on one machine are not an attack.
  double IPColocationWeight = -35;
  int IPColocationThreshold = 10;
  bool IPColocationExemptLoopback = true;
  // P7, squared beyond the threshold.
  double BehaviourPenaltyWeight = -15.9;
  double BehaviourPenaltyThreshold = 6;
  // How long a peer has to send a message it announced and we asked for.
  std::chrono::milliseconds IWantFollowup{3000};
  // Decay factors per heartbeat (1 s): P2 and P4 to 1% in about 5 minutes,
  // P7 in about 10; counters below DecayToZero become zero.
  double FirstDeliveryDecay = 0.9848;
  double InvalidMessageDecay = 0.9848;
  double BehaviourPenaltyDecay = 0.99235;
  double DecayToZero = 0.01;
  std::chrono::seconds RetainScore{600};
  size_t MaxRetained = 4096;
};

struct GossipSubParams {
  // Mesh size per topic: the heartbeat grafts up to D below Dlo and prunes
  // down to D above Dhi, keeping the Dscore best scored and at least Dout
  // outbound peers (an attacker controls whom it dials us from, not whom
  // we dial).
  int D = 6;
  int Dlo = 5;
  int Dhi = 12;
  int Dscore = 4;
  int Dout = 2;
  // IHAVE goes to Dlazy peers outside the mesh, or to GossipFactor of them
  // when that is more.
  int Dlazy = 6;
  double GossipFactor = 0.25;
  std::chrono::milliseconds HeartbeatInitialDelay{100};
  std::chrono::milliseconds HeartbeatInterval{1000};
  // Heartbeats a message stays cached for IWANT, and how many of the newest
  // of them are announced in IHAVE.
  int HistoryLength = 5;
  int HistoryGossip = 3;
  // A fanout set is dropped this long after our last publication to it.
  std::chrono::seconds FanoutTTL{60};
  // No re-graft for this long after a PRUNE, or after we left the topic.
  std::chrono::seconds PruneBackoff{60};
  std::chrono::seconds UnsubscribeBackoff{10};
  // Per peer and heartbeat: IDs asked for with IWANT and IHAVEs taken.
  size_t MaxIHaveLength = 5000;
  int MaxIHaveMessages = 10;
  // Times one message is sent to one peer in answer to IWANT.
  int GossipRetransmission = 3;
  // Peers offered in a PRUNE's peer exchange.
  size_t PrunePeers = 16;
  // How long, and how many, message IDs are remembered as seen: two
  // minutes of 500 messages a second, far above what an honest network
  // sends, in about 3.5 MiB. A flood of new IDs goes through the
  // cache within seconds; a late copy of an ID it pushed out is caught
  // again by the application's own record of what it handled.
  std::chrono::seconds SeenTTL{120};
  size_t MaxSeen = 1 << 16;
  // Largest encoded message; an RPC frame may carry a little more.
  size_t MaxMessageSize = 1 << 20;
  // Messages at least this large are announced to mesh peers with IDONTWANT
  // before being forwarded.
  size_t IDontWantThreshold = 1024;
  size_t MaxIDontWant = 10000;  // per peer, remembered for 3 heartbeats
  // Outbound bounds. Per peer, room for one largest message and then some:
  // an honest reader drains far faster than a one-second heartbeat fills
  // 2 MiB with our envelopes of at most 64 KiB, so only a peer that stopped
  // reading reaches it. Across all peers, 24 MiB keeps the router well
  // inside a 64 MiB node however many peers stop reading; when that budget
  // is spent, the largest queue is emptied to make room. Frames beyond a
  // bound are dropped.
  size_t MaxQueuedFrames = 1024;
  size_t MaxQueuedBytes = 2 << 20;
  size_t MaxQueuedBytesTotal = 24 << 20;
  // Frames wait for an outbound stream only while it is being opened, and
  // no longer than this after the peer appeared.
  std::chrono::milliseconds NoStreamGrace{5000};
  // A peer whose queue stays full this long leaves every mesh, and is
  // disconnected when it stays full for QueueFullDisconnect.
  std::chrono::milliseconds QueueFullPrune{3000};
  std::chrono::milliseconds QueueFullDisconnect{10000};
  // How long Publish waits, at most, for a subscriber whose queue is three
  // quarters full to drain, so that a fast publisher is slowed rather than
  // losing messages. A peer that drains nothing in that time counts as
  // stalled and is no longer waited for until its queue is half empty.
  std::chrono::milliseconds PublishWait{1000};
  size_t MaxPendingPXDials = 16;
  PeerScoreParams Score;
  // Protocol IDs offered, best first.
  std::vector<std::string> Protocols = {kMeshsub13, kMeshsub12, kMeshsub11, kMeshsub10, kFloodsub};
};

}  // namespace tallyrig::p2p
