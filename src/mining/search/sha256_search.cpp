#include "mining/search/sha256_search.h"

#include <charconv>
#include <cstring>

#include "mining/search/sha256_kernels.h"

namespace tallyrig::mining {

namespace search_kernels {
namespace {

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t LoadBE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline void StoreBE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void CompressPortable(uint32_t state[8], const uint8_t* blocks, size_t nblocks) {
  for (size_t b = 0; b < nblocks; ++b) {
    const uint8_t* p = blocks + 64 * b;
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], bb = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
      uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = bb;
      bb = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += bb;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

RunResult RunPortable(const NonceRun& run) {
  RunResult r;
  // The second hash's block: the first digest, then fixed padding for a
  // 32-byte message.
  uint8_t second[64] = {};
  second[32] = 0x80;
  second[62] = 0x01;
  for (uint64_t i = 0; i < run.count; ++i) {
    if (run.abort != nullptr && i % kAbortPoll == 0 && run.abort->load(std::memory_order_relaxed)) {
      r.hashed = i;
      return r;
    }
    uint32_t st[8];
    std::memcpy(st, run.mid, sizeof(st));
    CompressPortable(st, run.tail, run.nblocks);
    for (int w = 0; w < 8; ++w) StoreBE(second + 4 * w, st[w]);
    uint32_t st2[8];
    std::memcpy(st2, kIV, sizeof(st2));
    CompressPortable(st2, second, 1);
    uint8_t digest[32];
    for (int w = 0; w < 8; ++w) StoreBE(digest + 4 * w, st2[w]);
    if (run.threshold->Passes(digest)) {
      r.found = static_cast<int64_t>(i);
      r.hashed = i + 1;
      std::memcpy(r.hash, digest, 32);
      return r;
    }
    if (i + 1 < run.count) IncrementDecimal(run.tail + run.digitsAt, run.digits);
  }
  r.hashed = run.count;
  return r;
}

}  // namespace search_kernels

namespace sk = search_kernels;

std::vector<SearchKernel> AvailableSearchKernels() {
  std::vector<SearchKernel> ks;
  if (sk::ShaNiSupported()) ks.push_back(SearchKernel::kShaNi);
  ks.push_back(SearchKernel::kPortable);
  return ks;
}

SearchKernel BestSearchKernel() {
  static const SearchKernel best = AvailableSearchKernels().front();
  return best;
}

const char* SearchKernelName(SearchKernel k) {
  switch (k) {
    case SearchKernel::kShaNi: return "sha-ni";
    case SearchKernel::kPortable: return "portable";
  }
  return "?";
}

bool HashThreshold::Passes(const uint8_t* digest) const {
  if (mode == kAll) return true;
  if (mode == kNone) return false;
  return std::memcmp(digest, bytes.data(), 32) <= 0;
}

NonceSearch::NonceSearch(std::string_view prefix, std::string_view suffix, SearchKernel kernel)
    : kernel_(kernel == SearchKernel::kShaNi && !sk::ShaNiSupported() ? SearchKernel::kPortable : kernel),
      suffix_(suffix),
      totalFixed_(prefix.size() + suffix.size()) {
  std::memcpy(mid_, sk::kIV, sizeof(mid_));
  const size_t whole = prefix.size() / 64;
  const auto* p = reinterpret_cast<const uint8_t*>(prefix.data());
  if (kernel_ == SearchKernel::kShaNi) {
    sk::CompressShaNi(mid_, p, whole);
  } else {
    sk::CompressPortable(mid_, p, whole);
  }
  rest_.assign(prefix.substr(whole * 64));
}

namespace {

// How many nonces from n on share n's decimal length, at most `limit`. The
// int64 wrap (INT64_MAX to INT64_MIN) also ends a run. A negative nonce
// (reached only by wrapping) is a run of its own: a falling magnitude cannot
// be counted up in place.
uint64_t RunLength(int64_t n, uint64_t limit) {
  if (n < 0) return 1;
  const uint64_t v = static_cast<uint64_t>(n);
  uint64_t p = 10;
  while (p <= v && p <= UINT64_MAX / 10) p *= 10;
  const uint64_t last = p > static_cast<uint64_t>(INT64_MAX) ? static_cast<uint64_t>(INT64_MAX) : p - 1;
  const uint64_t len = last - v + 1;
  return len < limit ? len : limit;
}

}  // namespace

NonceSearch::Result NonceSearch::Find(int64_t first, uint64_t count, const HashThreshold& threshold,
                                      const std::atomic<bool>* abort) const {
  Result r;
  uint64_t done = 0;
  while (done < count) {
    const int64_t n = static_cast<int64_t>(static_cast<uint64_t>(first) + done);
    const uint64_t len = RunLength(n, count - done);
    Result sub = findRun(n, len, threshold, abort);
    r.hashed += sub.hashed;
    if (sub.found) {
      r.found = Found{static_cast<int64_t>(done) + sub.found->index, sub.found->hash};
      return r;
    }
    if (sub.hashed < len) return r;  // aborted
    done += len;
    if (n < 0 && abort != nullptr && abort->load(std::memory_order_relaxed)) return r;
  }
  return r;
}

NonceSearch::Result NonceSearch::findRun(int64_t first, uint64_t count, const HashThreshold& threshold,
                                         const std::atomic<bool>* abort) const {
  char text[24];
  const auto tc = std::to_chars(text, text + sizeof(text), first);
  const size_t digits = static_cast<size_t>(tc.ptr - text);

  const size_t used = rest_.size() + digits + suffix_.size();
  const size_t nblocks = (used + 9 + 63) / 64;
  // Most headers need two blocks here; a long miner address needs more.
  uint8_t small[2][4 * 64];
  std::vector<uint8_t> large;
  uint8_t* tail = small[0];
  uint8_t* scratch = small[1];
  if (nblocks > 4) {
    large.resize(2 * nblocks * 64);
    tail = large.data();
    scratch = tail + nblocks * 64;
  }
  std::memset(tail, 0, nblocks * 64);
  std::memcpy(tail, rest_.data(), rest_.size());
  std::memcpy(tail + rest_.size(), text, digits);
  std::memcpy(tail + rest_.size() + digits, suffix_.data(), suffix_.size());
  tail[used] = 0x80;
  const uint64_t bits = (totalFixed_ + digits) * 8;
  for (int i = 0; i < 8; ++i) tail[nblocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));

  sk::NonceRun run;
  std::memcpy(run.mid, mid_, sizeof(mid_));
  run.tail = tail;
  run.scratch = scratch;
  run.nblocks = nblocks;
  run.digitsAt = rest_.size();
  run.digits = digits;
  run.count = count;
  run.threshold = &threshold;
  run.abort = abort;
  const sk::RunResult rr = kernel_ == SearchKernel::kShaNi ? sk::RunShaNi(run) : sk::RunPortable(run);

  Result r;
  r.hashed = rr.hashed;
  if (rr.found >= 0) {
    Found f{rr.found, {}};
    std::memcpy(f.hash.data(), rr.hash, 32);
    r.found = f;
  }
  return r;
}

crypto::Digest32 NonceSearch::Hash(int64_t nonce) const {
  HashThreshold all;
  all.mode = HashThreshold::kAll;
  Result r = findRun(nonce, 1, all, nullptr);
  return r.found ? r.found->hash : crypto::Digest32{};
}

}  // namespace tallyrig::mining
