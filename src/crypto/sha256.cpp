// The low-level SHA256_* calls are deprecated in OpenSSL 3 but remain the
// only way to copy a hashing state without a heap allocation; they run the
// same (SHA-NI) block function as EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/sha256.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace tallyrig::crypto {
namespace {

// Fetched once for the life of the process; a crypto library without
// SHA-256 cannot run this node at all.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return md;
}

EVP_MD_CTX* NewCtx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) std::abort();
  return ctx;
}

// These calls fail only on allocation failure inside OpenSSL; nothing the
// node does can go on without its hashes then.
void Check(int rc) {
  if (rc != 1) std::abort();
}

Digest32 Final(EVP_MD_CTX* ctx) {
  Digest32 out{};
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx, out.data(), &len));
  if (len != out.size()) std::abort();
  return out;
}

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Sha256Hasher::Sha256Hasher() : ctx_(NewCtx()) {}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Hasher& Sha256Hasher::ForThread() {
  thread_local Sha256Hasher h;
  return h;
}

void Sha256Hasher::Begin() { Check(EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md(), nullptr)); }

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  Check(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()));
}

Digest32 Sha256Hasher::Finish() { return Final(static_cast<EVP_MD_CTX*>(ctx_)); }

Digest32 Sha256(std::span<const uint8_t> data) {
  Sha256Hasher& h = Sha256Hasher::ForThread();
  h.Begin();
  h.Update(data);
  return h.Finish();
}

Digest32 Sha256(std::string_view data) { return Sha256(AsBytes(data)); }

Digest32 Sha256d(std::span<const uint8_t> data) { return Sha256(Sha256(data)); }

Digest32 Sha256d(std::string_view data) { return Sha256d(AsBytes(data)); }

std::string DigestHex(const Digest32& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 0x0f];
  }
  return s;
}

Sha256Writer::Sha256Writer() : ctx_(NewCtx()) {
  Check(EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md(), nullptr));
}

Sha256Writer::~Sha256Writer() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Writer& Sha256Writer::Write(std::span<const uint8_t> data) {
  Check(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()));
  return *this;
}

Digest32 Sha256Writer::Finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Digest32 out = Final(ctx);
  Check(EVP_DigestInit_ex2(ctx, Sha256Md(), nullptr));
  return out;
}

Digest32 Sha256Writer::FinishDouble() { return Sha256(Finish()); }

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

}  // namespace tallyrig::crypto
