#include "crypto/hash.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tallyrig::crypto {
namespace {

// Fetched once. The default provider of OpenSSL 3.0.7 and later carries
// RIPEMD-160, so no legacy provider is needed.
const EVP_MD* Ripemd160Md() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return md;
}

}  // namespace

Hash160Bytes Hash160(std::span<const uint8_t> data) {
  const Digest32 first = Sha256(data);
  Hash160Bytes out{};
  unsigned int len = 0;
  if (EVP_Digest(first.data(), first.size(), out.data(), &len, Ripemd160Md(), nullptr) != 1 || len != out.size()) {
    std::abort();  // only fails on allocation failure inside OpenSSL
  }
  return out;
}

Digest32 HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Digest32 out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

}  // namespace tallyrig::crypto
