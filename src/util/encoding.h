// Byte/text encodings shared by the wallet, the p2p identity and the stores.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tallyrig {

using Bytes = std::vector<uint8_t>;

std::string HexEncode(std::span<const uint8_t> data);
// Accepts upper and lower case; odd length or a non-hex digit fails.
Result<Bytes> HexDecode(std::string_view hex);

// Bitcoin alphabet; one '1' per leading zero byte.
std::string Base58Encode(std::span<const uint8_t> data);
// Fails with "bad character in encoding" on a character outside the
// alphabet, and with "encoded value too long" once the value needs more than
// max_bytes bytes. The work is linear in the text's length for a fixed
// max_bytes (the classic algorithm is quadratic), so outside text of any
// length is refused quickly; callers pass the largest value they accept.
inline constexpr size_t kBase58DefaultMaxBytes = 128;
Result<Bytes> Base58Decode(std::string_view text, size_t max_bytes = kBase58DefaultMaxBytes);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tallyrig
