#include "gossip/payload_check.h"

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

namespace tallyrig::gossip {

namespace {

struct Field {
  const char* name;
  std::string_view value;
  size_t max;
};

// The first field over its bound, as the text the log line shows; empty
// when all fit.
std::string FirstOversized(std::initializer_list<Field> fields) {
  for (const auto& f : fields)
    if (f.value.size() > f.max) return fmt::format("{} too long: {} > {} bytes", f.name, f.value.size(), f.max);
  return {};
}

Judgement Bad(std::string_view type, std::string_view why, bool logged = true) {
  Judgement j;
  j.verdict = Verdict::kReject;
  if (logged) j.log = fmt::format("[gossip] Bad {} payload: {}", type, why);
  return j;
}

template <typename Record>
Judgement Check(const GossipMessage& m, Result<Record> (*decode)(std::string_view),
                std::string (*oversized)(const Record&), bool logDecodeError = true) {
  auto r = decode(m.Payload);
  if (!r.ok()) return Bad(m.Type, r.error().message(), logDecodeError);
  std::string over = oversized(*r);
  if (!over.empty()) return Bad(m.Type, over);
  return {};
}

std::string HelloOversized(const HelloPayload& p) {
  std::string over = FirstOversized({{"node_id", p.NodeID, limits::kSenderID},
                                     {"version", p.Version, limits::kVersion}});
  if (!over.empty()) return over;
  if (p.Capabilities.size() > limits::kCapabilities)
    return fmt::format("capabilities too many: {} > {}", p.Capabilities.size(), limits::kCapabilities);
  for (const auto& c : p.Capabilities)
    if (c.size() > limits::kCapability)
      return fmt::format("capability too long: {} > {} bytes", c.size(), limits::kCapability);
  return {};
}

std::string TokenOversized(const AnnounceTokenPayload& p) {
  return FirstOversized({{"token_id", p.TokenID, limits::kTokenID},
                         {"name", p.Name, limits::kName},
                         {"issuer_handle", p.IssuerHandle, limits::kHandle},
                         {"pricing_model", p.PricingModel, limits::kPricingModel},
                         {"content_preview", p.ContentPreview, limits::kPreview},
                         {"verify_txid", p.VerifyTxid, limits::kTxid}});
}

std::string TransferOversized(const TransferEventPayload& p) {
  return FirstOversized({{"token_id", p.TokenID, limits::kTokenID},
                         {"from_address", p.FromAddress, limits::kAddress},
                         {"to_address", p.ToAddress, limits::kAddress},
                         {"txid", p.Txid, limits::kTxid}});
}

std::string StampOversized(const TicketStampPayload& p) {
  return FirstOversized({{"token_id", p.TokenID, limits::kTokenID},
                         {"address", p.Address, limits::kAddress},
                         {"path", p.Path, limits::kPath},
                         {"timestamp", p.Timestamp, limits::kStampTime},
                         {"indexer_pubkey", p.IndexerPubkey, limits::kPubkey},
                         {"indexer_signature", p.IndexerSignature, limits::kSignature}});
}

std::string ChatOversized(const ChatPayload& p) {
  return FirstOversized({{"token_id", p.TokenID, limits::kTokenID},
                         {"channel", p.Channel, limits::kChannel},
                         {"content", p.Content, limits::kContent},
                         {"sender_handle", p.SenderHandle, limits::kHandle},
                         {"sender_address", p.SenderAddress, limits::kAddress},
                         {"signature", p.Signature, limits::kSignature}});
}

std::string BlockOversized(const BlockAnnouncePayload& p) {
  return FirstOversized({{"hash", p.Hash, limits::kHash},
                         {"miner_address", p.MinerAddress, limits::kAddress},
                         {"target", p.TargetHex, limits::kTarget},
                         {"merkle_root", p.MerkleRoot, limits::kHash},
                         {"prev_hash", p.PrevHash, limits::kHash}});
}

}  // namespace

Verdict VerdictForReason(std::string_view reason) {
  if (reason.empty()) return Verdict::kAccept;
  // A later version may add types and count hops differently; expiry is
  // judged on this node's clock, which may be the one that is wrong.
  if (reason.starts_with("invalid type: ") || reason == "message expired (TTL exceeded)" ||
      reason == "max hops exceeded")
    return Verdict::kIgnore;
  return Verdict::kReject;
}

Judgement CheckEnvelopeBounds(const GossipMessage& m, size_t wireSize) {
  Judgement j;
  std::string over;
  if (wireSize > kMaxMessageSize) {
    over = fmt::format("message too large: {} > {}", wireSize, kMaxMessageSize);
  } else {
    over = FirstOversized({{"id", m.ID, limits::kID},
                           {"type", m.Type, limits::kType},
                           {"version", m.Version, limits::kVersion},
                           {"sender_id", m.SenderID, limits::kSenderID}});
  }
  if (!over.empty()) {
    j.verdict = Verdict::kReject;
    j.log = std::move(over);  // the reason; the node writes the line
  }
  return j;
}

Judgement CheckPayload(const GossipMessage& m) {
  const std::string& t = m.Type;
  if (t == msgtype::kAnnounceToken) return Check(m, &DecodeAnnounceTokenPayload, &TokenOversized);
  if (t == msgtype::kTransferEvent) return Check(m, &DecodeTransferEventPayload, &TransferOversized);
  if (t == msgtype::kBlockAnnounce) return Check(m, &DecodeBlockAnnouncePayload, &BlockOversized);
  if (t == msgtype::kHello) return Check(m, &DecodeHelloPayload, &HelloOversized);
  // Stamps and chat that do not decode were always dropped without a line.
  if (t == msgtype::kTicketStamp) return Check(m, &DecodeTicketStampPayload, &StampOversized, false);
  if (t == msgtype::kChatMessage) return Check(m, &DecodeChatPayload, &ChatOversized, false);
  return {};
}

}  // namespace tallyrig::gossip
