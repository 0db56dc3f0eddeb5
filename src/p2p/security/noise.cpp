#include "p2p/security/noise.h"

#include <cstring>

#include <openssl/crypto.h>

#include "crypto/hash.h"
#include "p2p/wire.h"

// Seeded handshake keys make a fuzz input replay exactly; a build that can
// seed them must never carry real traffic, so the hook exists only where the
// fuzz build says so.
#if defined(TALLYRIG_FUZZ_SEEDED_NOISE) && !defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
#error "seeded Noise keys are only for the fuzz build"
#endif

namespace tallyrig::p2p {

#ifdef TALLYRIG_FUZZ_SEEDED_NOISE
namespace {
std::optional<uint64_t> g_fuzz_seed;
uint64_t g_fuzz_keys = 0;
}  // namespace

void NoiseSeedKeysForFuzzing(std::optional<uint64_t> seed) {
  g_fuzz_seed = seed;
  g_fuzz_keys = 0;
}
#endif

namespace {

constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr char kSigPrefix[] = "noise-libp2p-static-key:";
// The handshake payload holds an identity key (RSA keys are the largest),
// its signature and small extensions.
constexpr size_t kMaxPayload = 8192;

using Hash = std::array<uint8_t, 32>;

Hash Sha256Cat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  crypto::Sha256Hasher& h = crypto::Sha256Hasher::ForThread();
  h.Begin();
  h.Update(a);
  h.Update(b);
  return h.Finish();
}

Hash HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) { return crypto::HmacSha256(key, data); }

// Noise's HKDF: two outputs from chaining key ck and input key material.
std::pair<Hash, Hash> Hkdf2(const Hash& ck, std::span<const uint8_t> ikm) {
  Hash temp = HmacSha256(ck, ikm);
  uint8_t one = 1;
  Hash o1 = HmacSha256(temp, {&one, 1});
  uint8_t buf[33];
  std::memcpy(buf, o1.data(), 32);
  buf[32] = 2;
  Hash o2 = HmacSha256(temp, buf);
  OPENSSL_cleanse(temp.data(), temp.size());
  return {o1, o2};
}

struct X25519Key {
  EVP_PKEY* pkey = nullptr;
  std::array<uint8_t, 32> pub{};
  X25519Key() {
#ifdef TALLYRIG_FUZZ_SEEDED_NOISE
    if (g_fuzz_seed) {
      uint8_t in[16], priv[32];
      for (int i = 0; i < 8; i++) {
        in[i] = static_cast<uint8_t>(*g_fuzz_seed >> (8 * i));
        in[8 + i] = static_cast<uint8_t>(g_fuzz_keys >> (8 * i));
      }
      g_fuzz_keys++;
      Bytes d = Sha256(in);
      std::memcpy(priv, d.data(), 32);
      pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
      size_t n = 32;
      if (pkey) EVP_PKEY_get_raw_public_key(pkey, pub.data(), &n);
      return;
    }
#endif
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1) {
      size_t n = 32;
      EVP_PKEY_get_raw_public_key(pkey, pub.data(), &n);
    }
    EVP_PKEY_CTX_free(ctx);
  }
  ~X25519Key() { EVP_PKEY_free(pkey); }
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  bool ok() const { return pkey != nullptr; }

  Result<Hash> DH(std::span<const uint8_t> remote_pub) const {
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_pub.data(), remote_pub.size());
    if (!peer) return Error("noise: bad remote key", ErrorKind::kInvalid);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Hash out;
    size_t n = 32;
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == 32;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    // OpenSSL rejects an all-zero shared secret (a low-order remote point).
    if (!ok) return Error("noise: key agreement failed", ErrorKind::kInvalid);
    return out;
  }
};

// The symmetric state of the handshake.
class Symmetric {
 public:
  Symmetric() {
    static_assert(sizeof(kProtocolName) - 1 == 32);
    std::memcpy(h_.data(), kProtocolName, 32);
    ck_ = h_;
    MixHash({});  // empty prologue
  }
  ~Symmetric() { OPENSSL_cleanse(ck_.data(), ck_.size()); }
  void MixHash(std::span<const uint8_t> data) { h_ = Sha256Cat(h_, data); }
  void MixKey(const Hash& ikm) {
    auto [ck, k] = Hkdf2(ck_, ikm);
    ck_ = ck;
    cipher_.SetKey(k);
    OPENSSL_cleanse(k.data(), k.size());
  }
  Bytes EncryptAndHash(std::span<const uint8_t> plain) {
    Bytes out;
    if (!cipher_.HasKey()) {
      out.assign(plain.begin(), plain.end());
    } else {
      out.resize(plain.size() + kNoiseTagSize);
      if (!cipher_.Encrypt(h_, plain, out.data()).ok()) out.clear();
    }
    MixHash(out);
    return out;
  }
  Result<Bytes> DecryptAndHash(std::span<const uint8_t> cipher) {
    Bytes out;
    if (!cipher_.HasKey()) {
      out.assign(cipher.begin(), cipher.end());
    } else {
      if (cipher.size() < kNoiseTagSize) return Error("noise: short handshake message", ErrorKind::kInvalid);
      out.resize(cipher.size() - kNoiseTagSize);
      TR_TRY(cipher_.Decrypt(h_, cipher, out.data()));
    }
    MixHash(cipher);
    return out;
  }
  std::pair<std::unique_ptr<NoiseCipher>, std::unique_ptr<NoiseCipher>> Split() {
    auto [k1, k2] = Hkdf2(ck_, {});
    auto c1 = std::make_unique<NoiseCipher>();
    auto c2 = std::make_unique<NoiseCipher>();
    c1->SetKey(k1);
    c2->SetKey(k2);
    OPENSSL_cleanse(k1.data(), 32);
    OPENSSL_cleanse(k2.data(), 32);
    return {std::move(c1), std::move(c2)};
  }

 private:
  Hash ck_, h_;
  NoiseCipher cipher_;
};

Task<Result<Bytes>> ReadFrame(BufferedConn& c) {
  uint8_t len[2];
  TR_CO_TRY(co_await c.ReadExact(len));
  Bytes b(static_cast<size_t>(len[0] << 8 | len[1]));
  TR_CO_TRY(co_await c.ReadExact(b));
  co_return b;
}

Task<Status> WriteFrame(BufferedConn& c, std::span<const uint8_t> msg) {
  if (msg.size() > kNoiseMaxFrame) co_return Error("noise: message too large");
  Bytes b;
  b.reserve(msg.size() + 2);
  b.push_back(static_cast<uint8_t>(msg.size() >> 8));
  b.push_back(static_cast<uint8_t>(msg.size()));
  b.insert(b.end(), msg.begin(), msg.end());
  co_return co_await c.Write(b);
}

Bytes SignedMessage(std::span<const uint8_t> static_pub) {
  Bytes m(kSigPrefix, kSigPrefix + sizeof(kSigPrefix) - 1);
  m.insert(m.end(), static_pub.begin(), static_pub.end());
  return m;
}

// Checks the remote's payload against its static key; returns its identity.
Result<std::pair<PeerID, PublicKey>> VerifyPayload(std::span<const uint8_t> payload_bytes,
                                                   std::span<const uint8_t> remote_static,
                                                   const std::optional<PeerID>& expected) {
  if (payload_bytes.size() > kMaxPayload) return Error("noise: handshake payload too large", ErrorKind::kInvalid);
  TR_ASSIGN(NoiseHandshakePayload p, NoiseHandshakePayload::Decode(payload_bytes));
  auto key = PublicKey::Unmarshal(p.identity_key);
  if (!key.ok()) return Error::Wrap("noise: bad identity key", key.error(), ErrorKind::kInvalid);
  if (!key->Verify(SignedMessage(remote_static), p.identity_sig))
    return Error("noise: invalid signature over static key", ErrorKind::kInvalid);
  PeerID id = PeerID::FromPublicKey(*key);
  if (expected && !expected->empty() && *expected != id)
    return Error(fmt::format("noise: peer id mismatch: expected {}, got {}", expected->ToString(), id.ToString()),
                 ErrorKind::kInvalid);
  return std::pair{id, std::move(key).value()};
}

}  // namespace

NoiseCipher::NoiseCipher() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
}

NoiseCipher::~NoiseCipher() {
  OPENSSL_cleanse(key_, sizeof key_);
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void NoiseCipher::SetKey(std::span<const uint8_t> key) {
  std::memcpy(key_, key.data(), 32);
  n_ = 0;
  has_key_ = true;
}

void NoiseCipher::Nonce(uint8_t out[12]) const {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; i++) out[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
}

Status NoiseCipher::Encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> in, uint8_t* out) {
  if (n_ == UINT64_MAX) return Error("noise: nonce exhausted");
  uint8_t nonce[12];
  Nonce(nonce);
  int len = 0;
  bool ok = EVP_EncryptInit_ex(enc_, nullptr, nullptr, key_, nonce) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(enc_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(enc_, out, &len, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(enc_, out + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, out + in.size()) == 1;
  if (!ok) return Error("noise: encrypt failed");
  n_++;
  return Ok();
}

Status NoiseCipher::Decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() < kNoiseTagSize) return Error("noise: short ciphertext", ErrorKind::kInvalid);
  if (n_ == UINT64_MAX) return Error("noise: nonce exhausted");
  uint8_t nonce[12];
  Nonce(nonce);
  size_t body = in.size() - kNoiseTagSize;
  uint8_t tag[16];
  std::memcpy(tag, in.data() + body, 16);  // out may overwrite in
  int len = 0;
  bool ok = EVP_DecryptInit_ex(dec_, nullptr, nullptr, key_, nonce) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(dec_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(dec_, out, &len, in.data(), static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptFinal_ex(dec_, out + len, &len) == 1;
  if (!ok) return Error("noise: decryption failed", ErrorKind::kInvalid);
  n_++;
  return Ok();
}

Bytes NoiseHandshakePayload::Encode() const {
  ProtoWriter w;
  w.Bytes(1, identity_key);
  w.Bytes(2, identity_sig);
  if (!stream_muxers.empty()) {
    ProtoWriter ext;
    for (const auto& m : stream_muxers) ext.String(2, m);
    w.Bytes(4, ext.data());
  }
  return w.Take();
}

Result<NoiseHandshakePayload> NoiseHandshakePayload::Decode(std::span<const uint8_t> b) {
  NoiseHandshakePayload p;
  ProtoReader r(b);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) break;
    if (r.type() != WireType::kBytes) continue;
    if (r.field() == 1) p.identity_key.assign(r.bytes().begin(), r.bytes().end());
    else if (r.field() == 2) p.identity_sig.assign(r.bytes().begin(), r.bytes().end());
    else if (r.field() == 4) {
      ProtoReader e(r.bytes());
      for (;;) {
        TR_ASSIGN(bool m, e.Next());
        if (!m) break;
        if (e.field() == 2 && e.type() == WireType::kBytes && p.stream_muxers.size() < 16)
          p.stream_muxers.emplace_back(AsText(e.bytes()));
      }
    }
  }
  if (p.identity_key.empty()) return Error("noise: payload without identity key", ErrorKind::kInvalid);
  return p;
}

namespace {
// Frames sealed before they go out in one network write.
constexpr size_t kWriteFrames = 4;
}  // namespace

NoiseConn::NoiseConn(std::shared_ptr<BufferedConn> inner, std::unique_ptr<NoiseCipher> send,
                     std::unique_ptr<NoiseCipher> recv, PeerID remote, PublicKey remote_key)
    : inner_(std::move(inner)),
      send_(std::move(send)),
      recv_(std::move(recv)),
      remote_(std::move(remote)),
      remote_key_(std::move(remote_key)) {}

NoiseConn::~NoiseConn() = default;

// Frames reach 64 KiB: a busy connection keeps its buffers from frame to
// frame, and gives them back once it has gone quiet, so that an idle one
// holds none of the size of its largest frame.
void NoiseConn::startQuietTimer(const asio::any_io_executor& ex) {
  quiet_.Init(ex, weak_from_this(), [this] { releaseBuffers(); });
}

void NoiseConn::releaseBuffers() {
  if (!writing_) out_.Free();
  if (!reading_ && plain_pos_ == plain_len_) {
    frame_.Free();
    plain_pos_ = plain_len_ = 0;
  }
}

Task<Result<size_t>> NoiseConn::ReadSome(std::span<uint8_t> buf) {
  if (!quiet_.Ready()) startQuietTimer(co_await asio::this_coro::executor);
  while (plain_pos_ == plain_len_) {
    uint8_t len[2];
    auto st = co_await inner_->ReadExact(len);
    if (!st.ok()) {
      // A peer that closes between frames ends the stream cleanly.
      if (st.error().Is(ErrorKind::kClosed) && inner_->Buffered() == 0) co_return size_t{0};
      co_return st.error();
    }
    size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    if (n < kNoiseTagSize) co_return Error("noise: short frame", ErrorKind::kInvalid);
    frame_.Ensure(n);
    std::span<uint8_t> frame(frame_.data.get(), n);
    reading_ = true;
    st = co_await inner_->ReadExact(frame);
    reading_ = false;
    TR_CO_TRY(st);
    quiet_.Touch();
    size_t plain = n - kNoiseTagSize;
    if (buf.size() >= plain && plain > 0) {
      TR_CO_TRY(recv_->Decrypt({}, frame, buf.data()));
      co_return plain;
    }
    TR_CO_TRY(recv_->Decrypt({}, frame, frame.data()));
    plain_pos_ = 0;
    plain_len_ = plain;
  }
  size_t n = std::min(buf.size(), plain_len_ - plain_pos_);
  std::memcpy(buf.data(), frame_.data.get() + plain_pos_, n);
  plain_pos_ += n;
  co_return n;
}

Task<Status> NoiseConn::Write(std::span<const uint8_t> data) {
  if (!quiet_.Ready()) startQuietTimer(co_await asio::this_coro::executor);
  quiet_.Touch();
  // A few frames go out per network write; a large write goes out that
  // much at a time, so it never sits in memory twice over.
  constexpr size_t kBatch = kWriteFrames * kNoiseMaxPlaintext;
  for (size_t base = 0; base < data.size(); base += kBatch) {
    auto part = data.subspan(base, std::min(kBatch, data.size() - base));
    size_t frames = (part.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
    size_t total = part.size() + frames * (2 + kNoiseTagSize);
    out_.Ensure(total);
    uint8_t* p = out_.data.get();
    for (size_t off = 0; off < part.size(); off += kNoiseMaxPlaintext) {
      size_t n = std::min(kNoiseMaxPlaintext, part.size() - off);
      size_t c = n + kNoiseTagSize;
      p[0] = static_cast<uint8_t>(c >> 8);
      p[1] = static_cast<uint8_t>(c);
      TR_CO_TRY(send_->Encrypt({}, part.subspan(off, n), p + 2));
      p += 2 + c;
    }
    writing_ = true;
    Status st = co_await inner_->Write(std::span<const uint8_t>(out_.data.get(), total));
    writing_ = false;
    TR_CO_TRY(st);
  }
  co_return Ok();
}

Task<Result<std::shared_ptr<NoiseConn>>> NoiseHandshake(std::shared_ptr<BufferedConn> c, const PrivateKey& identity,
                                                        bool initiator, std::optional<PeerID> expected) {
  X25519Key s, e;
  if (!s.ok() || !e.ok()) co_return Error("noise: key generation failed");
  TR_CO_ASSIGN(Bytes sig, identity.Sign(SignedMessage(s.pub)));
  NoiseHandshakePayload mine{identity.GetPublic().Marshal(), std::move(sig), {}};
  Bytes my_payload = mine.Encode();
  Symmetric ss;
  std::optional<std::pair<PeerID, PublicKey>> remote;

  if (initiator) {
    // -> e
    ss.MixHash(e.pub);
    Bytes m1(e.pub.begin(), e.pub.end());
    Bytes p1 = ss.EncryptAndHash({});
    m1.insert(m1.end(), p1.begin(), p1.end());
    TR_CO_TRY(co_await WriteFrame(*c, m1));
    // <- e, ee, s, es
    TR_CO_ASSIGN(Bytes m2, co_await ReadFrame(*c));
    if (m2.size() < 32 + 32 + kNoiseTagSize) co_return Error("noise: short handshake message", ErrorKind::kInvalid);
    std::span<const uint8_t> re(m2.data(), 32);
    ss.MixHash(re);
    TR_CO_ASSIGN(Hash ee, e.DH(re));
    ss.MixKey(ee);
    TR_CO_ASSIGN(Bytes rs, ss.DecryptAndHash(std::span<const uint8_t>(m2).subspan(32, 48)));
    TR_CO_ASSIGN(Hash es, e.DH(rs));
    ss.MixKey(es);
    TR_CO_ASSIGN(Bytes payload, ss.DecryptAndHash(std::span<const uint8_t>(m2).subspan(80)));
    TR_CO_ASSIGN(remote, VerifyPayload(payload, rs, expected));
    // -> s, se
    Bytes m3 = ss.EncryptAndHash(s.pub);
    TR_CO_ASSIGN(Hash se, s.DH(re));
    ss.MixKey(se);
    Bytes p3 = ss.EncryptAndHash(my_payload);
    m3.insert(m3.end(), p3.begin(), p3.end());
    TR_CO_TRY(co_await WriteFrame(*c, m3));
    auto [c1, c2] = ss.Split();
    co_return std::make_shared<NoiseConn>(c, std::move(c1), std::move(c2), remote->first, remote->second);
  }

  // <- e
  TR_CO_ASSIGN(Bytes m1, co_await ReadFrame(*c));
  if (m1.size() < 32) co_return Error("noise: short handshake message", ErrorKind::kInvalid);
  std::span<const uint8_t> re_span(m1.data(), 32);
  Bytes re(re_span.begin(), re_span.end());
  ss.MixHash(re);
  TR_CO_TRY(ss.DecryptAndHash(std::span<const uint8_t>(m1).subspan(32)));
  // -> e, ee, s, es
  ss.MixHash(e.pub);
  Bytes m2(e.pub.begin(), e.pub.end());
  TR_CO_ASSIGN(Hash ee, e.DH(re));
  ss.MixKey(ee);
  Bytes cs = ss.EncryptAndHash(s.pub);
  TR_CO_ASSIGN(Hash es, s.DH(re));
  ss.MixKey(es);
  Bytes p2 = ss.EncryptAndHash(my_payload);
  m2.insert(m2.end(), cs.begin(), cs.end());
  m2.insert(m2.end(), p2.begin(), p2.end());
  TR_CO_TRY(co_await WriteFrame(*c, m2));
  // <- s, se
  TR_CO_ASSIGN(Bytes m3, co_await ReadFrame(*c));
  if (m3.size() < 48 + kNoiseTagSize) co_return Error("noise: short handshake message", ErrorKind::kInvalid);
  TR_CO_ASSIGN(Bytes rs, ss.DecryptAndHash(std::span<const uint8_t>(m3).first(48)));
  TR_CO_ASSIGN(Hash se, e.DH(rs));
  ss.MixKey(se);
  TR_CO_ASSIGN(Bytes payload, ss.DecryptAndHash(std::span<const uint8_t>(m3).subspan(48)));
  TR_CO_ASSIGN(remote, VerifyPayload(payload, rs, expected));
  auto [c1, c2] = ss.Split();
  co_return std::make_shared<NoiseConn>(c, std::move(c2), std::move(c1), remote->first, remote->second);
}

}  // namespace tallyrig::p2p
