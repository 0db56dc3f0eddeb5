// secp256k1 keys and ECDSA signatures over libsecp256k1, and the mainnet
// P2PKH address form. Signatures use the library's default nonce function
// (RFC 6979 with HMAC-SHA-256), so signing the same digest twice gives the
// same signature; S is always the low value and the encoding is strict DER
// without a sighash byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/hash.h"
#include "util/encoding.h"
#include "util/error.h"

namespace tallyrig::wallet {

using CompressedPubKey = std::array<uint8_t, 33>;

// A private key scalar. Its bytes are wiped when the object goes away.
class SecretKey {
 public:
  // Fails with "invalid private key" for zero or a value not below the
  // curve order.
  static Result<SecretKey> FromBytes(std::span<const uint8_t> bytes32);
  // A new key from OpenSSL's CSPRNG.
  static Result<SecretKey> Generate();

  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey();

  // 32 bytes, big-endian.
  const std::array<uint8_t, 32>& Raw() const { return key_; }
  // 0x02/0x03 then the 32-byte X coordinate.
  Result<CompressedPubKey> PublicKey() const;
  // DER signature (low S, no sighash byte) over a 32-byte digest, signed as
  // given. Errors: "calculated R is zero", "calculated S is zero", or the
  // library's refusal.
  Result<Bytes> SignDigest(std::span<const uint8_t, 32> digest) const;

 private:
  SecretKey() = default;
  std::array<uint8_t, 32> key_{};
};

// Base58 of payload followed by the first four bytes of its double SHA-256.
std::string Base58CheckEncode(std::span<const uint8_t> payload);

// Base58Check of 0x00 and the HASH160 of the key.
std::string P2PKHAddress(const CompressedPubKey& pub);
std::string P2PKHAddressFromHash(const crypto::Hash160Bytes& pkh);

// Overwrites memory that held key material, in a way the compiler keeps.
void WipeBytes(void* data, size_t len);

}  // namespace tallyrig::wallet
