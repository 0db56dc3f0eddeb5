// multistream-select 1.0 ("/multistream/1.0.0"): agrees on the protocol that
// a connection or stream speaks next. Each message is a varint length, the
// text and "\n". The dialer pipelines the header with its first proposal; the
// listener answers a proposal with the same text or "na".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "p2p/conn.h"

namespace tallyrig::p2p {

inline constexpr const char* kMultistreamProtocol = "/multistream/1.0.0";
// Longest message we accept (protocol IDs are short; 1 KiB is generous).
inline constexpr size_t kMaxMultistreamMessage = 1024;

// Encodes one message ("text\n" behind its varint length).
Bytes EncodeMultistreamMessage(std::string_view text);
// Parses one whole message from the front of in: the text without "\n" and the
// bytes used; nothing when more bytes are needed; an error when malformed.
Result<std::optional<std::pair<std::string, size_t>>> DecodeMultistreamMessage(std::span<const uint8_t> in);

// Dialer: proposes protocols in order; returns the one the listener accepted,
// or an error naming the failure ("protocols not supported" when all were
// refused).
Task<Result<std::string>> MultistreamSelect(BufferedConn& c, const std::vector<std::string>& protocols);

// Listener: answers proposals until one is accepted by `supported`; returns it.
Task<Result<std::string>> MultistreamNegotiate(BufferedConn& c,
                                               const std::function<bool(const std::string&)>& supported);

}  // namespace tallyrig::p2p
