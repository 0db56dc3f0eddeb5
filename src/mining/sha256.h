// SHA-256 for the proof-of-indexing block format.
//
// Sha256 hashes whole messages through one reused OpenSSL EVP context per
// thread (OpenSSL 3 looks the algorithm up again on every one-shot call,
// which costs several times the hash itself on short inputs).
//
// Sha256Midstate serves the nonce search: it absorbs a constant prefix once
// and then finishes any number of different tails from that state, with no
// allocation per tail.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/sha.h>

namespace tallyrig {

using Digest32 = std::array<uint8_t, 32>;

Digest32 Sha256(std::string_view data);
// SHA-256 of SHA-256.
Digest32 Sha256d(std::string_view data);
// 64 lowercase hex digits, first byte first.
std::string DigestHex(const Digest32& d);

class Sha256Midstate {
 public:
  // Absorbs the prefix; tails are then hashed after it.
  void Reset(std::string_view prefix);
  // SHA-256(SHA-256(prefix || tail)).
  Digest32 DoubleHashWithTail(std::string_view tail) const;

 private:
  // The low-level context is a plain struct: copying it is the midstate
  // copy. EVP_MD_CTX_copy_ex would allocate a provider context per copy.
  SHA256_CTX prefix_state_;
};

}  // namespace tallyrig
