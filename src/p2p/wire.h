// Unsigned varints (LEB128, as multiformats and protobuf use them) and a tiny
// protobuf codec for the few small libp2p messages: keys, the Noise handshake
// payload and identify. Hand-written because these messages have a handful of
// fields each and every one of them arrives from a peer: the reader checks
// every length against the bytes that are actually there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/encoding.h"
#include "util/error.h"

namespace tallyrig::p2p {

void AppendUvarint(Bytes& out, uint64_t v);
// Decodes a varint at the front of `in`; returns the value and the number of
// bytes used, or nothing when `in` ends first or the value exceeds 64 bits /
// uses more than 9 bytes (multiformats' limit; protobuf allows 10).
struct Uvarint {
  uint64_t value;
  size_t size;
};
std::optional<Uvarint> ReadUvarint(std::span<const uint8_t> in, size_t max_bytes = 10);

// Protobuf wire types used here.
enum class WireType : uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

class ProtoWriter {
 public:
  void Varint(uint32_t field, uint64_t v);
  void Bytes(uint32_t field, std::span<const uint8_t> v);
  void String(uint32_t field, std::string_view v) { Bytes(field, AsBytes(v)); }
  const tallyrig::Bytes& data() const { return out_; }
  tallyrig::Bytes Take() { return std::move(out_); }

 private:
  tallyrig::Bytes out_;
};

// Walks a message field by field. Unknown fields of any wire type are skipped;
// groups (wire types 3 and 4) are rejected.
class ProtoReader {
 public:
  explicit ProtoReader(std::span<const uint8_t> in) : in_(in) {}
  // False at the clean end of the message; an error on malformed input.
  Result<bool> Next();
  uint32_t field() const { return field_; }
  WireType type() const { return type_; }
  uint64_t varint() const { return varint_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint32_t field_ = 0;
  WireType type_ = WireType::kVarint;
  uint64_t varint_ = 0;
  std::span<const uint8_t> bytes_;
};

}  // namespace tallyrig::p2p
