#include "mining/pow.h"

// g++ 12 reports false "may be used uninitialized" warnings inside
// Boost.Multiprecision's limb storage when a cpp_int is moved out of a
// temporary.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tallyrig {

bool CheckDifficulty(std::string_view hash, int64_t difficulty) {
  if (difficulty <= 0) return true;
  if (difficulty > static_cast<int64_t>(hash.size())) return false;
  for (int64_t i = 0; i < difficulty; ++i) {
    if (hash[static_cast<size_t>(i)] != '0') return false;
  }
  return true;
}

bool CheckTarget(std::string_view hash, const Target& target) {
  auto h = ParseTargetHex(hash);
  return h.has_value() && *h <= target;
}

Target TargetFromDifficulty(int64_t difficulty) {
  int64_t d = difficulty < 1 ? 1 : (difficulty > 62 ? 62 : difficulty);
  // For d = 2 this is 2^248 - 1, two zeros and 62 f digits. The upper clamp of 62 leaves at least
  // 0xff as target.
  return (Target(1) << static_cast<unsigned>(4 * (64 - d))) - 1;
}

int64_t DifficultyFromTarget(const Target& target) {
  if (target <= 0) return 64;
  std::string hex = FormatTargetHex(target);
  int64_t n = 0;
  while (n < static_cast<int64_t>(hex.size()) && hex[static_cast<size_t>(n)] == '0') ++n;
  return n;
}

std::string FormatTargetHex(const Target& target) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  if (target > 0) {
    Target t = target;
    while (t > 0) {
      digits.push_back(kHex[static_cast<unsigned>(t & 0xf)]);
      t >>= 4;
    }
  }
  // Digits were collected lowest first, so zeros appended here become leading ones after the
  // reversal: 255 gives "ff", then 62 zeros, and reads back as 62 zeros and "ff".
  if (digits.size() < 64) digits.append(64 - digits.size(), '0');
  return std::string(digits.rbegin(), digits.rend());
}

std::optional<Target> ParseTargetHex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Target t = 0;
  for (char c : text) {
    unsigned v;
    if (c >= '0' && c <= '9') {
      v = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 16 + 15 = 31. Length is
    // not limited, so the result may exceed 256 bits.
    t <<= 4;
    t |= v;
  }
  return t;
}

void HeaderNonceHasher::SetHeader(const BlockHeader& h) {
  midstate_.Reset(fmt::format("{}:{}:{}:{}:{}:", h.Version, h.PrevHash, h.MerkleRoot, h.Timestamp, h.Bits));
  suffix_ = ":" + h.MinerAddress;
  // 20 characters hold any int64 in decimal, sign included.
  tail_.assign(20 + suffix_.size(), '\0');
  digits_ = 0;
}

Digest32 HeaderNonceHasher::Hash(int64_t nonce) {
  char* p = tail_.data();
  auto res = std::to_chars(p, p + 20, nonce);
  size_t n = static_cast<size_t>(res.ptr - p);
  // The suffix moves only when the nonce gains or loses a digit.
  if (n != digits_) {
    std::memcpy(p + n, suffix_.data(), suffix_.size());
    digits_ = n;
  }
  return midstate_.DoubleHashWithTail(std::string_view(p, n + suffix_.size()));
}

namespace {

// A 256-bit target as big-endian bytes, for comparing digests without
// converting each one to a number.
struct TargetBytes {
  enum { kNone, kSome, kAll } mode = kNone;
  Digest32 bytes{};

  explicit TargetBytes(const Target& t) {
    if (t < 0) return;
    if (t >= (Target(1) << 256)) {
      mode = kAll;
      return;
    }
    mode = kSome;
    Target v = t;
    for (int i = 31; i >= 0; --i) {
      bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<unsigned>(v & 0xff));
      v >>= 8;
    }
  }
  bool Passes(const Digest32& d) const {
    if (mode == kAll) return true;
    if (mode == kNone) return false;
    return std::memcmp(d.data(), bytes.data(), 32) <= 0;
  }
};

bool LeadingZeroNibbles(const Digest32& d, int64_t difficulty) {
  if (difficulty <= 0) return true;
  if (difficulty > 64) return false;
  int64_t full = difficulty / 2;
  for (int64_t i = 0; i < full; ++i) {
    if (d[static_cast<size_t>(i)] != 0) return false;
  }
  if (difficulty % 2 == 1 && (d[static_cast<size_t>(full)] >> 4) != 0) return false;
  return true;
}

template <typename Pass>
std::optional<PoWSolution> Search(BlockHeader& header, int64_t maxIterations, const Clock& clock, Pass pass) {
  if (maxIterations <= 0) return std::nullopt;
  const uint64_t start = static_cast<uint64_t>(header.Nonce);
  HeaderNonceHasher hasher;
  int64_t nonce = header.Nonce;
  for (int64_t i = 0; i < maxIterations; ++i) {
    // Wrapping arithmetic: a nonce past the int64 range continues at its
    // negative end instead of overflowing.
    nonce = static_cast<int64_t>(start + static_cast<uint64_t>(i));
    if (i % 10000 == 0) {
      header.Timestamp = UnixMillis(clock.Now());
      hasher.SetHeader(header);
    }
    Digest32 d = hasher.Hash(nonce);
    if (pass(d)) {
      header.Nonce = nonce;
      return PoWSolution{header, DigestHex(d)};
    }
  }
  header.Nonce = nonce;
  return std::nullopt;
}

}  // namespace

std::optional<PoWSolution> MineBlock(BlockHeader& header, int64_t maxIterations, const Clock& clock) {
  const int64_t bits = header.Bits;
  return Search(header, maxIterations, clock, [bits](const Digest32& d) { return LeadingZeroNibbles(d, bits); });
}

std::optional<PoWSolution> MineBlockWithTarget(BlockHeader& header, const Target& target, int64_t maxIterations,
                                               const Clock& clock) {
  TargetBytes tb(target);
  return Search(header, maxIterations, clock, [&tb](const Digest32& d) { return tb.Passes(d); });
}

}  // namespace tallyrig
