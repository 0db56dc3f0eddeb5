#include "wallet/wallet.h"

#include <algorithm>

#include "util/log.h"

namespace tallyrig::wallet {
namespace {

constexpr uint8_t kMainnetWIFVersion = 0x80;
constexpr uint8_t kCompressedMarker = 0x01;
// Base58 of the 38-byte compressed form is at most 52 characters.
constexpr size_t kMaxWIFChars = 52;

// Holds decoded key material and wipes it on every way out.
struct WipedBytes {
  Bytes b;
  ~WipedBytes() { WipeBytes(b.data(), b.size()); }
};

}  // namespace

Result<DecodedWIF> DecodeWIF(std::string_view wif) {
  // A WIF is at most 52 characters; anything longer is refused before any
  // decoding work, whatever its length.
  if (wif.size() > kMaxWIFChars) return Error("malformed private key", ErrorKind::kInvalid);
  auto decoded = Base58Decode(wif, 1 + 32 + 1 + 4);
  if (!decoded.ok()) {
    if (decoded.error().message() == "bad character in encoding") return std::move(decoded).error();
    return Error("malformed private key", ErrorKind::kInvalid);
  }
  WipedBytes raw{std::move(*decoded)};
  const Bytes& b = raw.b;
  bool compressed = false;
  if (b.size() == 1 + 32 + 1 + 4 && b[33] == kCompressedMarker) {
    compressed = true;
  } else if (b.size() != 1 + 32 + 4) {
    return Error("malformed private key", ErrorKind::kInvalid);
  }
  size_t body = b.size() - 4;
  crypto::Digest32 check = crypto::Sha256d(std::span<const uint8_t>(b.data(), body));
  if (!std::equal(check.begin(), check.begin() + 4, b.begin() + static_cast<std::ptrdiff_t>(body))) {
    return Error("checksum mismatch", ErrorKind::kInvalid);
  }
  DecodedWIF out;
  std::copy(b.begin() + 1, b.begin() + 33, out.KeyBytes.begin());
  out.Version = b[0];
  out.Compressed = compressed;
  return out;
}

std::string EncodeWIF(const SecretKey& key) {
  WipedBytes payload;
  // Room for 1 + 32 + 1 bytes up front keeps the vector from reallocating, which would free a
  // block with key bytes still in it.
  payload.b.reserve(34);
  payload.b.push_back(kMainnetWIFVersion);
  payload.b.insert(payload.b.end(), key.Raw().begin(), key.Raw().end());
  payload.b.push_back(kCompressedMarker);
  return Base58CheckEncode(payload.b);
}

Wallet::Wallet(SecretKey key, CompressedPubKey pub, std::string address, std::string wif)
    : privateKey_(key), publicKey_(pub), address_(std::move(address)), wif_(std::move(wif)) {}

Wallet::~Wallet() { WipeBytes(wif_.data(), wif_.size()); }

Result<Wallet> Wallet::fromKey(SecretKey key, std::string wif) {
  auto pub = key.PublicKey();
  if (!pub.ok()) {
    WipeBytes(wif.data(), wif.size());
    return Error::Wrap("derive address", std::move(pub).error());
  }
  // The compressed key names the address even when the WIF was in the
  // uncompressed form.
  std::string address = P2PKHAddress(*pub);
  return Wallet(key, *pub, std::move(address), std::move(wif));
}

Result<Wallet> Wallet::Parse(std::string_view wif) {
  if (wif.empty()) return Error("no wallet key provided", ErrorKind::kInvalid);
  auto decoded = DecodeWIF(wif);
  if (!decoded.ok()) return Error::Wrap("decode WIF", std::move(decoded).error());
  auto key = SecretKey::FromBytes(decoded->KeyBytes);
  if (!key.ok()) return Error::Wrap("derive address", std::move(key).error());
  return fromKey(*key, std::string(wif));
}

Result<Wallet> Wallet::Load(std::string_view wif) {
  auto w = Parse(wif);
  if (!w.ok()) return w;
  Logf("[wallet] Loaded key, address: {}", w->Address());
  return w;
}

Result<Wallet> Wallet::Generate() {
  auto key = SecretKey::Generate();
  if (!key.ok()) return Error::Wrap("generate key", std::move(key).error());
  std::string wif = EncodeWIF(*key);
  return fromKey(*key, std::move(wif));
}

Result<Bytes> Wallet::Sign(std::span<const uint8_t> data) const {
  crypto::Digest32 digest = crypto::Sha256d(data);
  auto sig = privateKey_.SignDigest(digest);
  if (!sig.ok()) return Error::Wrap("sign", std::move(sig).error());
  return sig;
}

Result<Bytes> Wallet::SignHash(std::span<const uint8_t> hash) const {
  // Must come before the fixed-size span below, whose constructor requires exactly 32 elements.
  if (hash.size() != 32) return Error::Wrap("sign hash", Error("hash must be 32 bytes", ErrorKind::kInvalid));
  auto sig = privateKey_.SignDigest(std::span<const uint8_t, 32>(hash.data(), 32));
  if (!sig.ok()) return Error::Wrap("sign hash", std::move(sig).error());
  return sig;
}

}  // namespace tallyrig::wallet
