#include "p2p/gossipsub/rpc.h"

#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
Bytes Buf(std::span<const uint8_t> b) { return Bytes(b.begin(), b.end()); }

Status Expect(const ProtoReader& r, WireType t) {
  if (r.type() != t) return Error("pubsub rpc: unexpected wire type", ErrorKind::kInvalid);
  return Ok();
}

class Budget {
 public:
  Status Take() {
    if (++n_ > kMaxRpcEntries) return Error("pubsub rpc: too many entries", ErrorKind::kInvalid);
    return Ok();
  }

 private:
  size_t n_ = 0;
};

// Runs fn on each field of a protobuf message in turn; the first error ends
// the walk and is returned.
template <class Fn>
Status ForEachField(std::span<const uint8_t> in, Fn&& fn) {
  ProtoReader r(in);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) return Ok();
    TR_TRY(fn(r));
  }
}

// The field's bytes when it is a length-delimited field.
Result<std::span<const uint8_t>> BytesField(const ProtoReader& r) {
  TR_TRY(Expect(r, WireType::kBytes));
  return r.bytes();
}

Result<PubSubMessagePB> DecodeMessage(std::span<const uint8_t> in) {
  PubSubMessagePB m;
  TR_TRY(ForEachField(in, [&](const ProtoReader& r) -> Status {
    switch (r.field()) {
      case 1:
        TR_TRY(Expect(r, WireType::kBytes));
        m.from = Buf(r.bytes());
        break;
      case 2:
        TR_TRY(Expect(r, WireType::kBytes));
        m.data = Buf(r.bytes());
        break;
      case 3:
        TR_TRY(Expect(r, WireType::kBytes));
        m.seqno = Buf(r.bytes());
        break;
      case 4:
        TR_TRY(Expect(r, WireType::kBytes));
        m.topic = Str(r.bytes());
        break;
      case 5:
        TR_TRY(Expect(r, WireType::kBytes));
        m.signature = Buf(r.bytes());
        break;
      case 6:
        TR_TRY(Expect(r, WireType::kBytes));
        m.key = Buf(r.bytes());
        break;
      default: break;
    }
    return Ok();
  }));
  return m;
}

// IWANT and IDONTWANT: message IDs in one repeated field.
Result<std::vector<Bytes>> DecodeIdList(std::span<const uint8_t> in, Budget& budget) {
  std::vector<Bytes> ids;
  TR_TRY(ForEachField(in, [&](const ProtoReader& r) -> Status {
    if (r.field() != 1) return Ok();
    TR_ASSIGN(auto b, BytesField(r));
    TR_TRY(budget.Take());
    ids.push_back(Buf(b));
    return Ok();
  }));
  return ids;
}

Result<ControlIHavePB> DecodeIHave(std::span<const uint8_t> in, Budget& budget) {
  ControlIHavePB ih;
  TR_TRY(ForEachField(in, [&](const ProtoReader& r) -> Status {
    if (r.field() == 1) {
      TR_ASSIGN(auto b, BytesField(r));
      ih.topic = Str(b);
    } else if (r.field() == 2) {
      TR_ASSIGN(auto b, BytesField(r));
      TR_TRY(budget.Take());
      ih.ids.push_back(Buf(b));
    }
    return Ok();
  }));
  return ih;
}

// GRAFT carries its topic alone; so does a PRUNE's PeerInfo its peer ID.
Result<Bytes> DecodeFirstField(std::span<const uint8_t> in) {
  Bytes v;
  TR_TRY(ForEachField(in, [&](const ProtoReader& r) -> Status {
    if (r.field() != 1) return Ok();
    TR_ASSIGN(auto b, BytesField(r));
    v = Buf(b);
    return Ok();
  }));
  return v;
}

Result<ControlPrunePB> DecodePrune(std::span<const uint8_t> in, Budget& budget) {
  ControlPrunePB p;
  TR_TRY(ForEachField(in, [&](const ProtoReader& r) -> Status {
    if (r.field() == 1) {
      TR_ASSIGN(auto b, BytesField(r));
      p.topic = Str(b);
    } else if (r.field() == 2) {
      TR_ASSIGN(auto b, BytesField(r));
      TR_TRY(budget.Take());
      TR_ASSIGN(auto id, DecodeFirstField(b));
      p.peers.push_back(std::move(id));
    } else if (r.field() == 3) {
      TR_TRY(Expect(r, WireType::kVarint));
      p.backoff = r.varint();
    }
    return Ok();
  }));
  return p;
}

Result<ControlPB> DecodeControl(std::span<const uint8_t> in, Budget& budget) {
  ControlPB c;
  TR_TRY(ForEachField(in, [&](const ProtoReader& r) -> Status {
    const uint32_t f = r.field();
    if (f < 1 || f > 5) return Ok();  // extensions and anything newer
    TR_ASSIGN(auto b, BytesField(r));
    TR_TRY(budget.Take());
    switch (f) {
      case 1: {
        TR_ASSIGN(auto ih, DecodeIHave(b, budget));
        c.ihave.push_back(std::move(ih));
        break;
      }
      case 2: {
        TR_ASSIGN(auto ids, DecodeIdList(b, budget));
        c.iwant.push_back(std::move(ids));
        break;
      }
      case 3: {
        TR_ASSIGN(auto t, DecodeFirstField(b));
        c.graft.push_back(Str(t));
        break;
      }
      case 4: {
        TR_ASSIGN(auto p, DecodePrune(b, budget));
        c.prune.push_back(std::move(p));
        break;
      }
      case 5: {
        TR_ASSIGN(auto ids, DecodeIdList(b, budget));
        c.idontwant.push_back(std::move(ids));
        break;
      }
    }
    return Ok();
  }));
  return c;
}

Result<SubOptsPB> DecodeSubOpts(std::span<const uint8_t> in) {
  SubOptsPB so;
  TR_TRY(ForEachField(in, [&](const ProtoReader& r) -> Status {
    if (r.field() == 1) {
      TR_TRY(Expect(r, WireType::kVarint));
      so.subscribe = r.varint() != 0;
    } else if (r.field() == 2) {
      TR_ASSIGN(auto b, BytesField(r));
      so.topic = Str(b);
    }
    return Ok();
  }));
  return so;
}

// A repeated embedded message merges; peers send one.
void MergeControl(ControlPB& d, ControlPB c) {
  for (auto& x : c.ihave) d.ihave.push_back(std::move(x));
  for (auto& x : c.iwant) d.iwant.push_back(std::move(x));
  for (auto& x : c.graft) d.graft.push_back(std::move(x));
  for (auto& x : c.prune) d.prune.push_back(std::move(x));
  for (auto& x : c.idontwant) d.idontwant.push_back(std::move(x));
}

}  // namespace

Bytes EncodeMessageForSigning(const PubSubMessagePB& m) {
  ProtoWriter w;
  if (m.from) w.Bytes(1, *m.from);
  if (m.data) w.Bytes(2, *m.data);
  if (m.seqno) w.Bytes(3, *m.seqno);
  w.String(4, m.topic);
  return w.Take();
}

Bytes EncodeMessage(const PubSubMessagePB& m) {
  Bytes out = EncodeMessageForSigning(m);
  ProtoWriter w;
  if (m.signature) w.Bytes(5, *m.signature);
  if (m.key) w.Bytes(6, *m.key);
  const Bytes& tail = w.data();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes EncodeRpc(const RpcPB& rpc) {
  ProtoWriter w;
  for (const auto& s : rpc.subscriptions) {
    ProtoWriter so;
    so.Varint(1, s.subscribe ? 1 : 0);
    so.String(2, s.topic);
    w.Bytes(1, so.data());
  }
  for (const auto& m : rpc.publish) w.Bytes(2, EncodeMessage(m));
  if (!rpc.control.empty()) {
    ProtoWriter c;
    for (const auto& ih : rpc.control.ihave) {
      ProtoWriter x;
      x.String(1, ih.topic);
      for (const auto& id : ih.ids) x.Bytes(2, id);
      c.Bytes(1, x.data());
    }
    for (const auto& iw : rpc.control.iwant) {
      ProtoWriter x;
      for (const auto& id : iw) x.Bytes(1, id);
      c.Bytes(2, x.data());
    }
    for (const auto& g : rpc.control.graft) {
      ProtoWriter x;
      x.String(1, g);
      c.Bytes(3, x.data());
    }
    for (const auto& p : rpc.control.prune) {
      ProtoWriter x;
      x.String(1, p.topic);
      for (const auto& id : p.peers) {
        ProtoWriter pi;
        pi.Bytes(1, id);
        x.Bytes(2, pi.data());
      }
      if (p.backoff) x.Varint(3, *p.backoff);
      c.Bytes(4, x.data());
    }
    for (const auto& idw : rpc.control.idontwant) {
      ProtoWriter x;
      for (const auto& id : idw) x.Bytes(1, id);
      c.Bytes(5, x.data());
    }
    w.Bytes(3, c.data());
  }
  return w.Take();
}

Result<RpcPB> DecodeRpc(std::span<const uint8_t> in) {
  RpcPB rpc;
  Budget budget;
  TR_TRY(ForEachField(in, [&](const ProtoReader& r) -> Status {
    const uint32_t f = r.field();
    if (f < 1 || f > 3) return Ok();
    TR_ASSIGN(auto b, BytesField(r));
    if (f == 1) {
      TR_TRY(budget.Take());
      TR_ASSIGN(auto so, DecodeSubOpts(b));
      rpc.subscriptions.push_back(std::move(so));
    } else if (f == 2) {
      TR_TRY(budget.Take());
      TR_ASSIGN(auto m, DecodeMessage(b));
      rpc.publish.push_back(std::move(m));
    } else {
      TR_ASSIGN(auto c, DecodeControl(b, budget));
      MergeControl(rpc.control, std::move(c));
    }
    return Ok();
  }));
  return rpc;
}

}  // namespace tallyrig::p2p
