#include "gossip/handler.h"

#include "gossip/receive_log.h"
#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig::gossip {

Handler::Handler(std::string nodeID, RecordStore& store) : nodeID_(std::move(nodeID)), store_(store) {}

void Handler::SetWorkSubmitter(WorkSubmitter fn) {
  // An empty function becomes a null pointer, so passing one removes the hook and a dispatch has
  // only the pointer to test.
  auto p = fn ? std::make_shared<const WorkSubmitter>(std::move(fn)) : nullptr;
  MutexLock l(hooksMu_);
  submitWork_ = std::move(p);
}

void Handler::SetBlockObserver(BlockObserver fn) {
  auto p = fn ? std::make_shared<const BlockObserver>(std::move(fn)) : nullptr;
  MutexLock l(hooksMu_);
  blockObserver_ = std::move(p);
}

// Returns a copy of the pointer, which keeps the function alive while it runs even if the hook is
// replaced meanwhile. A replaced hook can therefore still be running after the setter has
// returned.
std::shared_ptr<const WorkSubmitter> Handler::workSubmitter() const {
  MutexLock l(hooksMu_);
  return submitWork_;
}

std::shared_ptr<const BlockObserver> Handler::blockObserver() const {
  MutexLock l(hooksMu_);
  return blockObserver_;
}

void Handler::HandleMessage(const GossipMessage& m) {
  const std::string& t = m.Type;
  if (t == msgtype::kPing) return handlePing(m);
  if (t == msgtype::kHello) return handleHello(m);
  if (t == msgtype::kChatMessage) return handleChat(m);
  if (t == msgtype::kTicketStamp) return handleTicketStamp(m);
  if (t == msgtype::kAnnounceToken) return handleAnnounceToken(m);
  if (t == msgtype::kBlockAnnounce) return handleBlockAnnounce(m);
  if (t == msgtype::kTransferEvent) return handleTransferEvent(m);
  ReceiveLogf("[gossip] Unhandled message type: {} from {}", m.Type, m.SenderID);
}

void Handler::handlePing(const GossipMessage& m) { ReceiveLogf("[gossip] PING from {}", m.SenderID); }

void Handler::handleHello(const GossipMessage& m) {
  auto p = DecodeHelloPayload(m.Payload);
  if (!p.ok()) {
    ReceiveLogf("[gossip] Bad HELLO payload: {}", p.error().message());
    return;
  }
  ReceiveLogf("[gossip] HELLO from {} (v{}, {} tokens, port {})", p->NodeID, p->Version, p->TokensCount,
              p->ListeningPort);
}

void Handler::handleChat(const GossipMessage& m) {
  auto p = DecodeChatPayload(m.Payload);
  if (!p.ok()) return;
  // The handle wins when there is one; with an empty handle the speaker is the sender's address
  // shortened with a limit of 8.
  const std::string speaker = !p->SenderHandle.empty() ? p->SenderHandle : Shorten(p->SenderAddress, 8);
  ReceiveLogf("[gossip] Chat [{}] {}: {}", p->Channel, speaker, p->Content);
}

void Handler::handleTicketStamp(const GossipMessage& m) {
  auto p = DecodeTicketStampPayload(m.Payload);
  if (!p.ok()) return;
  ReceiveLogf("[gossip] Stamp: {} on {} by {}", p->Address, p->TokenID, Shorten(p->IndexerPubkey, 16));
}

void Handler::handleAnnounceToken(const GossipMessage& m) {
  auto p = DecodeAnnounceTokenPayload(m.Payload);
  if (!p.ok()) {
    ReceiveLogf("[gossip] Bad ANNOUNCE_TOKEN payload: {}", p.error().message());
    return;
  }
  db::Token t;
  t.TokenID = p->TokenID;
  if (!p->Name.empty()) t.Name = p->Name;
  t.BasePriceSats = p->BasePrice;
  t.PricingModel = p->PricingModel;
  t.CurrentSupply = p->CurrentSupply;
  t.DiscoveredVia = "gossip";
  t.GossipPeerID = m.SenderID;
  if (Status st = store_.InsertToken(t); !st.ok()) {
    // A full disk was logged once by the database.
    if (!st.error().Is(ErrorKind::kFull))
      ReceiveLogf("[gossip] Failed to store token {}: {}", p->TokenID, st.error().message());
    return;
  }
  ItemLogf("[gossip] Token discovered: {} (supply: {})", p->TokenID, p->CurrentSupply);
  if (auto submit = workSubmitter()) {
    (*submit)("token:" + p->TokenID, "validation",
              ValueMap{{"token_id", p->TokenID}, {"supply", p->CurrentSupply}, {"from", m.SenderID}});
  }
}

void Handler::handleTransferEvent(const GossipMessage& m) {
  auto p = DecodeTransferEventPayload(m.Payload);
  if (!p.ok()) {
    ReceiveLogf("[gossip] Bad TRANSFER_EVENT payload: {}", p.error().message());
    return;
  }
  db::Transfer t;
  t.TokenID = p->TokenID;
  if (!p->FromAddress.empty()) t.FromAddress = p->FromAddress;
  t.ToAddress = p->ToAddress;
  t.Amount = p->Amount;
  if (!p->Txid.empty()) t.Txid = p->Txid;
  t.ReceivedFromPeer = m.SenderID;
  if (Status st = store_.InsertTransfer(t); !st.ok()) {
    if (!st.error().Is(ErrorKind::kFull)) ReceiveLogf("[gossip] Failed to store transfer: {}", st.error().message());
    return;
  }
  ItemLogf("[gossip] Transfer: {} of {} \u2192 {}", p->Amount, p->TokenID, p->ToAddress);
  if (auto submit = workSubmitter()) {
    std::string id = "transfer:" + (p->Txid.empty() ? p->TokenID : p->Txid);
    (*submit)(id, "validation", ValueMap{{"token_id", p->TokenID}, {"amount", p->Amount}, {"to", p->ToAddress}});
  }
}

void Handler::handleBlockAnnounce(const GossipMessage& m) {
  auto p = DecodeBlockAnnouncePayload(m.Payload);
  if (!p.ok()) {
    ReceiveLogf("[gossip] Bad BLOCK_ANNOUNCE payload: {}", p.error().message());
    return;
  }
  ReceiveLogf("[gossip] Block from {}: {} (height {}, difficulty {}, {} items)", Shorten(m.SenderID, 16),
              Shorten(p->Hash, 16), p->Height, p->Bits, p->ItemCount);
  if (auto observe = blockObserver()) (*observe)(m.SenderID, *p);
}

}  // namespace tallyrig::gossip
