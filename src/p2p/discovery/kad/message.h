// The Kademlia wire message (the libp2p kad-dht protobuf): requests and
// answers, with the peer and record entries they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/encoding.h"
#include "util/error.h"

namespace tallyrig::p2p {
namespace kad {

enum class MessageType : int {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5
};

struct Peer {
  Bytes id;                  // peer ID multihash
  std::vector<Bytes> addrs;  // binary multiaddrs
  int connection = 0;        // NOT_CONNECTED 0, CONNECTED 1, CAN_CONNECT 2, CANNOT_CONNECT 3
  bool operator==(const Peer&) const = default;
};

struct Record {
  Bytes key;
  Bytes value;
  std::string time_received;
  bool operator==(const Record&) const = default;
};

struct Message {
  MessageType type = MessageType::kPing;
  int32_t cluster_level_raw = 0;
  Bytes key;
  std::optional<Record> record;
  std::vector<Peer> closer_peers;
  std::vector<Peer> provider_peers;

  Bytes Encode() const;
  // Every length is checked against the input; unknown fields are skipped.
  static Result<Message> Decode(std::span<const uint8_t> b);
  bool operator==(const Message&) const = default;
};

// Largest message we read from a peer.
inline constexpr size_t kMaxMessageSize = 4 * 1024 * 1024;

}  // namespace kad
}  // namespace tallyrig::p2p
