// The hashes built on SHA-256: Bitcoin's HASH160 (RIPEMD-160 of SHA-256),
// which names the key an address pays to, and HMAC-SHA256, the key
// derivation of the Noise handshake.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/sha256.h"

namespace tallyrig::crypto {

using Hash160Bytes = std::array<uint8_t, 20>;

Hash160Bytes Hash160(std::span<const uint8_t> data);
Digest32 HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace tallyrig::crypto
