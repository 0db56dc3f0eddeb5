#include "wallet/keys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include <cstdlib>

namespace tallyrig::wallet {
namespace {

// One signing context for the whole process: created and randomised (blinding
// against side channels) once, then only read, which libsecp256k1 allows from
// any number of threads.
const secp256k1_context* Ctx() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) std::abort();
    std::array<uint8_t, 32> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) == 1) {
      // A failed randomisation leaves the context usable, only unblinded.
      [[maybe_unused]] int randomised = secp256k1_context_randomize(c, seed.data());
    }
    WipeBytes(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

}  // namespace

void WipeBytes(void* data, size_t len) {
  if (data != nullptr && len > 0) OPENSSL_cleanse(data, len);
}

SecretKey::~SecretKey() { WipeBytes(key_.data(), key_.size()); }

Result<SecretKey> SecretKey::FromBytes(std::span<const uint8_t> bytes32) {
  if (bytes32.size() != 32) return Error("invalid private key", ErrorKind::kInvalid);
  SecretKey k;
  std::copy(bytes32.begin(), bytes32.end(), k.key_.begin());
  if (secp256k1_ec_seckey_verify(Ctx(), k.key_.data()) != 1) {
    return Error("invalid private key", ErrorKind::kInvalid);
  }
  return k;
}

Result<SecretKey> SecretKey::Generate() {
  // A random 256-bit value is out of range with probability about 2^-128;
  // a few draws are more than enough.
  for (int i = 0; i < 8; ++i) {
    SecretKey k;
    if (RAND_bytes(k.key_.data(), static_cast<int>(k.key_.size())) != 1) {
      return Error("random source failed", ErrorKind::kIO);
    }
    if (secp256k1_ec_seckey_verify(Ctx(), k.key_.data()) == 1) return k;
  }
  return Error("random source gave no valid key");
}

Result<CompressedPubKey> SecretKey::PublicKey() const {
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_create(Ctx(), &pk, key_.data()) != 1) {
    return Error("invalid private key", ErrorKind::kInvalid);
  }
  CompressedPubKey out{};
  size_t len = out.size();
  if (secp256k1_ec_pubkey_serialize(Ctx(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED) != 1 || len != out.size()) {
    return Error("public key serialisation failed");
  }
  return out;
}

Result<Bytes> SecretKey::SignDigest(std::span<const uint8_t, 32> digest) const {
  secp256k1_ecdsa_signature sig;
  // A null nonce function selects RFC 6979.
  if (secp256k1_ecdsa_sign(Ctx(), &sig, digest.data(), key_.data(), nullptr, nullptr) != 1) {
    return Error("invalid private key", ErrorKind::kInvalid);
  }
  // libsecp256k1 already signs with low S; normalising keeps that guarantee
  // explicit should the library ever change.
  secp256k1_ecdsa_signature_normalize(Ctx(), &sig, &sig);
  std::array<uint8_t, 64> compact{};
  secp256k1_ecdsa_signature_serialize_compact(Ctx(), compact.data(), &sig);
  auto allZero = [](const uint8_t* p) {
    for (int i = 0; i < 32; ++i) {
      if (p[i] != 0) return false;
    }
    return true;
  };
  if (allZero(compact.data())) return Error("calculated R is zero");
  if (allZero(compact.data() + 32)) return Error("calculated S is zero");
  // R and S are minimal big-endian integers with a 0x00 in front when the
  // top bit is set: at most 2 + 2 * (2 + 33) = 72 bytes.
  Bytes der(72);
  size_t len = der.size();
  if (secp256k1_ecdsa_signature_serialize_der(Ctx(), der.data(), &len, &sig) != 1) {
    return Error("DER serialisation failed");
  }
  der.resize(len);
  return der;
}

std::string Base58CheckEncode(std::span<const uint8_t> payload) {
  Bytes buf(payload.begin(), payload.end());
  crypto::Digest32 check = crypto::Sha256d(payload);
  buf.insert(buf.end(), check.begin(), check.begin() + 4);
  return Base58Encode(buf);
}

std::string P2PKHAddressFromHash(const crypto::Hash160Bytes& pkh) {
  std::array<uint8_t, 21> payload{};
  payload[0] = 0x00;  // mainnet P2PKH
  std::copy(pkh.begin(), pkh.end(), payload.begin() + 1);
  return Base58CheckEncode(payload);
}

std::string P2PKHAddress(const CompressedPubKey& pub) { return P2PKHAddressFromHash(crypto::Hash160(pub)); }

}  // namespace tallyrig::wallet
