// The node's one SHA-256, over OpenSSL. Every hash of the node (block and
// transaction digests, addresses, peer IDs, gossip message IDs, the DHT's
// keys) comes from here.
//
// Each thread reuses one EVP context with the algorithm fetched once:
// OpenSSL 3 looks an algorithm up again on every one-shot call, which costs
// several times the hash itself on the short inputs most callers have.
//
// Sha256Midstate serves the nonce search: it absorbs a constant prefix once
// and then finishes any number of different tails from that state, with no
// allocation per tail.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/sha.h>

namespace tallyrig::crypto {

using Digest32 = std::array<uint8_t, 32>;

Digest32 Sha256(std::span<const uint8_t> data);
Digest32 Sha256(std::string_view data);
// SHA-256 of SHA-256, the digest Bitcoin signs and names things by.
Digest32 Sha256d(std::span<const uint8_t> data);
Digest32 Sha256d(std::string_view data);
// 64 lowercase hex digits, first byte first.
std::string DigestHex(const Digest32& d);

// The calling thread's context, for a message hashed in pieces on a hot path
// (gossip message IDs). Begin, Update..., Finish; not reentrant.
class Sha256Hasher {
 public:
  static Sha256Hasher& ForThread();
  void Begin();
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view s) { Update(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
  Digest32 Finish();

  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher();

 private:
  Sha256Hasher();
  void* ctx_;  // EVP_MD_CTX
};

// A hash of its own, for data written in pieces over a longer time while
// other hashes run on the same thread (signature preimages).
class Sha256Writer {
 public:
  Sha256Writer();
  ~Sha256Writer();
  Sha256Writer(const Sha256Writer&) = delete;
  Sha256Writer& operator=(const Sha256Writer&) = delete;

  Sha256Writer& Write(std::span<const uint8_t> data);
  // SHA-256 of everything written; the writer starts afresh afterwards.
  Digest32 Finish();
  // SHA-256 of Finish().
  Digest32 FinishDouble();

 private:
  void* ctx_;  // EVP_MD_CTX
};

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

}  // namespace tallyrig::crypto
