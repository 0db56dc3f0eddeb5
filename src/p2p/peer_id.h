// Peer IDs: the multihash of a peer's public-key protobuf — the identity
// multihash when that protobuf is at most 42 bytes (Ed25519, secp256k1),
// SHA-256 otherwise (RSA, ECDSA). Text form is base58btc of the multihash
// ("12D3KooW…" for Ed25519, "Qm…" for SHA-256); the CIDv1 form (multibase
// base32 "b…", codec libp2p-key) is accepted on input.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "p2p/crypto.h"

namespace tallyrig::p2p {

class PeerID {
 public:
  PeerID() = default;
  static PeerID FromPublicKey(const PublicKey& key);
  // From multihash bytes; only identity and SHA-256 multihashes are peer IDs.
  static Result<PeerID> FromBytes(std::span<const uint8_t> mh);
  static Result<PeerID> Parse(std::string_view text);

  bool empty() const { return mh_.empty(); }
  const Bytes& bytes() const { return mh_; }
  std::string ToString() const;
  // The public key inlined in an identity multihash, when there is one.
  std::optional<PublicKey> ExtractPublicKey() const;
  // True when key is the key this ID was made from.
  bool MatchesKey(const PublicKey& key) const;

  bool operator==(const PeerID& o) const { return mh_ == o.mh_; }
  // Byte order, then length. Spelt out because g++ 12 misjudges the bounds
  // of the defaulted vector comparison and warns (-Wstringop-overread).
  std::strong_ordering operator<=>(const PeerID& o) const {
    const size_t n = std::min(mh_.size(), o.mh_.size());
    for (size_t i = 0; i < n; i++) {
      if (mh_[i] != o.mh_[i]) return mh_[i] <=> o.mh_[i];
    }
    return mh_.size() <=> o.mh_.size();
  }

 private:
  Bytes mh_;
};

}  // namespace tallyrig::p2p

template <>
struct std::hash<tallyrig::p2p::PeerID> {
  size_t operator()(const tallyrig::p2p::PeerID& p) const noexcept {
    return std::hash<std::string_view>{}(tallyrig::AsText(p.bytes()));
  }
};
