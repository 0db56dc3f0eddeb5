#include "p2p/crypto.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <secp256k1.h>

#include "crypto/sha256.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {

struct KeyImpl {
  EVP_PKEY* pkey = nullptr;            // Ed25519, RSA, ECDSA
  secp256k1_pubkey secp_pub{};         // secp256k1 public
  std::array<uint8_t, 32> secp_sec{};  // secp256k1 private
  bool secp = false;
  ~KeyImpl() {
    if (pkey) EVP_PKEY_free(pkey);
    OPENSSL_cleanse(secp_sec.data(), secp_sec.size());
  }
};

namespace {

// Bounds on what a peer may send as a key: RSA keys of up to 8192 bits in DER.
constexpr size_t kMaxKeyBytes = 2048;

const secp256k1_context* Secp() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

// Holds a view, not a copy: the bytes under data must stay alive while it is used. Both Unmarshal
// functions end with a copy of them in raw_.
struct Decoded {
  KeyType type;
  std::span<const uint8_t> data;
};

Result<Decoded> DecodeKeyProto(std::span<const uint8_t> pb) {
  // The 16 extra bytes leave room for the framing: a 2048-byte key needs 2 bytes for the type
  // field and 3 for the tag and length of the data.
  if (pb.size() > kMaxKeyBytes + 16) return Error("key too large", ErrorKind::kInvalid);
  ProtoReader r(pb);
  std::optional<uint64_t> type;
  std::optional<std::span<const uint8_t>> data;
  // Other fields are skipped, and a repeated field overwrites the earlier one.
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) break;
    if (r.field() == 1 && r.type() == WireType::kVarint) type = r.varint();
    else if (r.field() == 2 && r.type() == WireType::kBytes) data = r.bytes();
  }
  if (!type || !data) return Error("key protobuf lacks type or data", ErrorKind::kInvalid);
  if (*type > 3) return Error(fmt::format("unknown key type {}", *type), ErrorKind::kInvalid);
  return Decoded{static_cast<KeyType>(*type), *data};
}

Bytes EncodeKeyProto(KeyType type, std::span<const uint8_t> data) {
  ProtoWriter w;
  w.Varint(1, static_cast<uint64_t>(type));
  w.Bytes(2, data);
  return w.Take();
}

// md is null for Ed25519, which hashes internally. Only a result of 1 counts as valid, so a
// malformed signature and an OpenSSL error both give false.
bool EvpVerify(EVP_PKEY* pkey, const EVP_MD* md, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Result<Bytes> EvpSign(EVP_PKEY* pkey, const EVP_MD* md, std::span<const uint8_t> msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return Error("sign: out of memory");
  size_t len = 0;
  Bytes sig;
  // A call without a buffer yields the maximum length; the real call then stores the length
  // written, which for ECDSA may be shorter, hence the second resize.
  bool ok = EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error("sign failed");
  return sig;
}

}  // namespace

const char* KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::kRSA: return "RSA";
    case KeyType::kEd25519: return "Ed25519";
    case KeyType::kSecp256k1: return "Secp256k1";
    case KeyType::kECDSA: return "ECDSA";
  }
  return "unknown";
}

Result<PublicKey> PublicKey::Unmarshal(std::span<const uint8_t> pb) {
  TR_ASSIGN(Decoded d, DecodeKeyProto(pb));
  return FromRaw(d.type, d.data);
}

Result<PublicKey> PublicKey::FromRaw(KeyType type, std::span<const uint8_t> raw) {
  if (raw.size() > kMaxKeyBytes) return Error("key too large", ErrorKind::kInvalid);
  auto impl = std::make_shared<KeyImpl>();
  switch (type) {
    case KeyType::kEd25519:
      if (raw.size() != 32) return Error("ed25519 public key must be 32 bytes", ErrorKind::kInvalid);
      impl->pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
      break;
    case KeyType::kSecp256k1:
      if (raw.size() != 33 && raw.size() != 65) return Error("bad secp256k1 public key length", ErrorKind::kInvalid);
      if (!secp256k1_ec_pubkey_parse(Secp(), &impl->secp_pub, raw.data(), raw.size()))
        return Error("bad secp256k1 public key", ErrorKind::kInvalid);
      impl->secp = true;
      break;
    case KeyType::kRSA:
    case KeyType::kECDSA: {
      const unsigned char* p = raw.data();
      impl->pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(raw.size()));
      if (impl->pkey && p != raw.data() + raw.size()) {
        EVP_PKEY_free(impl->pkey);
        impl->pkey = nullptr;
      }
      if (impl->pkey) {
        int id = EVP_PKEY_get_base_id(impl->pkey);
        if ((type == KeyType::kRSA) != (id == EVP_PKEY_RSA) || (type == KeyType::kECDSA && id != EVP_PKEY_EC))
          return Error("key type does not match its encoding", ErrorKind::kInvalid);
        if (type == KeyType::kRSA && EVP_PKEY_get_bits(impl->pkey) < 2048)
          return Error("rsa key too small", ErrorKind::kInvalid);
      }
      break;
    }
  }
  if (!impl->secp && !impl->pkey)
    return Error(fmt::format("bad {} public key", KeyTypeName(type)), ErrorKind::kInvalid);
  PublicKey k;
  k.type_ = type;
  k.raw_.assign(raw.begin(), raw.end());
  k.impl_ = std::move(impl);
  return k;
}

Bytes PublicKey::Marshal() const { return EncodeKeyProto(type_, raw_); }

bool PublicKey::Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  if (!impl_) return false;
  switch (type_) {
    case KeyType::kEd25519: return sig.size() == 64 && EvpVerify(impl_->pkey, nullptr, msg, sig);
    case KeyType::kSecp256k1: {
      secp256k1_ecdsa_signature s;
      if (!secp256k1_ecdsa_signature_parse_der(Secp(), &s, sig.data(), sig.size())) return false;
      secp256k1_ecdsa_signature_normalize(Secp(), &s, &s);
      Bytes digest = Sha256(msg);
      return secp256k1_ecdsa_verify(Secp(), &s, digest.data(), &impl_->secp_pub) == 1;
    }
    case KeyType::kRSA:
    case KeyType::kECDSA: return EvpVerify(impl_->pkey, EVP_sha256(), msg, sig);
  }
  return false;
}

// Builds the 64-byte private form, seed first and public key after it, and feeds its encoding to
// Unmarshal, so a generated key is checked and filled in like a loaded one.
Result<PrivateKey> PrivateKey::GenerateEd25519() {
  uint8_t seed[32];
  if (!SecureRandom(seed)) return Error("secure random source failed");
  Bytes pb;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  OPENSSL_cleanse(seed, sizeof seed);
  if (!pkey) return Error("ed25519 key creation failed");
  uint8_t raw[64];
  size_t n = 32;
  bool ok = EVP_PKEY_get_raw_private_key(pkey, raw, &n) == 1 && n == 32;
  n = 32;
  ok = ok && EVP_PKEY_get_raw_public_key(pkey, raw + 32, &n) == 1 && n == 32;
  EVP_PKEY_free(pkey);
  if (!ok) return Error("ed25519 key export failed");
  pb = EncodeKeyProto(KeyType::kEd25519, raw);
  OPENSSL_cleanse(raw, sizeof raw);
  auto k = Unmarshal(pb);
  OPENSSL_cleanse(pb.data(), pb.size());
  return k;
}

Result<PrivateKey> PrivateKey::Unmarshal(std::span<const uint8_t> pb) {
  TR_ASSIGN(Decoded d, DecodeKeyProto(pb));
  auto impl = std::make_shared<KeyImpl>();
  Bytes pub_raw;
  switch (d.type) {
    case KeyType::kEd25519: {
      // Older implementations appended the public key twice (96 bytes).
      if (d.data.size() != 64 && d.data.size() != 96)
        return Error("ed25519 private key must be 64 bytes", ErrorKind::kInvalid);
      // In the 96-byte form, bytes 32 to 63 hold the public key and 64 to 95 its repeat; the two
      // must agree.
      if (d.data.size() == 96 && !std::equal(d.data.begin() + 32, d.data.begin() + 64, d.data.begin() + 64))
        return Error("ed25519 private key repeats a different public key", ErrorKind::kInvalid);
      impl->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, d.data.data(), 32);
      if (!impl->pkey) return Error("bad ed25519 private key", ErrorKind::kInvalid);
      pub_raw.resize(32);
      size_t n = 32;
      if (EVP_PKEY_get_raw_public_key(impl->pkey, pub_raw.data(), &n) != 1)
        return Error("bad ed25519 private key", ErrorKind::kInvalid);
      // The public key derived from the seed must equal the stored one. Without this test an input
      // could pair a seed with a public key that its signatures do not match.
      if (!std::equal(pub_raw.begin(), pub_raw.end(), d.data.begin() + 32))
        return Error("ed25519 private key does not match its public key", ErrorKind::kInvalid);
      break;
    }
    case KeyType::kSecp256k1: {
      if (d.data.size() != 32) return Error("secp256k1 private key must be 32 bytes", ErrorKind::kInvalid);
      std::memcpy(impl->secp_sec.data(), d.data.data(), 32);
      if (!secp256k1_ec_seckey_verify(Secp(), impl->secp_sec.data()))
        return Error("bad secp256k1 private key", ErrorKind::kInvalid);
      secp256k1_pubkey pub;
      if (!secp256k1_ec_pubkey_create(Secp(), &pub, impl->secp_sec.data()))
        return Error("bad secp256k1 private key", ErrorKind::kInvalid);
      pub_raw.resize(33);
      size_t n = 33;
      secp256k1_ec_pubkey_serialize(Secp(), pub_raw.data(), &n, &pub, SECP256K1_EC_COMPRESSED);
      impl->secp = true;
      break;
    }
    case KeyType::kRSA:
    case KeyType::kECDSA: {
      if (d.data.size() > kMaxKeyBytes * 4) return Error("key too large", ErrorKind::kInvalid);
      const unsigned char* p = d.data.data();
      impl->pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(d.data.size()));
      if (!impl->pkey) return Error(fmt::format("bad {} private key", KeyTypeName(d.type)), ErrorKind::kInvalid);
      int id = EVP_PKEY_get_base_id(impl->pkey);
      if ((d.type == KeyType::kRSA && id != EVP_PKEY_RSA) || (d.type == KeyType::kECDSA && id != EVP_PKEY_EC))
        return Error("key type does not match its encoding", ErrorKind::kInvalid);
      unsigned char* out = nullptr;
      // With out null, i2d_PUBKEY allocates the DER buffer itself; it is copied and then released
      // with OPENSSL_free.
      int len = i2d_PUBKEY(impl->pkey, &out);
      if (len <= 0) return Error("bad private key", ErrorKind::kInvalid);
      pub_raw.assign(out, out + len);
      OPENSSL_free(out);
      break;
    }
  }
  // FromRaw applies the public rules here as well, so an RSA private key under 2048 bits is
  // refused at this step.
  TR_ASSIGN(PublicKey pub, PublicKey::FromRaw(d.type, pub_raw));
  PrivateKey k;
  k.type_ = d.type;
  k.raw_.assign(d.data.begin(), d.data.end());
  k.pub_ = std::move(pub);
  k.impl_ = std::move(impl);
  return k;
}

Result<Bytes> PrivateKey::Marshal() const {
  if (!impl_) return Error("no key");
  return EncodeKeyProto(type_, raw_);
}

Result<Bytes> PrivateKey::Sign(std::span<const uint8_t> msg) const {
  if (!impl_) return Error("no key");
  switch (type_) {
    case KeyType::kEd25519: return EvpSign(impl_->pkey, nullptr, msg);
    case KeyType::kSecp256k1: {
      Bytes digest = Sha256(msg);
      secp256k1_ecdsa_signature s;
      if (!secp256k1_ecdsa_sign(Secp(), &s, digest.data(), impl_->secp_sec.data(), nullptr, nullptr))
        return Error("sign failed");
      Bytes der(72);
      size_t n = der.size();
      secp256k1_ecdsa_signature_serialize_der(Secp(), der.data(), &n, &s);
      der.resize(n);
      return der;
    }
    case KeyType::kRSA:
    case KeyType::kECDSA: return EvpSign(impl_->pkey, EVP_sha256(), msg);
  }
  return Error("unknown key type");
}

Bytes Sha256(std::span<const uint8_t> data) {
  const crypto::Digest32 d = crypto::Sha256(data);
  return Bytes(d.begin(), d.end());
}

bool SecureRandom(std::span<uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

}  // namespace tallyrig::p2p
