// What a received envelope may carry, and the verdict on one that breaks it.
//
// Three verdicts, as GossipSub means them. Reject (held against the peer
// that forwarded it) only what is wrong whatever the receiver's clock or
// version: an envelope that does not decode, lacks a field every version
// has, or is larger than any node may send; a payload of a known type that
// does not decode or breaks a length bound. Ignore (dropped, not relayed,
// no penalty) what an honest peer may forward without knowing better: a
// type this version does not know, an envelope expired by this node's
// clock, one relayed more often than this version allows.
//
// Length bounds follow the real formats: a token ID is a transaction ID and
// an output index, an address 26 to 35 Base58 characters, a txid or block
// hash 64 hex digits; free text (names, previews, chat) has a stated cap.
// Every bound lies well above what an honest node sends.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gossip/protocol.h"
#include "gossip/pubsub.h"

namespace tallyrig::gossip {

namespace limits {
// Envelope fields: a random ID is 32 hex digits, a node ID 64 hex digits.
inline constexpr size_t kID = 64;
inline constexpr size_t kSenderID = 128;
inline constexpr size_t kVersion = 32;
inline constexpr size_t kType = 64;
// 64 hex digits, a separator and a 32-bit output index.
inline constexpr size_t kTokenID = 64 + 1 + 10;
inline constexpr size_t kAddress = 35;
inline constexpr size_t kTxid = 64;
inline constexpr size_t kHash = 64;
// A target is at most 2^256 - 1: 64 hex digits, with room for a 0x prefix.
inline constexpr size_t kTarget = 66;
inline constexpr size_t kName = 256;
inline constexpr size_t kHandle = 64;
inline constexpr size_t kPricingModel = 32;
inline constexpr size_t kPreview = 1024;
inline constexpr size_t kChannel = 64;
inline constexpr size_t kContent = 2048;
// A public key in hex (65 bytes uncompressed) and a signature in hex or
// Base64 (a DER signature is at most 72 bytes).
inline constexpr size_t kPubkey = 130;
inline constexpr size_t kSignature = 256;
inline constexpr size_t kPath = 512;
inline constexpr size_t kStampTime = 32;
inline constexpr size_t kCapabilities = 32;
inline constexpr size_t kCapability = 64;
}  // namespace limits

struct Judgement {
  Verdict verdict = Verdict::kAccept;
  // The log line to write for a message that is not accepted; may be empty
  // (some payloads are dropped without a line).
  std::string log;
};

// The verdict for a reason ValidateMessage gives.
Verdict VerdictForReason(std::string_view reason);

// Length bounds of the envelope's own fields, and of its size on the wire
// (no node may send more than Serialize allows).
Judgement CheckEnvelopeBounds(const GossipMessage& m, size_t wireSize);

// Decodes the payload of a type that has a record and checks its bounds.
// Types without a record pass.
Judgement CheckPayload(const GossipMessage& m);

}  // namespace tallyrig::gossip
