#include "chain/pow.h"

// g++ 12 reports false "may be used uninitialized" warnings inside
// Boost.Multiprecision's limb storage when a cpp_int is moved out of a
// temporary.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tallyrig::chain {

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
    t <<= 4;
    t |= v;
  }
  return t;
}

}  // namespace tallyrig::chain
