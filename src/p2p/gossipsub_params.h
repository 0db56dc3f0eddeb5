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

struct GossipSubParams {
  int D = 6;
  int Dlo = 5;
  int Dhi = 12;
  int Dscore = 4;
  int Dout = 2;
  int Dlazy = 6;
  double GossipFactor = 0.25;
  std::chrono::milliseconds HeartbeatInitialDelay{100};
  std::chrono::milliseconds HeartbeatInterval{1000};
  int HistoryLength = 5;
  int HistoryGossip = 3;
  std::chrono::seconds FanoutTTL{60};
  std::chrono::seconds PruneBackoff{60};
  std::chrono::seconds UnsubscribeBackoff{10};
  size_t MaxIHaveLength = 5000;
  int MaxIHaveMessages = 10;
  int GossipRetransmission = 3;
  size_t PrunePeers = 16;
  std::chrono::seconds SeenTTL{120};
  size_t MaxSeen = 1 << 20;
  // Largest encoded message; an RPC frame may carry a little more.
  size_t MaxMessageSize = 1 << 20;
  // Messages at least this large are announced to mesh peers with IDONTWANT
  // before being forwarded.
  size_t IDontWantThreshold = 1024;
  size_t MaxIDontWant = 10000;  // per peer, remembered for 3 heartbeats
  // Outbound bound per peer; frames beyond it are dropped.
  size_t MaxQueuedFrames = 8192;
  size_t MaxQueuedBytes = 64 << 20;
  // Outbound bound across all peers.
  size_t MaxQueuedBytesTotal = size_t{1} << 40;
  // How long Publish waits, at most, for a subscriber whose queue is three
  // quarters full to drain, so that a fast publisher is slowed rather than
  // losing messages. A peer that drains nothing in that time counts as
  // stalled and is no longer waited for until its queue is half empty.
  std::chrono::milliseconds PublishWait{1000};
  size_t MaxPendingPXDials = 16;
  // Protocol IDs offered, best first.
  std::vector<std::string> Protocols = {kMeshsub13, kMeshsub12, kMeshsub11, kMeshsub10, kFloodsub};
};

}  // namespace tallyrig::p2p
