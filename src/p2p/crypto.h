// libp2p identity keys. The key protobuf (PublicKey/PrivateKey with a KeyType
// and the key bytes) is what peers exchange in the Noise handshake and in
// identify, and what the node stores as its identity. Ed25519 is the key we
// make; RSA, secp256k1 and ECDSA keys from other peers are parsed and their
// signatures verified, and such private keys can be loaded and used too.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "util/encoding.h"
#include "util/error.h"

namespace tallyrig::p2p {

enum class KeyType : int { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

const char* KeyTypeName(KeyType t);

// Opaque backend handle (OpenSSL or libsecp256k1 state).
struct KeyImpl;

class PublicKey {
 public:
  PublicKey() = default;
  // From the key protobuf.
  static Result<PublicKey> Unmarshal(std::span<const uint8_t> pb);
  // From the raw key bytes of the given type (the protobuf's Data field).
  static Result<PublicKey> FromRaw(KeyType type, std::span<const uint8_t> raw);

  KeyType type() const { return type_; }
  const Bytes& raw() const { return raw_; }
  // The key protobuf, deterministically encoded (fields in order).
  Bytes Marshal() const;
  // True only for a valid signature of msg by this key.
  bool Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;

  bool operator==(const PublicKey& o) const { return type_ == o.type_ && raw_ == o.raw_; }

 private:
  KeyType type_ = KeyType::kEd25519;
  Bytes raw_;
  std::shared_ptr<const KeyImpl> impl_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  // A new Ed25519 key from the operating system's secure random source.
  static Result<PrivateKey> GenerateEd25519();
  // From the key protobuf; any key type is accepted. An Ed25519 key must be
  // 64 bytes (seed then public key, which must match the seed).
  static Result<PrivateKey> Unmarshal(std::span<const uint8_t> pb);

  KeyType type() const { return type_; }
  bool valid() const { return impl_ != nullptr; }
  Result<Bytes> Marshal() const;
  const PublicKey& GetPublic() const { return pub_; }
  Result<Bytes> Sign(std::span<const uint8_t> msg) const;

 private:
  KeyType type_ = KeyType::kEd25519;
  Bytes raw_;
  PublicKey pub_;
  std::shared_ptr<const KeyImpl> impl_;
};

// SHA-256 of data, as the bytes a multihash or a key carries.
Bytes Sha256(std::span<const uint8_t> data);
// Fills out from the OS's secure random source; false on failure.
bool SecureRandom(std::span<uint8_t> out);

}  // namespace tallyrig::p2p
