#include "p2p/wire.h"

namespace tallyrig::p2p {

// Emits seven bits at a time, lowest first, with the top bit marking that more follow: 300 becomes
// 0xAC 0x02.
void AppendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

std::optional<Uvarint> ReadUvarint(std::span<const uint8_t> in, size_t max_bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < max_bytes; i++) {
    uint8_t b = in[i];
    // Nine bytes fill bits 0 to 62, so a tenth has room for bit 63 alone.
    if (i == 9 && b > 1) return std::nullopt;  // beyond 64 bits
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return Uvarint{v, i + 1};
  }
  return std::nullopt;
}

void ProtoWriter::Varint(uint32_t field, uint64_t v) {
  AppendUvarint(out_, (static_cast<uint64_t>(field) << 3) | 0);
  AppendUvarint(out_, v);
}

void ProtoWriter::Bytes(uint32_t field, std::span<const uint8_t> v) {
  // Widened before the shift so a large field number keeps its top bits; field 1 gives tag 0x0A.
  AppendUvarint(out_, (static_cast<uint64_t>(field) << 3) | 2);
  AppendUvarint(out_, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

Result<bool> ProtoReader::Next() {
  if (pos_ == in_.size()) return false;
  auto rest = in_.subspan(pos_);
  auto tag = ReadUvarint(rest);
  if (!tag) return Error("protobuf: bad field tag", ErrorKind::kInvalid);
  pos_ += tag->size;
  uint64_t field = tag->value >> 3;
  if (field == 0 || field > 0x1fffffff) return Error("protobuf: bad field number", ErrorKind::kInvalid);
  field_ = static_cast<uint32_t>(field);
  rest = in_.subspan(pos_);
  switch (tag->value & 7) {
    case 0: {
      auto v = ReadUvarint(rest);
      if (!v) return Error("protobuf: truncated varint", ErrorKind::kInvalid);
      type_ = WireType::kVarint;
      varint_ = v->value;
      pos_ += v->size;
      return true;
    }
    case 1:
    case 5: {
      size_t n = (tag->value & 7) == 1 ? 8 : 4;
      if (rest.size() < n) return Error("protobuf: truncated fixed field", ErrorKind::kInvalid);
      type_ = n == 8 ? WireType::kFixed64 : WireType::kFixed32;
      bytes_ = rest.first(n);
      pos_ += n;
      return true;
    }
    case 2: {
      auto len = ReadUvarint(rest);
      if (!len) return Error("protobuf: truncated length", ErrorKind::kInvalid);
      if (len->value > rest.size() - len->size)
        return Error("protobuf: field longer than message", ErrorKind::kInvalid);
      type_ = WireType::kBytes;
      bytes_ = rest.subspan(len->size, static_cast<size_t>(len->value));
      pos_ += len->size + static_cast<size_t>(len->value);
      return true;
    }
    default: return Error("protobuf: unsupported wire type", ErrorKind::kInvalid);
  }
}

}  // namespace tallyrig::p2p
