#include "crypto/address.h"

#include <algorithm>
#include <array>

#include "crypto/sha256.h"
#include "util/encoding.h"

namespace tallyrig::crypto {
namespace {

constexpr uint8_t kMainnetP2PKH = 0x00;
constexpr uint8_t kMainnetP2SH = 0x05;
constexpr uint8_t kTestnetP2PKH = 0x6f;
constexpr uint8_t kTestnetP2SH = 0xc4;
// Version, 20-byte hash, 4-byte checksum.
constexpr size_t kDecodedSize = 1 + 20 + 4;
// Base58 of 25 bytes is 26 to 34 characters (a leading zero byte gives one
// "1"); 35 leaves room to say "wrong length" rather than "too long".
constexpr size_t kMaxChars = 35;

}  // namespace

Status CheckRewardsAddress(std::string_view address) {
  auto invalid = [](std::string why) { return Error(std::move(why), ErrorKind::kInvalid); };
  if (address.empty()) return invalid("empty address");
  if (address.size() > kMaxChars) {
    return invalid(fmt::format("wrong length ({} characters; a P2PKH address has 26 to 34)", address.size()));
  }
  auto decoded = Base58Decode(address, kDecodedSize + 1);
  if (!decoded.ok()) {
    if (decoded.error().message() == "bad character in encoding") {
      return invalid("not Base58 (0, O, I, l and characters other than letters and digits never appear)");
    }
    return invalid("wrong length (decodes to more than 25 bytes)");
  }
  const Bytes& b = *decoded;
  if (b.size() != kDecodedSize) {
    return invalid(fmt::format("wrong length (decodes to {} bytes, a P2PKH address to 25)", b.size()));
  }
  const Digest32 check = Sha256d(std::span(b.data(), kDecodedSize - 4));
  if (!std::equal(check.begin(), check.begin() + 4, b.end() - 4))
    return invalid("checksum mismatch (a character is mistyped)");
  switch (b[0]) {
    case kMainnetP2PKH: return Ok();
    case kMainnetP2SH:
      return invalid("a P2SH script address (starts with 3); rewards need a P2PKH address (starts with 1)");
    case kTestnetP2PKH:
    case kTestnetP2SH: return invalid("a testnet address; rewards need a mainnet P2PKH address (starts with 1)");
    default: return invalid(fmt::format("not a P2PKH address (version byte 0x{:02x}, want 0x00)", b[0]));
  }
}

}  // namespace tallyrig::crypto
