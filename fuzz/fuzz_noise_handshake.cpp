// The whole Noise XX handshake against a peer the target plays with keys it
// holds, in both roles: the peer answers each handshake message the node
// writes, so its message 2 (node initiating) or message 3 (node responding)
// decrypts, and the node's payload verification, key split and transport
// run. The node's own X25519 keys are seeded (a fuzz-build-only hook), so
// an input replays exactly.
//
// Input: [flags][tamper][chunk][payload length][payload bytes][transport]
//   flags bit 0: the node initiates (the peer responds), else the reverse
//   flags bits 1-3: the peer's payload: 0, 6, 7 valid; 1 the payload bytes
//     as they are; 2 signature over another static key; 3 one signature
//     byte flipped; 4 valid, but the node expects another peer; 5 valid
//     with the payload bytes as stream-muxer extensions
//   flags bits 4-5: what happens to the peer's handshake message: 0 nothing,
//     1 the byte at tamper flipped, 2 cut to tamper bytes, 3 its ephemeral
//     key replaced by the payload bytes (low-order and invalid points)
//   flags bit 6: the node expects the peer's real ID
// A handshake with a valid payload and no tampering must succeed, one with a
// bad signature or the wrong peer must fail; after success the transport
// bytes, framed by the peer, must read back exactly, and what the node
// writes must decrypt on the peer's side.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>

#include "p2p/security/noise.h"
#include "p2p_fuzz_conn.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

namespace {

using Hash = std::array<uint8_t, 32>;

PrivateKey seededIdentity(uint8_t n) {
  uint8_t seed[32] = {};
  seed[0] = n;
  seed[31] = 0xa5;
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

struct Identities {
  PrivateKey node = seededIdentity(1), peer = seededIdentity(2), other = seededIdentity(3);
};
const Identities& ids() {
  static const Identities i;
  return i;
}

// The peer's side of the handshake, written from the Noise framework
// independently of the node's code (only the AEAD is shared).
struct DhKey {
  EVP_PKEY* pkey = nullptr;
  Hash pub{};
  explicit DhKey(uint8_t n) {
    uint8_t priv[32];
    std::memset(priv, n, sizeof priv);
    pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
    size_t len = 32;
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1) abort();
  }
  ~DhKey() { EVP_PKEY_free(pkey); }
  std::optional<Hash> DH(std::span<const uint8_t> remote) const {
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size());
    if (!peer) return std::nullopt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Hash out;
    size_t n = 32;
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, out.data(), &n) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    if (!ok) return std::nullopt;
    return out;
  }
};

Hash hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Hash out;
  unsigned n = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

std::pair<Hash, Hash> hkdf(const Hash& ck, std::span<const uint8_t> ikm) {
  Hash t = hmac(ck, ikm);
  uint8_t one = 1;
  Hash a = hmac(t, {&one, 1});
  uint8_t buf[33];
  std::memcpy(buf, a.data(), 32);
  buf[32] = 2;
  return {a, hmac(t, buf)};
}

struct PeerState {
  Hash ck{}, h{};
  std::unique_ptr<NoiseCipher> k;
  PeerState() {
    std::memcpy(h.data(), "Noise_XX_25519_ChaChaPoly_SHA256", 32);
    ck = h;
    mixHash({});
  }
  void mixHash(std::span<const uint8_t> d) {
    Bytes all(h.begin(), h.end());
    all.insert(all.end(), d.begin(), d.end());
    Bytes s = Sha256(all);
    std::memcpy(h.data(), s.data(), 32);
  }
  void mixKey(const Hash& ikm) {
    auto [c, key] = hkdf(ck, ikm);
    ck = c;
    k = std::make_unique<NoiseCipher>();
    k->SetKey(key);
  }
  Bytes encryptAndHash(std::span<const uint8_t> p) {
    Bytes out(p.begin(), p.end());
    if (k) {
      out.resize(p.size() + kNoiseTagSize);
      if (!k->Encrypt(h, p, out.data()).ok()) abort();
    }
    mixHash(out);
    return out;
  }
  std::optional<Bytes> decryptAndHash(std::span<const uint8_t> c) {
    Bytes out(c.begin(), c.end());
    if (k) {
      if (c.size() < kNoiseTagSize) return std::nullopt;
      out.resize(c.size() - kNoiseTagSize);
      if (!k->Decrypt(h, c, out.data()).ok()) return std::nullopt;
    }
    mixHash(c);
    return out;
  }
  std::pair<std::unique_ptr<NoiseCipher>, std::unique_ptr<NoiseCipher>> split() {
    auto [a, b] = hkdf(ck, {});
    auto c1 = std::make_unique<NoiseCipher>(), c2 = std::make_unique<NoiseCipher>();
    c1->SetKey(a);
    c2->SetKey(b);
    return {std::move(c1), std::move(c2)};
  }
};

Bytes sigMessage(std::span<const uint8_t> static_pub) {
  std::string p = "noise-libp2p-static-key:";
  Bytes m(p.begin(), p.end());
  m.insert(m.end(), static_pub.begin(), static_pub.end());
  return m;
}

// A Conn whose reads hand out what the peer has queued so far (0, the end,
// once it is empty) and whose writes go straight to the peer, which queues
// its answer before the node reads again.
class ScriptConn : public Conn {
 public:
  ScriptConn(size_t chunk, std::function<void(std::span<const uint8_t>)> on_write)
      : chunk_(chunk), on_write_(std::move(on_write)) {}
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return Error("closed", ErrorKind::kClosed);
    size_t n = std::min({buf.size(), chunk_, in.size()});
    std::copy_n(in.begin(), n, buf.begin());
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }
  Task<Status> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return Error("closed", ErrorKind::kClosed);
    on_write_(data);
    co_return Ok();
  }
  void Close() override { closed_ = true; }
  std::deque<uint8_t> in;

 private:
  size_t chunk_;
  std::function<void(std::span<const uint8_t>)> on_write_;
  bool closed_ = false;
};

void frame(std::deque<uint8_t>& q, std::span<const uint8_t> m) {
  q.push_back(static_cast<uint8_t>(m.size() >> 8));
  q.push_back(static_cast<uint8_t>(m.size()));
  q.insert(q.end(), m.begin(), m.end());
}

// Splits written bytes into Noise frames.
struct Frames {
  Bytes buf;
  std::optional<Bytes> next() {
    if (buf.size() < 2) return std::nullopt;
    size_t n = static_cast<size_t>(buf[0] << 8 | buf[1]);
    if (buf.size() < 2 + n) return std::nullopt;
    Bytes m(buf.begin() + 2, buf.begin() + 2 + static_cast<ptrdiff_t>(n));
    buf.erase(buf.begin(), buf.begin() + 2 + static_cast<ptrdiff_t>(n));
    return m;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool node_initiates = data[0] & 1;
  const int mode = (data[0] >> 1) & 7;
  const int tamper = (data[0] >> 4) & 3;
  const bool expect_real = data[0] & 0x40;
  const uint8_t tamper_at = data[1];
  const size_t chunk = data[2] * 5 + 1;
  size_t plen = std::min<size_t>(data[3], size - 4);
  std::span<const uint8_t> fuzz_payload(data + 4, plen);
  std::span<const uint8_t> transport(data + 4 + plen, size - 4 - plen);
  const bool valid = (mode == 0 || mode == 5 || mode == 6 || mode == 7) && tamper == 0;

  NoiseSeedKeysForFuzzing(uint64_t{data[0]} << 8 | data[1]);
  const auto& I = ids();
  DhKey ps(0x31), pe(0x47);  // the peer's static and ephemeral keys
  PeerState st;
  std::unique_ptr<NoiseCipher> peer_send, peer_recv;
  bool peer_failed = false;
  Bytes node_static;

  auto payload = [&]() {
    NoiseHandshakePayload p;
    p.identity_key = I.peer.GetPublic().Marshal();
    if (mode == 2) {
      DhKey wrong(0x55);
      p.identity_sig = I.peer.Sign(sigMessage(wrong.pub)).value();
    } else {
      p.identity_sig = I.peer.Sign(sigMessage(ps.pub)).value();
    }
    if (mode == 3 && !p.identity_sig.empty()) p.identity_sig[tamper_at % p.identity_sig.size()] ^= 0x01;
    if (mode == 5)
      for (size_t i = 0; i < fuzz_payload.size(); i += 8)
        p.stream_muxers.emplace_back(AsText(fuzz_payload.subspan(i, std::min<size_t>(8, fuzz_payload.size() - i))));
    return mode == 1 ? Bytes(fuzz_payload.begin(), fuzz_payload.end()) : p.Encode();
  };
  auto ephemeral = [&]() -> Bytes {
    if (tamper == 3) return Bytes(fuzz_payload.begin(), fuzz_payload.end());
    return Bytes(pe.pub.begin(), pe.pub.end());
  };
  auto send = [&](ScriptConn& c, Bytes m) {
    if (tamper == 1 && !m.empty()) m[tamper_at % m.size()] ^= 0x80;
    if (tamper == 2 && tamper_at < m.size()) m.resize(tamper_at);
    frame(c.in, m);
  };
  // The node's payload must verify on the peer's side like any peer's would.
  auto checkNodePayload = [&](std::span<const uint8_t> p) {
    auto np = NoiseHandshakePayload::Decode(p);
    if (!np.ok() || np->identity_key != I.node.GetPublic().Marshal()) abort();
    auto key = PublicKey::Unmarshal(np->identity_key);
    if (!key.ok() || !key->Verify(sigMessage(node_static), np->identity_sig)) abort();
  };

  Frames written;
  int step = 0;
  std::shared_ptr<ScriptConn> conn;
  // Whatever the node writes, an honest peer can process it unless the
  // peer's own message was tampered with (then the transcripts differ).
  auto fail = [&]() {
    if (tamper == 0) abort();
    peer_failed = true;
  };
  conn = std::make_shared<ScriptConn>(chunk, [&](std::span<const uint8_t> w) {
    written.buf.insert(written.buf.end(), w.begin(), w.end());
    if (peer_send) return;  // transport: collected below
    auto m = written.next();
    if (!m || peer_failed) return;
    if (node_initiates && step == 0) {
      // <- e from the node; answer e, ee, s, es.
      step = 1;
      if (m->size() != 32) return fail();
      st.mixHash(*m);
      if (!st.decryptAndHash({})) return fail();
      Bytes e = ephemeral();
      st.mixHash(e);
      Bytes m2 = e;
      auto ee = pe.DH(*m);
      if (!ee) return fail();
      st.mixKey(*ee);
      Bytes cs = st.encryptAndHash(ps.pub);
      auto es = ps.DH(*m);
      if (!es) return fail();
      st.mixKey(*es);
      Bytes p2 = st.encryptAndHash(payload());
      m2.insert(m2.end(), cs.begin(), cs.end());
      m2.insert(m2.end(), p2.begin(), p2.end());
      send(*conn, m2);
    } else if (node_initiates && step == 1) {
      // -> s, se from the node.
      step = 2;
      auto s = st.decryptAndHash(std::span<const uint8_t>(*m).first(std::min<size_t>(48, m->size())));
      if (!s || m->size() < 48) return fail();
      node_static = *s;
      auto se = pe.DH(*s);
      if (!se) return fail();
      st.mixKey(*se);
      auto p3 = st.decryptAndHash(std::span<const uint8_t>(*m).subspan(48));
      if (!p3) return fail();
      checkNodePayload(*p3);
      auto [c1, c2] = st.split();
      peer_send = std::move(c2);
      peer_recv = std::move(c1);
    } else if (!node_initiates && step == 1) {
      // e, ee, s, es from the node; answer s, se.
      step = 2;
      if (m->size() < 32 + 48 + kNoiseTagSize) return fail();
      std::span<const uint8_t> re(m->data(), 32);
      st.mixHash(re);
      auto ee = pe.DH(re);
      if (!ee) return fail();
      st.mixKey(*ee);
      auto s = st.decryptAndHash(std::span<const uint8_t>(*m).subspan(32, 48));
      if (!s) return fail();
      node_static = *s;
      auto es = pe.DH(*s);
      if (!es) return fail();
      st.mixKey(*es);
      auto p2 = st.decryptAndHash(std::span<const uint8_t>(*m).subspan(80));
      if (!p2) return fail();
      checkNodePayload(*p2);
      Bytes m3 = st.encryptAndHash(ps.pub);
      auto se = ps.DH(re);
      if (!se) return fail();
      st.mixKey(*se);
      Bytes p3 = st.encryptAndHash(payload());
      m3.insert(m3.end(), p3.begin(), p3.end());
      send(*conn, m3);
      auto [c1, c2] = st.split();
      peer_send = std::move(c1);
      peer_recv = std::move(c2);
    }
  });
  if (!node_initiates) {
    // -> e from the peer, with an empty payload.
    Bytes e = ephemeral();
    st.mixHash(e);
    Bytes m1 = e;
    Bytes p1 = st.encryptAndHash({});
    m1.insert(m1.end(), p1.begin(), p1.end());
    send(*conn, m1);
    step = 1;
  }

  std::optional<PeerID> expected;
  if (expect_real) expected = PeerID::FromPublicKey(I.peer.GetPublic());
  if (mode == 4) expected = PeerID::FromPublicKey(I.other.GetPublic());

  asio::io_context io;
  bool ok = false;
  Bytes got;
  Bytes node_sent(transport.rbegin(), transport.rend());
  auto run = [&]() -> Task<void> {
    auto bc = std::make_shared<BufferedConn>(conn);
    auto r = co_await NoiseHandshake(bc, I.node, node_initiates, expected);
    if (!r.ok()) co_return;
    ok = true;
    auto nc = *r;
    // The node may only finish a handshake the peer finished too.
    if (!peer_send) abort();
    if (nc->RemotePeer() != PeerID::FromPublicKey(I.peer.GetPublic())) abort();
    // The peer frames the transport bytes in pieces of sizes they choose.
    written.buf.clear();
    for (size_t off = 0; off < transport.size();) {
      size_t n = std::min<size_t>(transport.size() - off, transport[off] * 61 + 1);
      Bytes f(n + kNoiseTagSize);
      if (!peer_send->Encrypt({}, transport.subspan(off, n), f.data()).ok()) abort();
      frame(conn->in, f);
      off += n;
    }
    std::array<uint8_t, 777> buf;
    for (;;) {
      auto n = co_await nc->ReadSome(buf);
      if (!n.ok() || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    if (!(co_await nc->Write(node_sent)).ok()) abort();
  };
  asio::co_spawn(io, run, asio::detached);
  io.run();
  NoiseSeedKeysForFuzzing(std::nullopt);

  if (valid && !ok) abort();
  if ((mode == 2 || mode == 3 || mode == 4) && ok) abort();
  if (ok) {
    if (got != Bytes(transport.begin(), transport.end())) abort();
    Bytes back;
    while (auto f = written.next()) {
      if (f->size() < kNoiseTagSize) abort();
      Bytes p(f->size() - kNoiseTagSize);
      if (!peer_recv->Decrypt({}, *f, p.data()).ok()) abort();
      back.insert(back.end(), p.begin(), p.end());
    }
    if (back != node_sent || !written.buf.empty()) abort();
  }
  return 0;
}
