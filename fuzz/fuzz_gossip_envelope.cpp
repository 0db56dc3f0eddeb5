// libFuzzer target (see fuzz/CMakeLists.txt; seeds in fuzz/corpus/gossip_envelope):
// arbitrary bytes through envelope decoding, validation,
// hashing, re-encoding and the handler's payload decoding (against a store
// that keeps nothing). Checks that an envelope's own encoding decodes back to
// the same fields with the payload text unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gossip/handler.h"
#include "gossip/protocol.h"
#include "gossip/topics.h"
#include "util/log.h"

namespace {

using namespace tallyrig;
using namespace tallyrig::gossip;

class NullStore : public RecordStore {
 public:
  Status InsertToken(const db::Token&) override { return Ok(); }
  Status InsertTransfer(const db::Transfer& t) override {
    // Mimic the foreign-key refusal now and then so both paths run.
    if (t.TokenID.size() % 2) return Error("FOREIGN KEY constraint failed");
    return Ok();
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = DecodeMessage(in);
  if (!m.ok()) return 0;
  (void)ValidateMessageAt(*m, 1700000000000);
  (void)HashMessage(*m);
  (void)TopicForType(m->Type);

  std::string enc = EncodeEnvelope(*m);
  auto back = DecodeMessage(enc);
  Check(back.ok());
  Check(back->ID == m->ID && back->Type == m->Type && back->Version == m->Version && back->SenderID == m->SenderID);
  Check(back->Timestamp == m->Timestamp && back->TTL == m->TTL && back->Hops == m->Hops);
  Check(back->Signature == m->Signature);
  Check(back->Payload == (m->Payload.empty() ? "null" : m->Payload));

  static NullStore store;
  static Handler handler("fuzz-node", store);
  static bool hooked = [] {
    handler.SetWorkSubmitter([](const std::string&, const std::string&, const ValueMap&) {});
    handler.SetBlockObserver([](const std::string&, const BlockAnnouncePayload&) {});
    return true;
  }();
  (void)hooked;
  handler.HandleMessage(*m);
  // Every payload decoder, whatever the type says.
  if (!m->Payload.empty()) {
    (void)DecodeHelloPayload(m->Payload);
    (void)DecodeAnnounceTokenPayload(m->Payload);
    (void)DecodeTransferEventPayload(m->Payload);
    (void)DecodeTicketStampPayload(m->Payload);
    (void)DecodeChatPayload(m->Payload);
    (void)DecodeBlockAnnouncePayload(m->Payload);
  }
  return 0;
}
