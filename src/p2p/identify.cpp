/*
 * Converts identify messages to and from their protobuf form, using the same field numbers both
 * ways. Only decoding enforces the bounds below, so a list of 65 addresses can be encoded here but
 * fails to decode.
 */
#include "p2p/host.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {
// Bounds on what one identify message may list.
constexpr size_t kMaxIdentifyAddrs = 64;
constexpr size_t kMaxIdentifyProtocols = 256;
constexpr size_t kMaxProtocolLength = 1024;
}  // namespace

Bytes IdentifyMessage::Encode() const {
  ProtoWriter w;
  if (!public_key.empty()) w.Bytes(1, public_key);
  for (const auto& a : listen_addrs) w.Bytes(2, a);
  for (const auto& p : protocols) w.String(3, p);
  if (!observed_addr.empty()) w.Bytes(4, observed_addr);
  // Unlike the optional fields, both versions go to the writer even when empty.
  w.String(5, protocol_version);
  w.String(6, agent_version);
  if (!signed_peer_record.empty()) w.Bytes(8, signed_peer_record);
  return w.Take();
}

Result<IdentifyMessage> IdentifyMessage::Decode(std::span<const uint8_t> b) {
  IdentifyMessage m;
  ProtoReader r(b);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) break;
    // A known field number with another wire type is skipped too, not rejected.
    if (r.type() != WireType::kBytes) continue;
    auto v = r.bytes();
    switch (r.field()) {
      // When a single-valued field repeats, the last value wins; list fields append.
      case 1: m.public_key.assign(v.begin(), v.end()); break;
      case 2:
        if (m.listen_addrs.size() >= kMaxIdentifyAddrs) return Error("identify: too many addresses", ErrorKind::kInvalid);
        m.listen_addrs.emplace_back(v.begin(), v.end());
        break;
      case 3:
        // The 257th name fails the whole message instead of being dropped, and one name over 1024
        // bytes gives the same error.
        if (m.protocols.size() >= kMaxIdentifyProtocols || v.size() > kMaxProtocolLength)
          return Error("identify: too many protocols", ErrorKind::kInvalid);
        m.protocols.emplace_back(AsText(v));
        break;
      case 4: m.observed_addr.assign(v.begin(), v.end()); break;
      case 5: m.protocol_version.assign(AsText(v)); break;
      case 6: m.agent_version.assign(AsText(v)); break;
      case 8: m.signed_peer_record.assign(v.begin(), v.end()); break;
      default: break;
    }
  }
  return m;
}

}  // namespace tallyrig::p2p
