// The low-level SHA256_* calls are deprecated in OpenSSL 3 but remain the
// only way to copy a hashing state without a heap allocation; they run the
// same (SHA-NI) block function as EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "mining/sha256.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace tallyrig {
namespace {

struct EvpCtx {
  EvpCtx() : ctx(EVP_MD_CTX_new()), md(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}
  ~EvpCtx() {
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
  }
  EVP_MD_CTX* ctx;
  EVP_MD* md;
};

EvpCtx& ThreadCtx() {
  thread_local EvpCtx c;
  return c;
}

}  // namespace

Digest32 Sha256(std::string_view data) {
  Digest32 out{};
  EvpCtx& c = ThreadCtx();
  unsigned int len = 0;
  // These calls fail only on allocation failure or a missing provider; the
  // process cannot hash blocks at all then.
  if (c.ctx == nullptr || c.md == nullptr || EVP_DigestInit_ex2(c.ctx, c.md, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(c.ctx, out.data(), &len) != 1) {
    std::abort();
  }
  return out;
}

Digest32 Sha256d(std::string_view data) {
  Digest32 h1 = Sha256(data);
  return Sha256(std::string_view(reinterpret_cast<const char*>(h1.data()), h1.size()));
}

std::string DigestHex(const Digest32& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 0x0f];
  }
  return s;
}

void Sha256Midstate::Reset(std::string_view prefix) {
  SHA256_Init(&prefix_state_);
  SHA256_Update(&prefix_state_, prefix.data(), prefix.size());
}

Digest32 Sha256Midstate::DoubleHashWithTail(std::string_view tail) const {
  SHA256_CTX c = prefix_state_;
  Digest32 h1;
  SHA256_Update(&c, tail.data(), tail.size());
  SHA256_Final(h1.data(), &c);
  Digest32 h2;
  SHA256_Init(&c);
  SHA256_Update(&c, h1.data(), h1.size());
  SHA256_Final(h2.data(), &c);
  return h2;
}

}  // namespace tallyrig
