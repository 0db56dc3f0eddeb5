#include "p2p/multiaddr.h"

#include <arpa/inet.h>

#include <charconv>

#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

// The shape of a protocol's value: none, 4 bytes, 16 bytes, a 2-byte port, or variable-length
// bytes that carry a length prefix in binary (kText and kP2P). A new kind needs a case in
// ValueFromText, ValueToText and BinaryValueSize, and in ToBytes if it is length-prefixed.
enum class Kind { kNone, kIP4, kIP6, kPort, kText, kP2P };

struct ProtoInfo {
  uint32_t code;
  const char* name;
  Kind kind;
};

constexpr ProtoInfo kProtocols[] = {
    {proto::kIP4, "ip4", Kind::kIP4},
    {proto::kTCP, "tcp", Kind::kPort},
    {proto::kUDP, "udp", Kind::kPort},
    {proto::kDCCP, "dccp", Kind::kPort},
    {proto::kIP6, "ip6", Kind::kIP6},
    {proto::kIP6Zone, "ip6zone", Kind::kText},
    {proto::kDNS, "dns", Kind::kText},
    {proto::kDNS4, "dns4", Kind::kText},
    {proto::kDNS6, "dns6", Kind::kText},
    {proto::kDNSAddr, "dnsaddr", Kind::kText},
    {proto::kSCTP, "sctp", Kind::kPort},
    {proto::kUDT, "udt", Kind::kNone},
    {proto::kUTP, "utp", Kind::kNone},
    {proto::kP2P, "p2p", Kind::kP2P},
    {proto::kTLS, "tls", Kind::kNone},
    {proto::kSNI, "sni", Kind::kText},
    {proto::kNoise, "noise", Kind::kNone},
    {proto::kQUIC, "quic", Kind::kNone},
    {proto::kQUICv1, "quic-v1", Kind::kNone},
    {proto::kWebTransport, "webtransport", Kind::kNone},
    {proto::kHTTP, "http", Kind::kNone},
    {proto::kHTTPS, "https", Kind::kNone},
    {proto::kWS, "ws", Kind::kNone},
    {proto::kWSS, "wss", Kind::kNone},
    {proto::kWebRTCDirect, "webrtc-direct", Kind::kNone},
    {proto::kWebRTC, "webrtc", Kind::kNone},
    {proto::kP2PCircuit, "p2p-circuit", Kind::kNone},
};

// The limit is on the binary form. Text takes up to 7 characters per binary
// byte ("/webrtc-direct" for a 2-byte code), so text is only pre-checked
// against a bound that every address within the limit meets.
constexpr size_t kMaxAddrBytes = 1024;
constexpr size_t kMaxAddrText = 8 * kMaxAddrBytes;
// Counted in bytes without the length prefix, and applied to text and binary input alike.
constexpr size_t kMaxTextValue = 255;

// "ipfs" is accepted as another spelling of "p2p", so both give equal components and print as
// /p2p.
const ProtoInfo* ByName(std::string_view name) {
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols)
    if (name == p.name) return &p;
  return nullptr;
}

// The code stays 64 bits wide for the comparison: cut to 32 bits, 4294967300 would become 4 and
// pass for ip4.
const ProtoInfo* ByCode(uint64_t code) {
  for (const auto& p : kProtocols)
    if (code == p.code) return &p;
  return nullptr;
}

Error Bad(std::string msg) { return Error(std::move(msg), ErrorKind::kInvalid); }

Result<Bytes> ValueFromText(const ProtoInfo& p, std::string_view v) {
  switch (p.kind) {
    case Kind::kIP4: {
      in_addr a;
      if (inet_pton(AF_INET, std::string(v).c_str(), &a) != 1) return Bad(fmt::format("invalid ip4 address {}", v));
      auto* b = reinterpret_cast<const uint8_t*>(&a);
      return Bytes(b, b + 4);
    }
    case Kind::kIP6: {
      in6_addr a;
      if (inet_pton(AF_INET6, std::string(v).c_str(), &a) != 1) return Bad(fmt::format("invalid ip6 address {}", v));
      auto* b = reinterpret_cast<const uint8_t*>(&a);
      return Bytes(b, b + 16);
    }
    case Kind::kPort: {
      unsigned port = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || port > 65535)
        return Bad(fmt::format("invalid {} port {}", p.name, v));
      return Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    }
    case Kind::kText:
      // A NUL is refused as the binary form refuses it: a name holding one
      // would be cut short by the resolver's C strings.
      if (v.empty() || v.size() > kMaxTextValue || v.find('\0') != std::string_view::npos)
        return Bad(fmt::format("invalid {} value", p.name));
      return Bytes(v.begin(), v.end());
    case Kind::kP2P: {
      auto id = PeerID::Parse(v);
      if (!id.ok()) return Error::Wrap("invalid p2p value", id.error(), ErrorKind::kInvalid);
      return id->bytes();
    }
    case Kind::kNone: break;
  }
  return Bytes{};
}

Result<std::string> ValueToText(const ProtoInfo& p, std::span<const uint8_t> v) {
  switch (p.kind) {
    case Kind::kIP4: {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, v.data(), buf, sizeof buf);
      return std::string(buf);
    }
    case Kind::kIP6: {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
      return std::string(buf);
    }
    case Kind::kPort: return std::to_string((v[0] << 8) | v[1]);
    case Kind::kText: return std::string(AsText(v));
    case Kind::kP2P: return Base58Encode(v);
    case Kind::kNone: break;
  }
  return std::string();
}

// Multiformats varints must be minimally encoded (no trailing zero byte):
// otherwise one address would have several binary forms.
std::optional<Uvarint> ReadMinimalUvarint(std::span<const uint8_t> in) {
  auto v = ReadUvarint(in, 9);
  // 84 00 would decode to 4 just as 04 does, so it is refused; the size test keeps a lone 00 valid
  // as zero.
  if (v && v->size > 1 && in[v->size - 1] == 0) return std::nullopt;
  return v;
}

// Checks one binary value; returns its size or an error.
Result<size_t> BinaryValueSize(const ProtoInfo& p, std::span<const uint8_t> rest, size_t* prefix) {
  *prefix = 0;
  size_t fixed = 0;
  switch (p.kind) {
    case Kind::kNone: return size_t{0};
    case Kind::kIP4: fixed = 4; break;
    case Kind::kIP6: fixed = 16; break;
    case Kind::kPort: fixed = 2; break;
    case Kind::kText:
    case Kind::kP2P: {
      auto len = ReadMinimalUvarint(rest);
      // The subtraction cannot wrap, because the prefix was read from rest. Adding the claimed
      // length to an offset instead could overflow for a huge value.
      if (!len || len->value > rest.size() - len->size) return Bad("truncated multiaddr value");
      *prefix = len->size;
      auto v = rest.subspan(len->size, static_cast<size_t>(len->value));
      if (p.kind == Kind::kP2P) {
        // Run only for its check; the caller copies the bytes itself.
        TR_TRY(PeerID::FromBytes(v));
      } else {
        if (v.empty() || v.size() > kMaxTextValue) return Bad(fmt::format("invalid {} value", p.name));
        // A slash inside a value would print as a component boundary, and the text would then
        // parse to a different address.
        for (uint8_t c : v)
          if (c == '/' || c == 0) return Bad(fmt::format("invalid {} value", p.name));
      }
      // The size leaves out the prefix, so the caller has to skip *prefix bytes as well.
      return v.size();
    }
  }
  if (rest.size() < fixed) return Bad("truncated multiaddr value");
  return fixed;
}

}  // namespace

// Takes the text piece by piece: a protocol name, then a value if its kind has one. Any bad piece
// fails the whole address.
Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.size() > kMaxAddrText) return Bad("multiaddr too long");
  if (text.empty() || text[0] != '/') return Bad(fmt::format("invalid multiaddr \"{}\": must begin with /", text));
  Multiaddr m;
  size_t pos = 1;
  auto next = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  for (;;) {
    auto name = next();
    if (!name) break;
    if (name->empty()) {
      // In "/tcp/80/" the empty last piece moves pos to 9, past the size of 8, and ends the loop.
      // In "//tcp" pos is only 2, so the empty name is an error.
      if (pos > text.size()) break;  // one trailing slash
      return Bad("empty protocol name in multiaddr");
    }
    const ProtoInfo* p = ByName(*name);
    if (!p) return Bad(fmt::format("unknown protocol {}", *name));
    MultiaddrComponent c{p->code, {}};
    if (p->kind != Kind::kNone) {
      auto v = next();
      // Reached by "/tcp"; "/tcp/" yields an empty value instead, which ValueFromText refuses.
      if (!v) return Bad(fmt::format("protocol {} needs a value", p->name));
      TR_ASSIGN(c.value, ValueFromText(*p, *v));
    }
    m.components_.push_back(std::move(c));
  }
  // A lone "/" gets this far without a component.
  if (m.components_.empty()) return Bad("empty multiaddr");
  if (m.ToBytes().size() > kMaxAddrBytes) return Bad("multiaddr too long");
  return m;
}

Result<Multiaddr> Multiaddr::FromBytes(std::span<const uint8_t> b) {
  if (b.empty()) return Bad("empty multiaddr");
  if (b.size() > kMaxAddrBytes) return Bad("multiaddr too long");
  Multiaddr m;
  while (!b.empty()) {
    auto code = ReadMinimalUvarint(b);
    if (!code) return Bad("bad protocol code in multiaddr");
    const ProtoInfo* p = ByCode(code->value);
    if (!p) return Bad(fmt::format("unknown protocol code {}", code->value));
    b = b.subspan(code->size);
    size_t prefix = 0;
    TR_ASSIGN(size_t n, BinaryValueSize(*p, b, &prefix));
    MultiaddrComponent c{p->code, Bytes(b.begin() + prefix, b.begin() + prefix + n)};
    b = b.subspan(prefix + n);
    m.components_.push_back(std::move(c));
  }
  return m;
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : components_) {
    const ProtoInfo* p = ByCode(c.code);
    if (!p) continue;  // components only come from the parsers above
    out += '/';
    out += p->name;
    if (p->kind != Kind::kNone) {
      out += '/';
      out += ValueToText(*p, c.value).value_or("");
    }
  }
  return out;
}

Bytes Multiaddr::ToBytes() const {
  Bytes out;
  for (const auto& c : components_) {
    AppendUvarint(out, c.code);
    const ProtoInfo* p = ByCode(c.code);
    // Fixed-size values get no length, as FromBytes knows their size from the code.
    if (p && (p->kind == Kind::kText || p->kind == Kind::kP2P)) AppendUvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Looks at the last component alone: an address ending in /p2p/<id>/p2p-circuit has no peer ID by
// this test.
std::optional<PeerID> Multiaddr::GetPeerID() const {
  if (components_.empty() || components_.back().code != proto::kP2P) return std::nullopt;
  auto id = PeerID::FromBytes(components_.back().value);
  if (!id.ok()) return std::nullopt;
  return *id;
}

// Removes at most one component, and returns an unchanged copy when the last one is not /p2p.
Multiaddr Multiaddr::WithoutPeerID() const {
  Multiaddr m = *this;
  if (!m.components_.empty() && m.components_.back().code == proto::kP2P) m.components_.pop_back();
  return m;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& tail) const {
  Multiaddr m = *this;
  m.components_.insert(m.components_.end(), tail.components_.begin(), tail.components_.end());
  return m;
}

std::optional<Multiaddr::TcpEndpoint> Multiaddr::AsTcp() const {
  auto base = WithoutPeerID();
  const auto& c = base.components_;
  if (c.size() != 2 || c[1].code != proto::kTCP) return std::nullopt;
  if (c[0].code != proto::kIP4 && c[0].code != proto::kIP6) return std::nullopt;
  TcpEndpoint e;
  e.v6 = c[0].code == proto::kIP6;
  e.ip = ValueToText(*ByCode(c[0].code), c[0].value).value_or("");
  e.port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  return e;
}

// Has no way to report failure: an ip that does not parse in the chosen family becomes the
// all-zero address, so "::1" with v6 false gives 0.0.0.0.
Multiaddr Multiaddr::FromTcp(const std::string& ip, bool v6, uint16_t port) {
  Multiaddr m;
  auto v = ValueFromText(*ByCode(v6 ? proto::kIP6 : proto::kIP4), ip);
  m.components_.push_back({v6 ? proto::kIP6 : proto::kIP4, v.ok() ? *v : Bytes(v6 ? 16 : 4)});
  m.components_.push_back({proto::kTCP, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
  return m;
}

}  // namespace tallyrig::p2p
