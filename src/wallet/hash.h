// SHA-256, double SHA-256 and HASH160 (RIPEMD-160 of SHA-256) over OpenSSL's
// EVP interface. The digests are fetched once and each thread reuses its own
// context: OpenSSL 3 looks an algorithm up on every one-shot call, which
// costs more than hashing a short transaction preimage.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tallyrig {

using Hash256 = std::array<uint8_t, 32>;
using Hash160Bytes = std::array<uint8_t, 20>;

Hash256 Sha256(std::span<const uint8_t> data);
Hash256 DoubleSha256(std::span<const uint8_t> data);
Hash160Bytes Hash160(std::span<const uint8_t> data);

// Incremental SHA-256 for data written in pieces (signature preimages).
class Sha256Writer {
 public:
  Sha256Writer();
  ~Sha256Writer();
  Sha256Writer(const Sha256Writer&) = delete;
  Sha256Writer& operator=(const Sha256Writer&) = delete;

  Sha256Writer& Write(std::span<const uint8_t> data);
  // SHA-256 of everything written; the writer starts afresh afterwards.
  Hash256 Finish();
  // SHA-256 of Finish(), the digest Bitcoin signs and names things by.
  Hash256 FinishDouble();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace tallyrig
