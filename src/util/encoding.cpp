/*
 * Converts bytes to and from hex and Base58 text. Hex maps each byte to two digits independently,
 * while Base58 treats the input as one big number and converts its base by repeated
 * multiply-and-add over a digit buffer filled from the right. Leading zero bytes have no weight in
 * that number, so they are counted first and carried across as '1' characters. Decoding failures
 * come back as kInvalid errors.
 */
#include "util/encoding.h"

#include <algorithm>
#include <array>

namespace tallyrig {
namespace {

constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Accepts both cases; -1 marks a character that is not a hex digit.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); i++) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error("encoding/hex: odd length hex string", ErrorKind::kInvalid);
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = HexVal(hex[2 * i]);
    int lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[2 * i] : hex[2 * i + 1];
      // The cast keeps a byte of 0x80 or above from being printed as a negative number.
      return Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(bad)),
                   ErrorKind::kInvalid);
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// For the bytes 00 01 00, one zero is set aside; 01 gives the digit 1, then 00 makes it 256 = 4 *
// 58 + 24, the digits 4 and 24, so the result is "15R".
std::string Base58Encode(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) zeros++;
  // log(256)/log(58) < 1.37
  std::vector<uint8_t> b58((data.size() - zeros) * 138 / 100 + 1);
  size_t length = 0;
  for (size_t i = zeros; i < data.size(); i++) {
    int carry = data[i];
    size_t j = 0;
    // Every digit in use must be multiplied, even once the carry is 0, so the loop runs until j
    // reaches length as well.
    for (auto it = b58.rbegin(); (carry != 0 || j < length) && it != b58.rend(); ++it, ++j) {
      carry += 256 * (*it);
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    length = j;
  }
  auto it = b58.begin() + static_cast<long>(b58.size() - length);
  while (it != b58.end() && *it == 0) ++it;
  std::string out(zeros, '1');
  for (; it != b58.end(); ++it) out.push_back(kB58[*it]);
  return out;
}

// max_bytes limits the decoded size, leading zero bytes included; exactly max_bytes is accepted.
Result<Bytes> Base58Decode(std::string_view text, size_t max_bytes) {
  static const auto kMap = [] {
    std::array<int8_t, 256> m{};
    m.fill(-1);
    for (int i = 0; i < 58; i++) m[static_cast<unsigned char>(kB58[i])] = static_cast<int8_t>(i);
    return m;
  }();
  auto too_long = [] { return Error("encoded value too long", ErrorKind::kInvalid); };
  size_t zeros = 0;
  // Stopping here keeps zeros at or below max_bytes, so the unsigned subtraction for cap cannot
  // wrap.
  while (zeros < text.size() && text[zeros] == '1') {
    if (++zeros > max_bytes) return too_long();
  }
  // Each character costs a pass over the digits so far. Holding at most
  // max_bytes + 1 of them keeps the work linear in the text: the value
  // only grows with every further character, so once it needs more bytes
  // than allowed the text is refused.
  const size_t cap = std::min((text.size() - zeros) * 733 / 1000 + 1, max_bytes - zeros + 1);
  std::vector<uint8_t> b256(cap);
  size_t length = 0;
  for (size_t i = zeros; i < text.size(); i++) {
    int carry = kMap[static_cast<unsigned char>(text[i])];
    // Characters are checked as they are reached, so an overlong text may be refused before a bad
    // character further on is seen.
    if (carry < 0) return Error("bad character in encoding", ErrorKind::kInvalid);
    size_t j = 0;
    for (auto it = b256.rbegin(); (carry != 0 || j < length) && it != b256.rend(); ++it, ++j) {
      carry += 58 * (*it);
      *it = static_cast<uint8_t>(carry % 256);
      carry /= 256;
    }
    // A carry left over means the number no longer fits in cap bytes.
    if (carry != 0) return too_long();
    length = j;
  }
  auto it = b256.begin() + static_cast<long>(b256.size() - length);
  while (it != b256.end() && *it == 0) ++it;
  // The buffer may hold one byte more than allowed, so the final size still has to be checked,
  // without padding zeros.
  if (zeros + static_cast<size_t>(b256.end() - it) > max_bytes) return too_long();
  Bytes out(zeros, 0);
  out.insert(out.end(), it, b256.end());
  return out;
}

}  // namespace tallyrig
