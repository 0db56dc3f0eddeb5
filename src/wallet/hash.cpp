/*
 * Computes the digests with OpenSSL along two paths. The one-shot functions share Digest, which
 * borrows the calling thread's context, while a Sha256Writer owns a context that stays initialised
 * between calls, so Write may follow construction or Finish directly. An OpenSSL failure ends the
 * process rather than yielding a wrong hash.
 */
#include "wallet/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tallyrig {
namespace {

// Fetched once for the life of the process. The default provider of OpenSSL
// 3.0.7 and later carries RIPEMD-160, so no legacy provider is needed.
const EVP_MD* Md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // a crypto library without SHA-256 cannot run this node
  return md;
}
const EVP_MD* Sha256Md() {
  // A function-local static is initialised once even when threads race to the first call, so later
  // calls only read the pointer.
  static const EVP_MD* md = Md("SHA256");
  return md;
}
const EVP_MD* Ripemd160Md() {
  static const EVP_MD* md = Md("RIPEMD160");
  return md;
}

// Lives as a thread_local, so its context is freed when the thread ends.
struct ThreadCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadCtx() { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* LocalCtx() {
  thread_local ThreadCtx t;
  if (t.ctx == nullptr) std::abort();
  return t.ctx;
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  EVP_MD_CTX* ctx = LocalCtx();
  unsigned int len = 0;
  // Initialising again discards whatever the previous digest left in the shared context. The len
  // check catches an N that does not match md, such as 20 with SHA-256.
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) {
    std::abort();  // only fails on allocation failure inside OpenSSL
  }
  return out;
}

}  // namespace

Hash256 Sha256(std::span<const uint8_t> data) { return Digest<32>(Sha256Md(), data); }

Hash256 DoubleSha256(std::span<const uint8_t> data) {
  Hash256 first = Sha256(data);
  return Sha256(first);
}

Hash160Bytes Hash160(std::span<const uint8_t> data) {
  Hash256 first = Sha256(data);
  return Digest<20>(Ripemd160Md(), first);
}

Sha256Writer::Sha256Writer() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md(), nullptr) != 1) std::abort();
}

Sha256Writer::~Sha256Writer() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Writer& Sha256Writer::Write(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
  return *this;
}

Hash256 Sha256Writer::Finish() {
  Hash256 out{};
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  // A finalised context takes no more data until it is initialised again, hence the second call
  // here.
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || EVP_DigestInit_ex2(ctx, Sha256Md(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

Hash256 Sha256Writer::FinishDouble() {
  // The second pass runs on the thread's context, as ctx_ is already set up for the next message.
  Hash256 first = Finish();
  return Sha256(first);
}

}  // namespace tallyrig
