// The node's one BSV signing key: a secp256k1 private key with its compressed
// public key, its mainnet P2PKH address and its WIF text. A Wallet never
// changes after it is made; the daemon swaps whole wallets. The WIF text and
// the key bytes are wiped when a Wallet is destroyed, and neither is ever
// logged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/encoding.h"
#include "util/error.h"
#include "wallet/keys.h"

namespace tallyrig::wallet {

struct DecodedWIF {
  std::array<uint8_t, 32> KeyBytes{};  // wiped on destruction
  uint8_t Version = 0;                 // not examined: keys marked for any network load
  bool Compressed = false;             // the 38-byte form with the 0x01 marker
  ~DecodedWIF() { WipeBytes(KeyBytes.data(), KeyBytes.size()); }
};

// Base58 text of version, 32-byte key, [0x01,] checksum. Errors: "bad
// character in encoding", "malformed private key", "checksum mismatch".
// The key bytes are not checked against the curve here.
Result<DecodedWIF> DecodeWIF(std::string_view wif);
// Compressed form with version 0x80 (52 characters, "K" or "L").
std::string EncodeWIF(const SecretKey& key);

class Wallet {
 public:
  // Fails with "no wallet key provided", "decode WIF: %w" or
  // "derive address: %w". Logs the address on success. WIF() is the input
  // text unchanged, in whichever form it came.
  static Result<Wallet> Load(std::string_view wif);
  // Load without the log line, for a key that is only looked at.
  static Result<Wallet> Parse(std::string_view wif);
  // A fresh key from the system's random source ("generate key: %w"),
  // compressed WIF. Logs nothing.
  static Result<Wallet> Generate();

  Wallet(Wallet&&) = default;
  Wallet(const Wallet&) = default;
  Wallet& operator=(const Wallet&) = delete;
  Wallet& operator=(Wallet&&) = delete;
  ~Wallet();

  const SecretKey& PrivateKey() const { return privateKey_; }
  const CompressedPubKey& PublicKey() const { return publicKey_; }
  const std::string& Address() const { return address_; }
  const std::string& WIF() const { return wif_; }

  // DER signature over the double SHA-256 of data ("sign: %w").
  Result<Bytes> Sign(std::span<const uint8_t> data) const;
  // DER signature over a 32-byte digest as given ("sign hash: %w").
  Result<Bytes> SignHash(std::span<const uint8_t> hash) const;

 private:
  Wallet(SecretKey key, CompressedPubKey pub, std::string address, std::string wif);
  static Result<Wallet> fromKey(SecretKey key, std::string wif);

  SecretKey privateKey_;
  CompressedPubKey publicKey_;
  std::string address_;
  std::string wif_;
};

}  // namespace tallyrig::wallet
