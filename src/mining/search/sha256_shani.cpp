// The SHA-extensions kernel. This file alone is built with -msha -msse4.1;
// nothing in it runs before ShaNiSupported() said yes.
//
// SHA256RNDS2 has a latency of several cycles and each pair of rounds needs
// the previous pair's result, so one message alone leaves the unit idle
// most of the time. Two nonces are hashed side by side: their instruction
// streams are independent and the processor overlaps them.
#include "mining/search/sha256_kernels.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace tallyrig::mining::search_kernels {
namespace {

#define TR_INLINE inline __attribute__((always_inline))

TR_INLINE __m128i ByteSwapMask() { return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL); }

// The eight state words A..H as the two registers the round instruction
// works on: ABEF and CDGH (highest lane first).
TR_INLINE void LoadState(const uint32_t* st, __m128i& abef, __m128i& cdgh) {
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0xB1);
  __m128i u = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 4)), 0x1B);
  abef = _mm_alignr_epi8(t, u, 8);
  cdgh = _mm_blend_epi16(u, t, 0xF0);
}

// Back to words in order: lanes A,B,C,D and E,F,G,H.
TR_INLINE void Unpack(__m128i abef, __m128i cdgh, __m128i& abcd, __m128i& efgh) {
  __m128i t = _mm_shuffle_epi32(abef, 0x1B);
  __m128i u = _mm_shuffle_epi32(cdgh, 0xB1);
  abcd = _mm_blend_epi16(t, u, 0xF0);
  efgh = _mm_alignr_epi8(u, t, 8);
}

// 64 rounds over the message words in m (four quads per lane), for N
// independent lanes. The schedule is extended in place.
template <int N>
TR_INLINE void Rounds(__m128i (&s0)[N], __m128i (&s1)[N], __m128i (&m)[N][4]) {
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kK[4 * i]));
    __m128i msg[N];
#pragma GCC unroll 4
    for (int l = 0; l < N; ++l) {
      msg[l] = _mm_add_epi32(m[l][i & 3], k);
      s1[l] = _mm_sha256rnds2_epu32(s1[l], s0[l], msg[l]);
    }
    if (i >= 3 && i <= 14) {
#pragma GCC unroll 4
      for (int l = 0; l < N; ++l) {
        __m128i t = _mm_alignr_epi8(m[l][i & 3], m[l][(i + 3) & 3], 4);
        m[l][(i + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[l][(i + 1) & 3], t), m[l][i & 3]);
      }
    }
#pragma GCC unroll 4
    for (int l = 0; l < N; ++l) {
      msg[l] = _mm_shuffle_epi32(msg[l], 0x0E);
      s0[l] = _mm_sha256rnds2_epu32(s0[l], s1[l], msg[l]);
    }
    if (i >= 1 && i <= 12) {
#pragma GCC unroll 4
      for (int l = 0; l < N; ++l) m[l][(i + 3) & 3] = _mm_sha256msg1_epu32(m[l][(i + 3) & 3], m[l][i & 3]);
    }
  }
}

// One 64-byte block per lane.
template <int N>
TR_INLINE void Block(__m128i (&s0)[N], __m128i (&s1)[N], const uint8_t* const (&data)[N]) {
  const __m128i mask = ByteSwapMask();
  __m128i m[N][4];
  __m128i save0[N], save1[N];
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    for (int q = 0; q < 4; ++q)
      m[l][q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[l] + 16 * q)), mask);
    save0[l] = s0[l];
    save1[l] = s1[l];
  }
  Rounds<N>(s0, s1, m);
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    s0[l] = _mm_add_epi32(s0[l], save0[l]);
    s1[l] = _mm_add_epi32(s1[l], save1[l]);
  }
}

// First word of the threshold, for the quick decision most digests get.
struct Test {
  explicit Test(const HashThreshold& t)
      : mode(t.mode),
        first(static_cast<uint32_t>(t.bytes[0]) << 24 | static_cast<uint32_t>(t.bytes[1]) << 16 |
              static_cast<uint32_t>(t.bytes[2]) << 8 | t.bytes[3]),
        full(t) {}
  HashThreshold::Mode mode;
  uint32_t first;
  const HashThreshold& full;
};

// The second hash of N lanes whose first hash ended in (s0, s1); true and
// the digest in out for the first lane that passes, lane number in `lane`.
template <int N>
TR_INLINE bool SecondHash(const __m128i (&s0)[N], const __m128i (&s1)[N], __m128i ivA, __m128i ivC, const Test& test,
                          int& lane, uint8_t* out) {
  __m128i m[N][4];
  __m128i t0[N], t1[N];
  const __m128i pad = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  const __m128i len = _mm_set_epi32(256, 0, 0, 0);
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    Unpack(s0[l], s1[l], m[l][0], m[l][1]);
    m[l][2] = pad;
    m[l][3] = len;
    t0[l] = ivA;
    t1[l] = ivC;
  }
  Rounds<N>(t0, t1, m);
  for (int l = 0; l < N; ++l) {
    __m128i abcd, efgh;
    Unpack(_mm_add_epi32(t0[l], ivA), _mm_add_epi32(t1[l], ivC), abcd, efgh);
    if (test.mode == HashThreshold::kNone) continue;
    const uint32_t a = static_cast<uint32_t>(_mm_cvtsi128_si32(abcd));
    if (test.mode == HashThreshold::kSome && a > test.first) continue;
    const __m128i mask = ByteSwapMask();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(abcd, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(efgh, mask));
    if (test.mode == HashThreshold::kAll || a < test.first || test.full.Passes(out)) {
      lane = l;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ShaNiSupported() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

void CompressShaNi(uint32_t state[8], const uint8_t* blocks, size_t nblocks) {
  __m128i s0[1], s1[1];
  LoadState(state, s0[0], s1[0]);
  for (size_t b = 0; b < nblocks; ++b) {
    const uint8_t* const data[1] = {blocks + 64 * b};
    Block<1>(s0, s1, data);
  }
  __m128i abcd, efgh;
  Unpack(s0[0], s1[0], abcd, efgh);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

RunResult RunShaNi(const NonceRun& run) {
  RunResult r;
  __m128i midA, midC, ivA, ivC;
  LoadState(run.mid, midA, midC);
  LoadState(kIV, ivA, ivC);
  const Test test(*run.threshold);
  uint8_t* const lane0 = run.tail;
  uint8_t* const lane1 = run.scratch;
  std::memcpy(lane1, lane0, run.nblocks * 64);
  if (run.count > 1) IncrementDecimal(lane1 + run.digitsAt, run.digits);

  uint64_t i = 0;
  for (; i + 2 <= run.count; i += 2) {
    if (run.abort != nullptr && i % kAbortPoll == 0 && run.abort->load(std::memory_order_relaxed)) {
      r.hashed = i;
      return r;
    }
    __m128i s0[2] = {midA, midA}, s1[2] = {midC, midC};
    for (size_t b = 0; b < run.nblocks; ++b) {
      const uint8_t* const data[2] = {lane0 + 64 * b, lane1 + 64 * b};
      Block<2>(s0, s1, data);
    }
    int lane = 0;
    if (SecondHash<2>(s0, s1, ivA, ivC, test, lane, r.hash)) {
      r.found = static_cast<int64_t>(i) + lane;
      r.hashed = i + static_cast<uint64_t>(lane) + 1;
      return r;
    }
    // Two steps each; past the run's end lane 1's text may wrap, unused.
    IncrementDecimal(lane0 + run.digitsAt, run.digits);
    IncrementDecimal(lane0 + run.digitsAt, run.digits);
    IncrementDecimal(lane1 + run.digitsAt, run.digits);
    IncrementDecimal(lane1 + run.digitsAt, run.digits);
  }
  if (i < run.count) {
    // An odd count: the last nonce alone (lane 0 holds it).
    __m128i s0[1] = {midA}, s1[1] = {midC};
    for (size_t b = 0; b < run.nblocks; ++b) {
      const uint8_t* const data[1] = {lane0 + 64 * b};
      Block<1>(s0, s1, data);
    }
    int lane = 0;
    if (SecondHash<1>(s0, s1, ivA, ivC, test, lane, r.hash)) {
      r.found = static_cast<int64_t>(i);
      r.hashed = i + 1;
      return r;
    }
  }
  r.hashed = run.count;
  return r;
}

}  // namespace tallyrig::mining::search_kernels

#else  // not x86

namespace tallyrig::mining::search_kernels {

bool ShaNiSupported() { return false; }
void CompressShaNi(uint32_t state[8], const uint8_t* blocks, size_t nblocks) {
  CompressPortable(state, blocks, nblocks);
}
RunResult RunShaNi(const NonceRun& run) { return RunPortable(run); }

}  // namespace tallyrig::mining::search_kernels

#endif
