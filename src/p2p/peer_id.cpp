#include "p2p/peer_id.h"

#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

constexpr uint64_t kIdentity = 0x00;
constexpr uint64_t kSha256 = 0x12;
constexpr uint64_t kLibp2pKeyCodec = 0x72;
// Shared by FromPublicKey and FromBytes; if the two limits differed, an ID built here could be
// refused when read back.
constexpr size_t kMaxInlineKey = 42;

Result<Bytes> Base32Decode(std::string_view s) {
  Bytes out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return Error("bad base32 character", ErrorKind::kInvalid);
    // Bits already emitted stay in buf until they shift out of the top; the cast to uint8_t masks
    // them. For "ae" (0, then 4), buf is 4 with 10 bits held, so 4 >> 2 gives the byte 0x01 and 2
    // bits wait.
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buf >> bits));
    }
  }
  return out;
}

}  // namespace

PeerID PeerID::FromPublicKey(const PublicKey& key) {
  Bytes pb = key.Marshal();
  PeerID id;
  // An Ed25519 protobuf has 36 bytes, so its ID is 00 24 and those bytes, 38 in all.
  if (pb.size() <= kMaxInlineKey) {
    AppendUvarint(id.mh_, kIdentity);
    AppendUvarint(id.mh_, pb.size());
    id.mh_.insert(id.mh_.end(), pb.begin(), pb.end());
  } else {
    AppendUvarint(id.mh_, kSha256);
    AppendUvarint(id.mh_, 32);
    Bytes d = Sha256(pb);
    id.mh_.insert(id.mh_.end(), d.begin(), d.end());
  }
  return id;
}

Result<PeerID> PeerID::FromBytes(std::span<const uint8_t> mh) {
  auto code = ReadUvarint(mh, 9);
  if (!code) return Error("peer id: bad multihash", ErrorKind::kInvalid);
  auto len = ReadUvarint(mh.subspan(code->size), 9);
  if (!len) return Error("peer id: bad multihash", ErrorKind::kInvalid);
  size_t head = code->size + len->size;
  // Both varints were read from mh, so head cannot exceed its size. Equality refuses cut-off input
  // and trailing bytes alike.
  if (len->value != mh.size() - head) return Error("peer id: multihash length mismatch", ErrorKind::kInvalid);
  if (code->value == kSha256) {
    if (len->value != 32) return Error("peer id: bad sha2-256 length", ErrorKind::kInvalid);
  } else if (code->value == kIdentity) {
    if (len->value > kMaxInlineKey) return Error("peer id: inline key too long", ErrorKind::kInvalid);
  } else {
    return Error("peer id: unsupported multihash", ErrorKind::kInvalid);
  }
  PeerID id;
  id.mh_.assign(mh.begin(), mh.end());
  return id;
}

Result<PeerID> PeerID::Parse(std::string_view text) {
  if (text.empty()) return Error("peer id: empty", ErrorKind::kInvalid);
  if (text.size() > 128) return Error("peer id: too long", ErrorKind::kInvalid);
  if (text[0] == 'b') {
    auto raw = Base32Decode(text.substr(1));
    if (!raw.ok()) return Error::Wrap("peer id", raw.error());
    std::span<const uint8_t> b = *raw;
    auto ver = ReadUvarint(b, 9);
    if (!ver || ver->value != 1) return Error("peer id: not a CIDv1", ErrorKind::kInvalid);
    b = b.subspan(ver->size);
    auto codec = ReadUvarint(b, 9);
    if (!codec || codec->value != kLibp2pKeyCodec)
      return Error("peer id: CID is not a libp2p-key", ErrorKind::kInvalid);
    return FromBytes(b.subspan(codec->size));
  }
  auto raw = Base58Decode(text);
  if (!raw.ok()) return Error::Wrap("peer id", raw.error());
  return FromBytes(*raw);
}

std::string PeerID::ToString() const { return Base58Encode(mh_); }

std::optional<PublicKey> PeerID::ExtractPublicKey() const {
  // Code 0 and a length of at most 42 take one varint byte each, so the key starts at offset 2.
  if (mh_.size() < 2 || mh_[0] != kIdentity) return std::nullopt;
  auto k = PublicKey::Unmarshal(std::span<const uint8_t>(mh_).subspan(2));
  if (!k.ok()) return std::nullopt;
  return std::move(k).value();
}

// Rebuilding the ID from key also works for hashed IDs, which hold no key to compare.
bool PeerID::MatchesKey(const PublicKey& key) const { return !empty() && FromPublicKey(key) == *this; }

}  // namespace tallyrig::p2p
