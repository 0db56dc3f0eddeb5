#include "p2p/host/multistream.h"

#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

// A peer that keeps proposing gets cut off.
constexpr int kMaxProposals = 32;

Task<Result<std::string>> ReadMessage(BufferedConn& c) {
  TR_CO_ASSIGN(uint64_t len, co_await c.ReadUvarint(2));
  if (len == 0 || len > kMaxMultistreamMessage) co_return Error("multistream: bad message length", ErrorKind::kInvalid);
  std::string s(static_cast<size_t>(len), '\0');
  TR_CO_TRY(co_await c.ReadExact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size())));
  if (s.back() != '\n') co_return Error("multistream: message without newline", ErrorKind::kInvalid);
  s.pop_back();
  co_return s;
}

}  // namespace

Bytes EncodeMultistreamMessage(std::string_view text) {
  Bytes out;
  AppendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

Result<std::optional<std::pair<std::string, size_t>>> DecodeMultistreamMessage(std::span<const uint8_t> in) {
  using Out = std::optional<std::pair<std::string, size_t>>;
  auto len = ReadUvarint(in, 2);
  if (!len) {
    if (in.size() < 2) return Out{};
    return Error("multistream: bad message length", ErrorKind::kInvalid);
  }
  if (len->value == 0 || len->value > kMaxMultistreamMessage)
    return Error("multistream: bad message length", ErrorKind::kInvalid);
  if (in.size() - len->size < len->value) return Out{};
  auto body = in.subspan(len->size, static_cast<size_t>(len->value));
  if (body.back() != '\n') return Error("multistream: message without newline", ErrorKind::kInvalid);
  return Out{std::pair{std::string(AsText(body.first(body.size() - 1))), len->size + body.size()}};
}

Task<Result<std::string>> MultistreamSelect(BufferedConn& c, const std::vector<std::string>& protocols) {
  if (protocols.empty()) co_return Error("multistream: no protocols to propose");
  Bytes first = EncodeMultistreamMessage(kMultistreamProtocol);
  Bytes p0 = EncodeMultistreamMessage(protocols[0]);
  first.insert(first.end(), p0.begin(), p0.end());
  TR_CO_TRY(co_await c.Write(first));
  TR_CO_ASSIGN(std::string header, co_await ReadMessage(c));
  if (header != kMultistreamProtocol)
    co_return Error(fmt::format("multistream: unexpected header {}", header), ErrorKind::kInvalid);
  for (size_t i = 0; i < protocols.size(); i++) {
    if (i > 0) TR_CO_TRY(co_await c.Write(EncodeMultistreamMessage(protocols[i])));
    TR_CO_ASSIGN(std::string answer, co_await ReadMessage(c));
    if (answer == protocols[i]) co_return answer;
    if (answer != "na") co_return Error(fmt::format("multistream: unexpected answer {}", answer), ErrorKind::kInvalid);
  }
  co_return Error("protocols not supported", ErrorKind::kNotFound);
}

Task<Result<std::string>> MultistreamNegotiate(BufferedConn& c,
                                               const std::function<bool(const std::string&)>& supported) {
  TR_CO_TRY(co_await c.Write(EncodeMultistreamMessage(kMultistreamProtocol)));
  TR_CO_ASSIGN(std::string header, co_await ReadMessage(c));
  if (header != kMultistreamProtocol)
    co_return Error(fmt::format("multistream: unexpected header {}", header), ErrorKind::kInvalid);
  for (int i = 0; i < kMaxProposals; i++) {
    TR_CO_ASSIGN(std::string proposal, co_await ReadMessage(c));
    if (proposal != "na" && proposal != "ls" && supported(proposal)) {
      TR_CO_TRY(co_await c.Write(EncodeMultistreamMessage(proposal)));
      co_return proposal;
    }
    TR_CO_TRY(co_await c.Write(EncodeMultistreamMessage("na")));
  }
  co_return Error("multistream: too many proposals", ErrorKind::kInvalid);
}

}  // namespace tallyrig::p2p
