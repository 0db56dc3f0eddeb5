// The gossip wire format: the JSON envelope every node exchanges, its message
// types, the payload records carried inside it, and the stateless operations
// around it (construction, validation, the duplicate-suppression hash,
// serialisation with its size limit, decoding).
//
// Other implementations share the network, so key names, key order, type
// names and validation reasons are wire format. The payload is held as the
// exact JSON text it arrived with and written back byte for byte; it is only
// decoded into a record by the handler.
//
// Everything here is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace tallyrig::gossip {

using MessageType = std::string;

inline constexpr std::string_view kProtocolVersion = "0.1.0";
inline constexpr size_t kMaxMessageSize = 65536;
inline constexpr int64_t kMaxHops = 10;
inline constexpr int64_t kBlockAnnounceTTL = 300;

namespace msgtype {
inline constexpr std::string_view kHello = "HELLO";
inline constexpr std::string_view kHelloAck = "HELLO_ACK";
inline constexpr std::string_view kPeerListRequest = "PEER_LIST_REQUEST";
inline constexpr std::string_view kPeerList = "PEER_LIST";
inline constexpr std::string_view kAnnounceToken = "ANNOUNCE_TOKEN";
inline constexpr std::string_view kRequestToken = "REQUEST_TOKEN";
inline constexpr std::string_view kTokenData = "TOKEN_DATA";
inline constexpr std::string_view kTransferEvent = "TRANSFER_EVENT";
inline constexpr std::string_view kHolderUpdate = "HOLDER_UPDATE";
inline constexpr std::string_view kContentRequest = "CONTENT_REQUEST";
inline constexpr std::string_view kContentOffer = "CONTENT_OFFER";
inline constexpr std::string_view kTicketStamp = "TICKET_STAMP";
inline constexpr std::string_view kChatMessage = "CHAT_MESSAGE";
inline constexpr std::string_view kBlockAnnounce = "BLOCK_ANNOUNCE";
inline constexpr std::string_view kPing = "PING";
inline constexpr std::string_view kPong = "PONG";
}  // namespace msgtype

// True for exactly the sixteen types above (case-sensitive).
bool IsValidType(std::string_view type);

// The envelope. Payload holds the raw JSON text of the "payload" value; it is
// empty exactly when the key was absent (a present value is never empty text,
// JSON null included: its text is "null").
struct GossipMessage {
  std::string ID;
  MessageType Type;
  std::string Version;
  std::string SenderID;
  int64_t Timestamp = 0;
  int64_t TTL = 0;
  int64_t Hops = 0;
  std::string Payload;
  std::string Signature;  // reserved: never set, never read
};

// Payload records. Keys the record does not know are ignored when decoding;
// absent keys (and JSON null) leave the zero value.
struct HelloPayload {
  std::string NodeID;
  std::string Version;
  std::vector<std::string> Capabilities;
  int64_t TokensCount = 0;
  int64_t ListeningPort = 0;
};

struct AnnounceTokenPayload {
  std::string TokenID;
  std::string Name;          // omitted when empty
  std::string IssuerHandle;  // omitted when empty
  int64_t CurrentSupply = 0;
  int64_t CurrentPrice = 0;  // "current_price_sats"
  int64_t BasePrice = 0;     // "base_price_sats"
  std::string PricingModel;
  std::string ContentPreview;  // omitted when empty
  bool Verified = false;
  std::string VerifyTxid;  // omitted when empty
};

struct TransferEventPayload {
  std::string TokenID;
  std::string FromAddress;  // omitted when empty
  std::string ToAddress;
  int64_t Amount = 0;
  std::string Txid;
  int64_t BlockHeight = 0;  // omitted when zero
  int64_t BlockTime = 0;    // omitted when zero
};

struct TicketStampPayload {
  std::string TokenID;
  std::string Address;
  std::string Path;
  std::string Timestamp;  // a text on the wire, not a number
  std::string IndexerPubkey;
  std::string IndexerSignature;
};

struct ChatPayload {
  std::string TokenID;  // omitted when empty
  std::string Channel;
  std::string Content;
  std::string SenderHandle;  // omitted when empty
  std::string SenderAddress;
  std::string Signature;  // omitted when empty
  int64_t Timestamp = 0;
};

struct BlockAnnouncePayload {
  std::string Hash;
  int64_t Height = 0;
  std::string MinerAddress;
  int64_t Timestamp = 0;
  int64_t Bits = 0;
  std::string TargetHex;  // "target"
  std::string MerkleRoot;
  std::string PrevHash;
  int64_t Nonce = 0;
  int64_t Version = 0;
  int64_t ItemCount = 0;
};

// Compact JSON of each record, keys in record order.
void WriteJson(JsonWriter& w, const HelloPayload& p);
void WriteJson(JsonWriter& w, const AnnounceTokenPayload& p);
void WriteJson(JsonWriter& w, const TransferEventPayload& p);
void WriteJson(JsonWriter& w, const TicketStampPayload& p);
void WriteJson(JsonWriter& w, const ChatPayload& p);
void WriteJson(JsonWriter& w, const BlockAnnouncePayload& p);

// Decode a raw payload text into its record. A value of the wrong JSON type
// (a text where a number belongs, a fraction for an integer) fails the whole
// decoding; so does a payload that is neither an object nor null.
Result<HelloPayload> DecodeHelloPayload(std::string_view raw);
Result<AnnounceTokenPayload> DecodeAnnounceTokenPayload(std::string_view raw);
Result<TransferEventPayload> DecodeTransferEventPayload(std::string_view raw);
Result<TicketStampPayload> DecodeTicketStampPayload(std::string_view raw);
Result<ChatPayload> DecodeChatPayload(std::string_view raw);
Result<BlockAnnouncePayload> DecodeBlockAnnouncePayload(std::string_view raw);

// 32 lowercase hex digits from 16 bytes of the OS's secure random source.
std::string RandomID();

// A new envelope around an already encoded payload: fresh random id, version
// "0.1.0", timestamp now in Unix milliseconds, hops 0, no signature. Not
// validated.
GossipMessage NewMessageRaw(std::string_view type, std::string_view senderID, std::string payloadJSON, int64_t ttl,
                            const Clock& clock = SystemClock());

// newMessage: encodes the payload record first. Encoding a record cannot fail
// here, so the result is always a message.
template <typename Payload>
GossipMessage NewMessage(std::string_view type, std::string_view senderID, const Payload& payload, int64_t ttl,
                         const Clock& clock = SystemClock()) {
  JsonWriter w;
  WriteJson(w, payload);
  return NewMessageRaw(type, senderID, w.Take(), ttl, clock);
}

// Type "BLOCK_ANNOUNCE", TTL 300.
GossipMessage NewBlockAnnounce(std::string_view senderID, const BlockAnnouncePayload& p,
                               const Clock& clock = SystemClock());

struct Validation {
  bool valid = true;
  std::string reason;  // empty when valid
};

// The ordered checks with their exact reasons; nowMillis is the current time
// in whole Unix milliseconds.
Validation ValidateMessageAt(const GossipMessage& m, int64_t nowMillis);
Validation ValidateMessage(const GossipMessage& m, const Clock& clock = SystemClock());

// First 16 bytes of SHA-256 over {"type":"T","sender_id":"S","payload":P}
// with P the raw payload bytes, as 32 lowercase hex digits. The binary form is
// what the node's seen set keeps.
using MessageDigest = std::array<uint8_t, 16>;
MessageDigest HashMessageDigest(const GossipMessage& m);
std::string HashMessage(const GossipMessage& m);

// The envelope's compact JSON; longer than 65536 bytes fails with
// "message too large: N > 65536".
Result<std::string> Serialize(const GossipMessage& m);
// The same JSON without the size check.
std::string EncodeEnvelope(const GossipMessage& m);

// Reads an envelope. Unknown keys are ignored, absent keys (and JSON null)
// leave zero values, the payload keeps its exact raw text; a value of the
// wrong JSON type, malformed JSON or trailing data fails.
Result<GossipMessage> DecodeMessage(std::string_view data);

}  // namespace tallyrig::gossip
