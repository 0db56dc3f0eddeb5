// A GossipSub router receiving whole RPC frames from two fake peers on their
// inbound streams, read by the router's own inbound reader (what its
// registered handlers run, GossipSub::HandleInbound): the length-prefixed
// read, message validation (author, key, signature, sequence number, topic
// validator) and the handling of subscriptions, IHAVE, IWANT, GRAFT, PRUNE
// with peer exchange and IDONTWANT, then optionally one heartbeat. The
// router and its host are new for every input.
//
// Input: frames of [flags][length: 2 bytes, little endian][RPC]. flags bit 0
// picks the peer, bit 1 on any frame runs a heartbeat after all frames are read. Before a
// frame is sent, the RPC is rewritten so that plain bytes reach valid
// messages: a one-byte author or PX peer 0..2 becomes the ID of a key the
// target holds; an empty signature becomes that author's real signature; a
// nine-byte message ID whose first byte is 0..2 becomes that author's ID and
// the eight bytes after it. A custom mutator changes the RPCs field by field
// in those forms (see the end).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "p2p/gossipsub/router.h"
#include "p2p/gossipsub/rpc.h"
#include "p2p/host/host.h"
#include "p2p/wire.h"
#include "p2p_fuzz_conn.h"
#include "structure_mutator.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

// An Ed25519 key from a fixed seed, so that IDs stay the same across runs
// and a crash replays.
PrivateKey seededKey(uint8_t n) {
  uint8_t seed[32] = {};
  seed[0] = n;
  seed[31] = 0x5a;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  uint8_t pub[32];
  size_t len = sizeof pub;
  if (!k || EVP_PKEY_get_raw_public_key(k, pub, &len) != 1) abort();
  EVP_PKEY_free(k);
  Bytes pb{0x08, 0x01, 0x12, 0x40};
  pb.insert(pb.end(), seed, seed + 32);
  pb.insert(pb.end(), pub, pub + 32);
  return std::move(PrivateKey::Unmarshal(pb)).value();
}

struct Keys {
  PrivateKey self = seededKey(0);
  // Authors 0 and 1 are the two connected peers, 2 is known to neither.
  PrivateKey author[3] = {seededKey(1), seededKey(2), seededKey(3)};
  PeerID id[3];
  Keys() {
    for (int i = 0; i < 3; i++) id[i] = PeerID::FromPublicKey(author[i].GetPublic());
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

void expandID(Bytes& b) {
  if (b.size() == 9 && b[0] < 3) {
    Bytes id = keys().id[b[0]].bytes();
    id.insert(id.end(), b.begin() + 1, b.end());
    b = std::move(id);
  }
}

Bytes rewrite(std::span<const uint8_t> in) {
  auto rpc = DecodeRpc(in);
  if (!rpc.ok()) return Bytes(in.begin(), in.end());  // garbage goes as it came
  const Keys& k = keys();
  for (auto& m : rpc->publish) {
    int author = -1;
    if (m.from && m.from->size() == 1 && (*m.from)[0] < 3) {
      author = (*m.from)[0];
      m.from = k.id[author].bytes();
    }
    if (author >= 0 && m.signature && m.signature->empty()) {
      Bytes toSign{'l', 'i', 'b', 'p', '2', 'p', '-', 'p', 'u', 'b', 's', 'u', 'b', ':'};
      Bytes body = EncodeMessageForSigning(m);
      toSign.insert(toSign.end(), body.begin(), body.end());
      m.signature = std::move(k.author[author].Sign(toSign)).value();
    }
  }
  for (auto& ih : rpc->control.ihave)
    for (auto& id : ih.ids) expandID(id);
  for (auto& list : rpc->control.iwant)
    for (auto& id : list) expandID(id);
  for (auto& list : rpc->control.idontwant)
    for (auto& id : list) expandID(id);
  for (auto& pr : rpc->control.prune)
    for (auto& p : pr.peers)
      if (p.size() == 1 && p[0] < 3) p = k.id[p[0]].bytes();
  return EncodeRpc(*rpc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Keys& k = keys();
  Bytes payload[2];
  bool heartbeat = false;
  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t flags = data[pos];
    size_t len = data[pos + 1] | (static_cast<size_t>(data[pos + 2]) << 8);
    pos += 3;
    len = std::min(len, size - pos);
    Bytes rpc = rewrite(std::span(data + pos, len));
    pos += len;
    AppendUvarint(payload[flags & 1], rpc.size());
    payload[flags & 1].insert(payload[flags & 1].end(), rpc.begin(), rpc.end());
    heartbeat = heartbeat || (flags & 2);
  }

  HostSettings hs;
  hs.identity = k.self;
  hs.threads = 1;
  auto host = std::move(Host::New(std::move(hs))).value();
  GossipSubParams params;
  params.HeartbeatInitialDelay = std::chrono::hours(1);  // only the input runs it
  auto router = GossipSub::New(*host, params);
  router->Subscribe("blocks", [](const PubSubMessage&) {});
  router->Subscribe("votes", [](const PubSubMessage&) {});
  // The validator's verdict comes from the message, so every outcome occurs.
  router->SetValidator("votes", [](const PubSubMessage& m) {
    if (m.data.empty()) return ValidationResult::kAccept;
    return m.data[0] % 3 == 0   ? ValidationResult::kReject
           : m.data[0] % 3 == 1 ? ValidationResult::kIgnore
                                : ValidationResult::kAccept;
  });

  {
    asio::io_context io;
    std::vector<std::shared_ptr<YamuxSession>> sessions;
    const char* protos[2] = {kMeshsub12, kMeshsub11};
    for (int i = 0; i < 2; i++) {
      if (payload[i].empty()) continue;
      auto registered = host->Protocols();
      if (std::find(registered.begin(), registered.end(), protos[i]) == registered.end()) abort();
      auto conn = std::make_shared<BufferedConn>(std::make_shared<MemConn>(PeerStreamFrames(payload[i], 16384), 65536));
      YamuxOptions opts;
      opts.keepalive_interval = std::chrono::seconds(0);
      auto session = std::make_shared<YamuxSession>(conn, false, asio::make_strand(io), opts);
      PeerID remote = k.id[i];
      std::string proto = protos[i];
      session->SetInboundHandler([&router, remote, proto](std::shared_ptr<YamuxStream> ys) {
        auto st = std::make_shared<Stream>(ys, remote, *Multiaddr::Parse("/ip4/10.0.0.1/tcp/4001"));
        st->SetProtocol(proto);
        asio::co_spawn(ys->strand(), router->HandleInbound(st), asio::detached);
      });
      session->Start();
      sessions.push_back(session);
    }
    io.run();
  }
  if (heartbeat) router->Heartbeat();

  // FUZZ_STATS=1 shows what an input reached (replaying one seed shows
  // that held-key messages are accepted and others rejected).
  if (getenv("FUZZ_STATS")) {
    auto st = router->Stats();
    fprintf(stderr, "received %llu rejected %llu ignored %llu duplicates %llu mesh(blocks) %zu\n",
            (unsigned long long)st.received, (unsigned long long)st.rejected, (unsigned long long)st.ignored,
            (unsigned long long)st.duplicates, router->MeshPeers("blocks").size());
  }
  router->Stop();
  for (int i = 0; i < 2000 && !router->Idle(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  host->Stop();
  router.reset();
  host.reset();
  return 0;
}

// Structure-aware mutation: one frame's RPC is decoded and a field changed
// (subscriptions, published messages with held or unknown authors, IHAVE,
// IWANT, GRAFT, PRUNE with peer exchange, IDONTWANT, repeated counts), using
// the one-byte author and nine-byte ID forms the target expands, then
// encoded again; frames may also be repeated, dropped or sent by the other
// peer. Inputs that do not split or decode get byte mutation.
namespace {

std::string pickTopic(fuzz::MutRng& r) {
  switch (r(4)) {
    case 0: return "votes";
    case 1: return "t" + std::to_string(r(5));
    default: return "blocks";
  }
}

Bytes pickAuthor(fuzz::MutRng& r) {
  if (r(6) == 0) return r.bytes(40);
  return Bytes{static_cast<uint8_t>(r(3))};
}

Bytes pickID(fuzz::MutRng& r) {
  if (r(6) == 0) return r.bytes(48);
  Bytes id{static_cast<uint8_t>(r(3))};
  for (int i = 0; i < 7; i++) id.push_back(0);
  id.push_back(static_cast<uint8_t>(r(4)));
  return id;
}

std::vector<Bytes> pickIDs(fuzz::MutRng& r) {
  std::vector<Bytes> ids;
  size_t n = r(5) == 0 ? r(300) : r(4) + 1;
  for (size_t i = 0; i < n; i++) ids.push_back(pickID(r));
  return ids;
}

PubSubMessagePB pickMessage(fuzz::MutRng& r) {
  PubSubMessagePB m;
  if (r(8)) m.from = pickAuthor(r);
  m.data = r.bytes(32);
  if (r(8)) {
    Bytes seq(8, 0);
    seq[7] = static_cast<uint8_t>(r(8));
    m.seqno = r(6) == 0 ? r.bytes(12) : seq;
  }
  m.topic = pickTopic(r);
  if (r(6)) m.signature = r(5) == 0 ? r.bytes(64) : Bytes{};  // empty: the target signs
  if (r(8) == 0) m.key = r.bytes(40);
  return m;
}

template <typename T, typename F>
void mutateList(fuzz::MutRng& r, std::vector<T>& v, F make) {
  switch (r(4)) {
    case 0: v.clear(); break;
    case 1: v.push_back(make()); break;
    case 2:
      if (!v.empty()) {
        T copy = v[r(static_cast<uint32_t>(v.size()))];
        size_t n = r(4) == 0 ? r(100) : 1;
        for (size_t i = 0; i < n; i++) v.push_back(copy);
      }
      break;
    default:
      if (!v.empty()) v[r(static_cast<uint32_t>(v.size()))] = make();
      break;
  }
}

void mutateRpc(fuzz::MutRng& r, RpcPB& rpc) {
  switch (r(8)) {
    case 0: mutateList(r, rpc.subscriptions, [&] { return SubOptsPB{r.coin(), pickTopic(r)}; }); break;
    case 1: mutateList(r, rpc.publish, [&] { return pickMessage(r); }); break;
    case 2:
      if (!rpc.publish.empty()) {
        auto& m = rpc.publish[r(static_cast<uint32_t>(rpc.publish.size()))];
        switch (r(4)) {
          case 0: m.from = pickAuthor(r); break;
          case 1: {
            Bytes d = m.data.value_or(Bytes{});
            r.mutate(d, d.size() * 2 + 8);
            m.data = d;
            break;
          }
          case 2: m.signature = Bytes{}; break;
          default: m.topic = pickTopic(r); break;
        }
      }
      break;
    case 3: mutateList(r, rpc.control.ihave, [&] { return ControlIHavePB{pickTopic(r), pickIDs(r)}; }); break;
    case 4: mutateList(r, rpc.control.iwant, [&] { return pickIDs(r); }); break;
    case 5: mutateList(r, rpc.control.graft, [&] { return pickTopic(r); }); break;
    case 6:
      mutateList(r, rpc.control.prune, [&] {
        ControlPrunePB p;
        p.topic = pickTopic(r);
        size_t n = r(4);
        for (size_t i = 0; i < n; i++) p.peers.push_back(r(6) ? Bytes{static_cast<uint8_t>(r(3))} : r.bytes(40));
        if (r.coin()) p.backoff = r(3) == 0 ? r(0xffffffffu) : r(120);
        return p;
      });
      break;
    default: mutateList(r, rpc.control.idontwant, [&] { return pickIDs(r); }); break;
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  fuzz::MutRng r(seed);
  if (size < 3 || r(8) == 0) return LLVMFuzzerMutate(data, size, max_size);
  struct Frame {
    uint8_t flags;
    Bytes rpc;
  };
  std::vector<Frame> frames;
  size_t pos = 0;
  while (pos + 3 <= size) {
    size_t len = data[pos + 1] | (static_cast<size_t>(data[pos + 2]) << 8);
    if (len > size - pos - 3) return LLVMFuzzerMutate(data, size, max_size);
    frames.push_back({data[pos], Bytes(data + pos + 3, data + pos + 3 + len)});
    pos += 3 + len;
  }
  if (frames.empty() || pos != size) return LLVMFuzzerMutate(data, size, max_size);
  size_t i = r(static_cast<uint32_t>(frames.size()));
  switch (r(6)) {
    case 0: frames[i].flags ^= static_cast<uint8_t>(1 << r(2)); break;  // other peer, heartbeat
    case 1: {
      Frame copy = frames[i];
      frames.insert(frames.begin() + static_cast<ptrdiff_t>(i), std::move(copy));
      break;
    }
    case 2:
      if (frames.size() > 1) frames.erase(frames.begin() + static_cast<ptrdiff_t>(i));
      break;
    default: {
      auto rpc = DecodeRpc(frames[i].rpc);
      if (!rpc.ok()) return LLVMFuzzerMutate(data, size, max_size);
      mutateRpc(r, *rpc);
      frames[i].rpc = EncodeRpc(*rpc);
      break;
    }
  }
  Bytes out;
  for (const auto& f : frames) {
    if (f.rpc.size() > 0xffff) return LLVMFuzzerMutate(data, size, max_size);
    out.push_back(f.flags);
    out.push_back(static_cast<uint8_t>(f.rpc.size()));
    out.push_back(static_cast<uint8_t>(f.rpc.size() >> 8));
    out.insert(out.end(), f.rpc.begin(), f.rpc.end());
  }
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::copy(out.begin(), out.end(), data);
  return out.size();
}
