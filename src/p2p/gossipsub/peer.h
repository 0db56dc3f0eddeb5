// The router's record of one peer, shared by the files that implement the
// router (router.cpp, control.cpp); every field is guarded by
// the router's lock.
#pragma once

#include <optional>

#include "p2p/gossipsub/router.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {

struct GossipSub::Peer {
  PeerID id;
  std::string protocol;
  std::shared_ptr<Stream> out;
  std::shared_ptr<Stream> in;
  bool opening = false;
  bool writing = false;
  bool outbound = false;
  bool gone = false;
  OutQueue queue;
  bool stalled = false;
  // When the peer appeared; frames wait for its stream only for a while.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  // Since when its queue has been refusing frames; reset once it drains.
  std::optional<std::chrono::steady_clock::time_point> fullSince;
  std::set<std::string> topics;

  bool meshsub() const { return protocol.rfind("/meshsub/", 0) == 0; }
  bool v11() const { return meshsub() && protocol != kMeshsub10; }
  bool v12() const { return protocol == kMeshsub12 || protocol == kMeshsub13; }

  Peer(PeerID pid, const GossipSubParams& params, OutBudget& budget)
      : id(std::move(pid)), queue(params.MaxQueuedFrames, params.MaxQueuedBytes, budget) {}
};

// A message as an RPC frame's publish field.
inline Bytes PublishFrame(const Bytes& encoded) {
  Bytes f;
  f.reserve(encoded.size() + 6);
  f.push_back(0x12);  // RPC.publish, length-delimited
  AppendUvarint(f, encoded.size());
  f.insert(f.end(), encoded.begin(), encoded.end());
  return f;
}

}  // namespace tallyrig::p2p
