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
// Fails with "bad character in encoding" on a character outside the alphabet.
Result<Bytes> Base58Decode(std::string_view text);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tallyrig
