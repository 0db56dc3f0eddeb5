#include "p2p/pubsub_rpc.h"

#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
Bytes Buf(std::span<const uint8_t> b) { return Bytes(b.begin(), b.end()); }

// The sender chooses the wire type separately from the field number, so this check comes before
// bytes() or varint() is used.
Status Expect(const ProtoReader& r, WireType t) {
  if (r.type() != t) return Error("pubsub rpc: unexpected wire type", ErrorKind::kInvalid);
  return Ok();
}

// Counts entries across one whole RPC, not per list. An IHAVE with 100 IDs costs 101, so 198 of
// them use 19998; the next one fits its own entry and one ID, and its second ID is refused.
class Budget {
 public:
  Status Take() {
    if (++n_ > kMaxRpcEntries) return Error("pubsub rpc: too many entries", ErrorKind::kInvalid);
    return Ok();
  }

 private:
  size_t n_ = 0;
};

Result<PubSubMessagePB> DecodeMessage(std::span<const uint8_t> in) {
  PubSubMessagePB m;
  ProtoReader r(in);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) break;
    switch (r.field()) {
      case 1: TR_TRY(Expect(r, WireType::kBytes)); m.from = Buf(r.bytes()); break;
      case 2: TR_TRY(Expect(r, WireType::kBytes)); m.data = Buf(r.bytes()); break;
      case 3: TR_TRY(Expect(r, WireType::kBytes)); m.seqno = Buf(r.bytes()); break;
      case 4: TR_TRY(Expect(r, WireType::kBytes)); m.topic = Str(r.bytes()); break;
      case 5: TR_TRY(Expect(r, WireType::kBytes)); m.signature = Buf(r.bytes()); break;
      case 6: TR_TRY(Expect(r, WireType::kBytes)); m.key = Buf(r.bytes()); break;
      default: break;
    }
  }
  return m;
}

Result<std::vector<Bytes>> DecodeIdList(std::span<const uint8_t> in, uint32_t field, Budget& budget) {
  std::vector<Bytes> ids;
  ProtoReader r(in);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) break;
    if (r.field() == field) {
      TR_TRY(Expect(r, WireType::kBytes));
      TR_TRY(budget.Take());
      ids.push_back(Buf(r.bytes()));
    }
  }
  return ids;
}

Result<ControlPB> DecodeControl(std::span<const uint8_t> in, Budget& budget) {
  ControlPB c;
  ProtoReader r(in);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) break;
    switch (r.field()) {
      case 1: {  // IHAVE
        TR_TRY(Expect(r, WireType::kBytes));
        TR_TRY(budget.Take());
        ControlIHavePB ih;
        ProtoReader s(r.bytes());
        for (;;) {
          TR_ASSIGN(bool m2, s.Next());
          if (!m2) break;
          if (s.field() == 1) {
            TR_TRY(Expect(s, WireType::kBytes));
            ih.topic = Str(s.bytes());
          } else if (s.field() == 2) {
            TR_TRY(Expect(s, WireType::kBytes));
            TR_TRY(budget.Take());
            ih.ids.push_back(Buf(s.bytes()));
          }
        }
        c.ihave.push_back(std::move(ih));
        break;
      }
      case 2:  // IWANT
      case 5: {  // IDONTWANT
        TR_TRY(Expect(r, WireType::kBytes));
        TR_TRY(budget.Take());
        TR_ASSIGN(auto ids, DecodeIdList(r.bytes(), 1, budget));
        (r.field() == 2 ? c.iwant : c.idontwant).push_back(std::move(ids));
        break;
      }
      case 3: {  // GRAFT
        TR_TRY(Expect(r, WireType::kBytes));
        TR_TRY(budget.Take());
        std::string topic;
        ProtoReader s(r.bytes());
        for (;;) {
          TR_ASSIGN(bool m2, s.Next());
          if (!m2) break;
          if (s.field() == 1) {
            TR_TRY(Expect(s, WireType::kBytes));
            topic = Str(s.bytes());
          }
        }
        c.graft.push_back(std::move(topic));
        break;
      }
      case 4: {  // PRUNE
        TR_TRY(Expect(r, WireType::kBytes));
        TR_TRY(budget.Take());
        ControlPrunePB p;
        ProtoReader s(r.bytes());
        for (;;) {
          TR_ASSIGN(bool m2, s.Next());
          if (!m2) break;
          if (s.field() == 1) {
            TR_TRY(Expect(s, WireType::kBytes));
            p.topic = Str(s.bytes());
          } else if (s.field() == 2) {
            TR_TRY(Expect(s, WireType::kBytes));
            TR_TRY(budget.Take());
            Bytes id;
            ProtoReader pi(s.bytes());
            for (;;) {
              TR_ASSIGN(bool m3, pi.Next());
              if (!m3) break;
              if (pi.field() == 1) {
                TR_TRY(Expect(pi, WireType::kBytes));
                id = Buf(pi.bytes());
              }
            }
            p.peers.push_back(std::move(id));
          } else if (s.field() == 3) {
            TR_TRY(Expect(s, WireType::kVarint));
            p.backoff = s.varint();
          }
        }
        c.prune.push_back(std::move(p));
        break;
      }
      default: break;  // extensions and anything newer
    }
  }
  return c;
}

}  // namespace

// The signature covers these exact bytes, so the field order and the choice of fields written must
// not change, or signer and verifier would disagree.
Bytes EncodeMessageForSigning(const PubSubMessagePB& m) {
  ProtoWriter w;
  if (m.from) w.Bytes(1, *m.from);
  if (m.data) w.Bytes(2, *m.data);
  if (m.seqno) w.Bytes(3, *m.seqno);
  w.String(4, m.topic);
  return w.Take();
}

Bytes EncodeMessage(const PubSubMessagePB& m) {
  // Protobuf fields can be joined end to end, so the signed bytes serve unchanged as the start of
  // the full message, and fields 5 and 6 follow.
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
  // With no control entries, field 3 is left out altogether instead of being sent as an empty
  // message.
  if (!rpc.control.empty()) {
    ProtoWriter c;
    // The field numbers in this block must match the cases in DecodeControl and the decoders it
    // calls.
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
      // Tests whether a value is set, not whether it is non-zero, so a backoff of 0 also reaches
      // the writer.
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
  ProtoReader r(in);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) break;
    switch (r.field()) {
      case 1: {
        TR_TRY(Expect(r, WireType::kBytes));
        TR_TRY(budget.Take());
        SubOptsPB so;
        ProtoReader s(r.bytes());
        for (;;) {
          TR_ASSIGN(bool m2, s.Next());
          if (!m2) break;
          if (s.field() == 1) {
            TR_TRY(Expect(s, WireType::kVarint));
            so.subscribe = s.varint() != 0;
          } else if (s.field() == 2) {
            TR_TRY(Expect(s, WireType::kBytes));
            so.topic = Str(s.bytes());
          }
        }
        rpc.subscriptions.push_back(std::move(so));
        break;
      }
      case 2: {
        TR_TRY(Expect(r, WireType::kBytes));
        TR_TRY(budget.Take());
        TR_ASSIGN(auto m, DecodeMessage(r.bytes()));
        rpc.publish.push_back(std::move(m));
        break;
      }
      case 3: {
        TR_TRY(Expect(r, WireType::kBytes));
        TR_ASSIGN(auto c, DecodeControl(r.bytes(), budget));
        // A repeated embedded message merges; peers send one.
        auto& d = rpc.control;
        for (auto& x : c.ihave) d.ihave.push_back(std::move(x));
        for (auto& x : c.iwant) d.iwant.push_back(std::move(x));
        for (auto& x : c.graft) d.graft.push_back(std::move(x));
        for (auto& x : c.prune) d.prune.push_back(std::move(x));
        for (auto& x : c.idontwant) d.idontwant.push_back(std::move(x));
        break;
      }
      default: break;
    }
  }
  return rpc;
}

}  // namespace tallyrig::p2p
