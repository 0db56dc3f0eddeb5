// The pub/sub RPC: what GossipSub and FloodSub peers exchange, one
// length-prefixed protobuf RPC per frame on each side's own outbound stream.
// Decoding checks every length against the bytes present and bounds every
// repeated field, because each frame comes straight from a peer. Unknown
// fields (such as the extensions of /meshsub/1.3.0) are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/encoding.h"
#include "util/error.h"

namespace tallyrig::p2p {

struct PubSubMessagePB {
  std::optional<Bytes> from;
  std::optional<Bytes> data;
  std::optional<Bytes> seqno;
  std::string topic;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;
};

struct SubOptsPB {
  bool subscribe = false;
  std::string topic;
};

struct ControlIHavePB {
  std::string topic;
  std::vector<Bytes> ids;
};

struct ControlPrunePB {
  std::string topic;
  std::vector<Bytes> peers;  // peer IDs of PeerInfo; signed records are not kept
  std::optional<uint64_t> backoff;
};

struct ControlPB {
  std::vector<ControlIHavePB> ihave;
  std::vector<std::vector<Bytes>> iwant;
  std::vector<std::string> graft;
  std::vector<ControlPrunePB> prune;
  std::vector<std::vector<Bytes>> idontwant;
  bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty() && idontwant.empty(); }
};

struct RpcPB {
  std::vector<SubOptsPB> subscriptions;
  std::vector<PubSubMessagePB> publish;
  ControlPB control;
  bool empty() const { return subscriptions.empty() && publish.empty() && control.empty(); }
};

// Per-RPC bounds on repeated fields; an RPC over any of them is refused.
inline constexpr size_t kMaxRpcEntries = 20000;

Bytes EncodeMessage(const PubSubMessagePB& m);
// The message without signature and key: what the author signs, after the
// "libp2p-pubsub:" prefix.
Bytes EncodeMessageForSigning(const PubSubMessagePB& m);
Bytes EncodeRpc(const RpcPB& rpc);
Result<RpcPB> DecodeRpc(std::span<const uint8_t> in);

}  // namespace tallyrig::p2p
