#include "p2p/discovery/kad/message.h"

#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace kad {

namespace {

Bytes EncodePeer(const Peer& p) {
  ProtoWriter w;
  w.Bytes(1, p.id);
  for (const auto& a : p.addrs) w.Bytes(2, a);
  if (p.connection != 0) w.Varint(3, static_cast<uint64_t>(p.connection));
  return w.Take();
}

Result<Peer> DecodePeer(std::span<const uint8_t> b) {
  Peer p;
  ProtoReader r(b);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) break;
    if (r.field() == 1 && r.type() == WireType::kBytes) {
      p.id.assign(r.bytes().begin(), r.bytes().end());
    } else if (r.field() == 2 && r.type() == WireType::kBytes) {
      if (p.addrs.size() >= 64) return Error("kad peer: too many addresses", ErrorKind::kInvalid);
      p.addrs.emplace_back(r.bytes().begin(), r.bytes().end());
    } else if (r.field() == 3 && r.type() == WireType::kVarint) {
      p.connection = static_cast<int>(r.varint() & 0xff);
    }
  }
  return p;
}

}  // namespace

Bytes Message::Encode() const {
  ProtoWriter w;
  w.Varint(1, static_cast<uint64_t>(type));
  if (!key.empty()) w.Bytes(2, key);
  if (record) {
    ProtoWriter rw;
    rw.Bytes(1, record->key);
    rw.Bytes(2, record->value);
    if (!record->time_received.empty()) rw.String(5, record->time_received);
    w.Bytes(3, rw.data());
  }
  for (const auto& p : closer_peers) w.Bytes(8, EncodePeer(p));
  for (const auto& p : provider_peers) w.Bytes(9, EncodePeer(p));
  if (cluster_level_raw != 0) w.Varint(10, static_cast<uint64_t>(static_cast<uint32_t>(cluster_level_raw)));
  return w.Take();
}

Result<Message> Message::Decode(std::span<const uint8_t> b) {
  Message m;
  ProtoReader r(b);
  for (;;) {
    auto more = r.Next();
    if (!more.ok()) return Error::Wrap("kad message", more.error());
    if (!*more) break;
    switch (r.field()) {
      case 1:
        if (r.type() != WireType::kVarint) break;
        if (r.varint() > 5)
          return Error("kad message: unknown type " + std::to_string(r.varint()), ErrorKind::kInvalid);
        m.type = static_cast<MessageType>(r.varint());
        break;
      case 2:
        if (r.type() == WireType::kBytes) m.key.assign(r.bytes().begin(), r.bytes().end());
        break;
      case 3: {
        if (r.type() != WireType::kBytes) break;
        Record rec;
        ProtoReader rr(r.bytes());
        for (;;) {
          auto rm = rr.Next();
          if (!rm.ok()) return Error::Wrap("kad record", rm.error());
          if (!*rm) break;
          if (rr.type() != WireType::kBytes) continue;
          if (rr.field() == 1) rec.key.assign(rr.bytes().begin(), rr.bytes().end());
          else if (rr.field() == 2) rec.value.assign(rr.bytes().begin(), rr.bytes().end());
          else if (rr.field() == 5) rec.time_received.assign(rr.bytes().begin(), rr.bytes().end());
        }
        m.record = std::move(rec);
        break;
      }
      case 8:
      case 9: {
        if (r.type() != WireType::kBytes) break;
        auto& list = r.field() == 8 ? m.closer_peers : m.provider_peers;
        if (list.size() >= 256) return Error("kad message: too many peers", ErrorKind::kInvalid);
        auto p = DecodePeer(r.bytes());
        if (!p.ok()) return Error::Wrap("kad message", p.error());
        list.push_back(std::move(*p));
        break;
      }
      case 10:
        if (r.type() == WireType::kVarint) m.cluster_level_raw = static_cast<int32_t>(r.varint());
        break;
      default: break;
    }
  }
  return m;
}

}  // namespace kad
}  // namespace tallyrig::p2p
