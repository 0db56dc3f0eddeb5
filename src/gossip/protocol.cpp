#include "gossip/protocol.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "p2p/crypto.h"
#include "util/encoding.h"

namespace tallyrig::gossip {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 16> kValidTypes = {
    msgtype::kHello,          msgtype::kHelloAck,      msgtype::kPeerListRequest,
    msgtype::kPeerList,       msgtype::kAnnounceToken, msgtype::kRequestToken,
    msgtype::kTokenData,      msgtype::kTransferEvent, msgtype::kHolderUpdate,
    msgtype::kContentRequest, msgtype::kContentOffer,  msgtype::kTicketStamp,
    msgtype::kChatMessage,    msgtype::kBlockAnnounce, msgtype::kPing,
    msgtype::kPong,
};

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the
// bracketed id means nothing to an operator reading the log.
std::string StripJsonExceptionId(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    // Cuts after the first "] ", so "[json.exception.parse_error.101] parse error" becomes "parse
    // error". Text without that ending is returned whole.
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The library's three number kinds share one name, because a message about a wrong type need not
// tell signed, unsigned and float apart.
const char* JsonKindName(json::value_t t) {
  switch (t) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error TypeError(std::string_view found, std::string_view record, std::string_view key, std::string_view want) {
  return Error(fmt::format("cannot unmarshal {} into field {}.{} of type {}", found, record, key, want),
               ErrorKind::kInvalid);
}

// ---- envelope decoding ----------------------------------------------------

enum class EnvField { kNone, kID, kType, kVersion, kSenderID, kTimestamp, kTTL, kHops, kPayload, kSignature };

// The match is exact and case-sensitive. An unknown key maps to kNone, which makes the parser
// accept and ignore its value, so extra members do not break decoding.
EnvField EnvFieldForKey(std::string_view k) {
  if (k == "id") return EnvField::kID;
  if (k == "type") return EnvField::kType;
  if (k == "version") return EnvField::kVersion;
  if (k == "sender_id") return EnvField::kSenderID;
  if (k == "timestamp") return EnvField::kTimestamp;
  if (k == "ttl") return EnvField::kTTL;
  if (k == "hops") return EnvField::kHops;
  if (k == "payload") return EnvField::kPayload;
  if (k == "signature") return EnvField::kSignature;
  return EnvField::kNone;
}

// Streams the document once: checks its syntax and types and fills the typed
// fields without building a tree. Only members of the top-level object are
// looked at; nested values are skipped.
class EnvelopeSax : public nlohmann::json_sax<json> {
 public:
  // Values go straight into m while parsing runs, so after an error m may be partly filled.
  // DecodeMessage then returns the error and drops it.
  explicit EnvelopeSax(GossipMessage& m) : m_(m) {}

  bool null() override { return Scalar(); }  // leaves the zero value
  bool boolean(bool) override { return Scalar("bool"); }
  // The parser reports negative integers here and the others through number_unsigned, so -5 for
  // ttl is stored by this method. The sign is judged later, in ValidateMessageAt.
  bool number_integer(number_integer_t v) override {
    if (!AtTop()) return Scalar("number");
    if (IsInt()) return SetInt(v);
    return Scalar("number");
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!AtTop()) return Scalar("number");
    if (IsInt()) {
      // 9223372036854775807 still fits and is stored; 9223372036854775808 would turn negative in
      // the cast below, so it is refused with the number in the message.
      if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max()))
        return Fail(TypeError(fmt::format("number {}", v), "GossipMessage", key_, "int64"));
      return SetInt(static_cast<int64_t>(v));
    }
    return Scalar("number");
  }
  bool number_float(number_float_t, const string_t& s) override {
    if (!AtTop()) return Scalar("number");
    // Any number written with a fraction or exponent arrives here, even 1.0 or 1e3, and so does an
    // integer too large for 64 bits. None is rounded into an integer field; s is the number as it
    // stood in the text.
    if (IsInt()) return Fail(TypeError("number " + s, "GossipMessage", key_, "int64"));
    return Scalar("number");
  }
  bool string(string_t& v) override {
    if (!AtTop()) return Scalar("string");
    // Strings are moved out of the parser's buffer, which saves a copy. If a key occurs twice, the
    // later string replaces the earlier one.
    switch (field_) {
      case EnvField::kID: m_.ID = std::move(v); break;
      case EnvField::kType: m_.Type = std::move(v); break;
      case EnvField::kVersion: m_.Version = std::move(v); break;
      case EnvField::kSenderID: m_.SenderID = std::move(v); break;
      case EnvField::kSignature: m_.Signature = std::move(v); break;
      // Left over are the payload, the integer fields and unknown keys; Scalar notes the first,
      // rejects the second and ignores the third.
      default: return Scalar("string");
    }
    return true;
  }
  // JSON text has no binary values, but the interface requires the method.
  bool binary(binary_t&) override { return Fail(Error("unexpected binary value", ErrorKind::kInvalid)); }
  bool start_object(std::size_t) override { return Open("object"); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    // Nested keys must not touch field_: an "id" inside the payload would otherwise be taken for
    // the envelope's own.
    if (depth_ == 1) {
      key_ = k;
      field_ = EnvFieldForKey(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return Fail(Error(StripJsonExceptionId(ex.what()), ErrorKind::kInvalid));
  }

  // True once a top-level payload member was met, even a null one. It tells DecodeMessage that the
  // second pass has something to find.
  bool sawPayload = false;
  std::optional<Error> err;

 private:
  bool AtTop() const { return depth_ == 1; }
  bool IsInt() const { return field_ == EnvField::kTimestamp || field_ == EnvField::kTTL || field_ == EnvField::kHops; }
  bool SetInt(int64_t v) {
    switch (field_) {
      case EnvField::kTimestamp: m_.Timestamp = v; break;
      case EnvField::kTTL: m_.TTL = v; break;
      case EnvField::kHops: m_.Hops = v; break;
      default: break;
    }
    return true;
  }
  // A scalar at the top: fine for unknown keys and the payload, a type error
  // for a known field of another type. Null is accepted everywhere.
  bool Scalar(const char* kind = nullptr) {
    if (depth_ == 0)
      return Fail(Error(fmt::format("cannot unmarshal {} into GossipMessage", kind ? kind : "null"),
                        ErrorKind::kInvalid));
    if (!AtTop()) return true;
    if (field_ == EnvField::kPayload) {
      sawPayload = true;
      return true;
    }
    if (kind == nullptr || field_ == EnvField::kNone) return true;
    return Fail(TypeError(kind, "GossipMessage", key_, IsInt() ? "int64" : "string"));
  }
  bool Open(const char* kind) {
    if (depth_ == 0 && std::string_view(kind) != "object")
      return Fail(Error("cannot unmarshal array into GossipMessage", ErrorKind::kInvalid));
    if (depth_ == 1) {
      if (field_ == EnvField::kPayload) {
        sawPayload = true;
      } else if (field_ != EnvField::kNone) {
        return Fail(TypeError(kind, "GossipMessage", key_, IsInt() ? "int64" : "string"));
      }
    }
    depth_++;
    return true;
  }
  bool Close() {
    depth_--;
    return true;
  }
  bool Fail(Error e) {
    if (!err) err = std::move(e);
    return false;
  }

  GossipMessage& m_;
  // Number of containers currently open: 0 before the document's value, 1 directly inside the
  // envelope object, more inside nested values.
  int depth_ = 0;
  std::string key_;
  EnvField field_ = EnvField::kNone;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The scanner below runs only over text the parser has already accepted, so
// it can rely on the grammar; it still never reads past the end.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) i++;
  return i;
}

// i at the opening quote; returns the index after the closing quote.
size_t SkipString(std::string_view s, size_t i) {
  i++;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      return i + 1;
    } else {
      i++;
    }
  }
  // Returns the size rather than i, because the two-character step can carry i one past the end
  // when the text stops after a backslash.
  return s.size();
}

// With i at a value's first character, returns the index just after the value. Strings and
// containers are handled here; for numbers, true, false and null it runs on to white space, a
// comma or a closing bracket.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves braces and brackets alike, because the parser has already checked that
    // they pair up. For {"a":[1]} it goes 1, 2, 1, 0 and the scan ends after the last brace.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are jumped as a whole so that brackets inside them do not count; in {"a":"}"} the
      // quoted brace must not close the object.
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        depth--;
        if (depth == 0) return i + 1;
      }
      i++;
    }
    return i;
  }
  while (i < s.size() && !IsJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
  return i;
}

// The raw text of the last top-level "payload" member (the parser keeps the
// last of duplicate keys too). Keys are compared after unescaping, so
// "pay\u006coad" counts.
std::string_view FindRawPayload(std::string_view s) {
  // A view into s, valid only as long as the caller's text. It stays empty when no payload member
  // is found.
  std::string_view found;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return found;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t keyEnd = SkipString(s, i);
    // The slice includes both quotes, which is why the plain comparison below has them too, and
    // why the slice can be parsed as a JSON string of its own.
    std::string_view rawKey = s.substr(i, keyEnd - i);
    bool isPayload;
    if (rawKey.find('\\') == std::string_view::npos) {
      isPayload = rawKey == "\"payload\"";
    } else {
      // Only keys with a backslash pay for a parse. The false argument turns exceptions off; a
      // failed parse gives a value that is not a string and so does not match.
      json k = json::parse(rawKey, nullptr, false);
      isPayload = k.is_string() && k.get_ref<const std::string&>() == "payload";
    }
    i = SkipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') break;
    i = SkipSpace(s, i + 1);
    size_t valueEnd = SkipValue(s, i);
    // Later matches overwrite earlier ones, giving the last duplicate. For
    // {"id":"x","payload":{"a": 1}} the result is {"a": 1}, inner space included.
    if (isPayload) found = s.substr(i, valueEnd - i);
    i = SkipSpace(s, valueEnd);
    if (i >= s.size() || s[i] != ',') break;
    i = SkipSpace(s, i + 1);
  }
  return found;
}

// ---- payload records ------------------------------------------------------

// Field readers over a parsed payload object. Absent keys and null keep the
// zero value; any other JSON type than the field's is an error.
class PayloadReader {
 public:
  // Keeps a reference to the object and a view of the name, so both must outlive the reader.
  PayloadReader(const json& obj, std::string_view record) : obj_(obj), record_(record) {}

  Status Str(const char* key, std::string& out) const {
    const json* v = Find(key);
    if (!v || v->is_null()) return Ok();
    if (!v->is_string()) return TypeError(JsonKindName(v->type()), record_, key, "string");
    out = v->get_ref<const std::string&>();
    return Ok();
  }
  Status Int(const char* key, int64_t& out) const {
    const json* v = Find(key);
    if (!v || v->is_null()) return Ok();
    // The library's is_number_integer is also true for unsigned values, so those are excluded here
    // and range-checked below before the cast.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return Ok();
    }
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(u);
        return Ok();
      }
      return TypeError(fmt::format("number {}", u), record_, key, "int64");
    }
    if (v->is_number_float()) return TypeError(fmt::format("number {}", v->dump()), record_, key, "int64");
    return TypeError(JsonKindName(v->type()), record_, key, "int64");
  }
  Status Bool(const char* key, bool& out) const {
    const json* v = Find(key);
    if (!v || v->is_null()) return Ok();
    if (!v->is_boolean()) return TypeError(JsonKindName(v->type()), record_, key, "bool");
    out = v->get<bool>();
    return Ok();
  }
  Status StrList(const char* key, std::vector<std::string>& out) const {
    const json* v = Find(key);
    if (!v || v->is_null()) {
      // An absent key leaves out untouched, whereas an explicit null empties it.
      if (v) out.clear();
      return Ok();
    }
    if (!v->is_array()) return TypeError(JsonKindName(v->type()), record_, key, "[]string");
    // Collected aside and moved over at the end, so a wrong element leaves out unchanged. A null
    // element becomes an empty string: ["a",null] gives "a" and "".
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get_ref<const std::string&>());
      } else {
        return TypeError(JsonKindName(e.type()), record_, key, "string");
      }
    }
    out = std::move(list);
    return Ok();
  }

 private:
  const json* Find(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  const json& obj_;
  std::string_view record_;
};

// Parses the raw text and hands the object to fill; JSON null gives the zero
// record.
template <typename T, typename Fill>
Result<T> DecodePayload(std::string_view raw, std::string_view record, Fill fill) {
  // The reader below points into doc, which therefore has to stay alive until fill has returned.
  // Values are copied into out, so the result does not depend on it.
  json doc;
  try {
    doc = json::parse(raw);
  } catch (const json::exception& e) {
    return Error(StripJsonExceptionId(e.what()), ErrorKind::kInvalid);
  }
  T out;
  if (doc.is_null()) return out;
  if (!doc.is_object())
    return Error(fmt::format("cannot unmarshal {} into {}", JsonKindName(doc.type()), record), ErrorKind::kInvalid);
  PayloadReader r(doc, record);
  TR_TRY(fill(r, out));
  return out;
}

}  // namespace

bool IsValidType(std::string_view type) {
  for (auto t : kValidTypes)
    if (t == type) return true;
  return false;
}

// ---- payload writers -------------------------------------------------------

namespace {
// Leaving out an empty value loses nothing in transit, because the payload readers keep the zero
// value for an absent key. OmitZero relies on the same rule.
void OmitEmpty(JsonWriter& w, std::string_view key, const std::string& s) {
  if (!s.empty()) w.Field(key, s);
}
void OmitZero(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Field(key, v);
}
}  // namespace

// The null written for an empty capability list is read back by StrList as an empty list, so the
// record survives the round trip.
void WriteJson(JsonWriter& w, const HelloPayload& p) {
  w.BeginObject().Field("node_id", p.NodeID).Field("version", p.Version).Key("capabilities");
  // An empty list is written as null, as a nil list is by other nodes.
  if (p.Capabilities.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : p.Capabilities) w.String(c);
    w.EndArray();
  }
  w.Field("tokens_count", p.TokensCount).Field("listening_port", p.ListeningPort).EndObject();
}

// Prices, supply and the verified flag are written even when zero or false; only the optional
// strings can be missing. Since HashMessageDigest covers the payload's text, changing the field
// order or the omission rules in these writers changes the hash of the same record.
void WriteJson(JsonWriter& w, const AnnounceTokenPayload& p) {
  w.BeginObject().Field("token_id", p.TokenID);
  OmitEmpty(w, "name", p.Name);
  OmitEmpty(w, "issuer_handle", p.IssuerHandle);
  w.Field("current_supply", p.CurrentSupply)
      .Field("current_price_sats", p.CurrentPrice)
      .Field("base_price_sats", p.BasePrice)
      .Field("pricing_model", p.PricingModel);
  OmitEmpty(w, "content_preview", p.ContentPreview);
  w.Field("verified", p.Verified);
  OmitEmpty(w, "verify_txid", p.VerifyTxid);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TransferEventPayload& p) {
  w.BeginObject().Field("token_id", p.TokenID);
  OmitEmpty(w, "from_address", p.FromAddress);
  w.Field("to_address", p.ToAddress).Field("amount", p.Amount).Field("txid", p.Txid);
  // A height or time of 0 is not sent, so a receiver cannot tell 0 from unknown.
  OmitZero(w, "block_height", p.BlockHeight);
  OmitZero(w, "block_time", p.BlockTime);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TicketStampPayload& p) {
  w.BeginObject()
      .Field("token_id", p.TokenID)
      .Field("address", p.Address)
      .Field("path", p.Path)
      .Field("timestamp", p.Timestamp)
      .Field("indexer_pubkey", p.IndexerPubkey)
      .Field("indexer_signature", p.IndexerSignature)
      .EndObject();
}

void WriteJson(JsonWriter& w, const ChatPayload& p) {
  w.BeginObject();
  OmitEmpty(w, "token_id", p.TokenID);
  w.Field("channel", p.Channel).Field("content", p.Content);
  OmitEmpty(w, "sender_handle", p.SenderHandle);
  w.Field("sender_address", p.SenderAddress);
  OmitEmpty(w, "signature", p.Signature);
  w.Field("timestamp", p.Timestamp).EndObject();
}

// No field is optional here: empty strings and zeros are written out.
void WriteJson(JsonWriter& w, const BlockAnnouncePayload& p) {
  w.BeginObject()
      .Field("hash", p.Hash)
      .Field("height", p.Height)
      .Field("miner_address", p.MinerAddress)
      .Field("timestamp", p.Timestamp)
      .Field("bits", p.Bits)
      .Field("target", p.TargetHex)
      .Field("merkle_root", p.MerkleRoot)
      .Field("prev_hash", p.PrevHash)
      .Field("nonce", p.Nonce)
      .Field("version", p.Version)
      .Field("item_count", p.ItemCount)
      .EndObject();
}

// ---- payload readers -------------------------------------------------------

Result<HelloPayload> DecodeHelloPayload(std::string_view raw) {
  // The key names and their types have to match those in the corresponding WriteJson. No key is
  // required by these readers: the text {} decodes to a default record, so a caller that needs a
  // field must check for it.
  return DecodePayload<HelloPayload>(raw, "HelloPayload", [](const PayloadReader& r, HelloPayload& p) -> Status {
    TR_TRY(r.Str("node_id", p.NodeID));
    TR_TRY(r.Str("version", p.Version));
    TR_TRY(r.StrList("capabilities", p.Capabilities));
    TR_TRY(r.Int("tokens_count", p.TokensCount));
    return r.Int("listening_port", p.ListeningPort);
  });
}

Result<AnnounceTokenPayload> DecodeAnnounceTokenPayload(std::string_view raw) {
  return DecodePayload<AnnounceTokenPayload>(raw, "AnnounceTokenPayload",
                                             [](const PayloadReader& r, AnnounceTokenPayload& p) -> Status {
                                               TR_TRY(r.Str("token_id", p.TokenID));
                                               TR_TRY(r.Str("name", p.Name));
                                               TR_TRY(r.Str("issuer_handle", p.IssuerHandle));
                                               TR_TRY(r.Int("current_supply", p.CurrentSupply));
                                               TR_TRY(r.Int("current_price_sats", p.CurrentPrice));
                                               TR_TRY(r.Int("base_price_sats", p.BasePrice));
                                               TR_TRY(r.Str("pricing_model", p.PricingModel));
                                               TR_TRY(r.Str("content_preview", p.ContentPreview));
                                               TR_TRY(r.Bool("verified", p.Verified));
                                               return r.Str("verify_txid", p.VerifyTxid);
                                             });
}

Result<TransferEventPayload> DecodeTransferEventPayload(std::string_view raw) {
  return DecodePayload<TransferEventPayload>(raw, "TransferEventPayload",
                                             [](const PayloadReader& r, TransferEventPayload& p) -> Status {
                                               TR_TRY(r.Str("token_id", p.TokenID));
                                               TR_TRY(r.Str("from_address", p.FromAddress));
                                               TR_TRY(r.Str("to_address", p.ToAddress));
                                               TR_TRY(r.Int("amount", p.Amount));
                                               TR_TRY(r.Str("txid", p.Txid));
                                               TR_TRY(r.Int("block_height", p.BlockHeight));
                                               return r.Int("block_time", p.BlockTime);
                                             });
}

Result<TicketStampPayload> DecodeTicketStampPayload(std::string_view raw) {
  return DecodePayload<TicketStampPayload>(raw, "TicketStampPayload",
                                           [](const PayloadReader& r, TicketStampPayload& p) -> Status {
                                             TR_TRY(r.Str("token_id", p.TokenID));
                                             TR_TRY(r.Str("address", p.Address));
                                             TR_TRY(r.Str("path", p.Path));
                                             TR_TRY(r.Str("timestamp", p.Timestamp));
                                             TR_TRY(r.Str("indexer_pubkey", p.IndexerPubkey));
                                             return r.Str("indexer_signature", p.IndexerSignature);
                                           });
}

Result<ChatPayload> DecodeChatPayload(std::string_view raw) {
  return DecodePayload<ChatPayload>(raw, "ChatPayload", [](const PayloadReader& r, ChatPayload& p) -> Status {
    TR_TRY(r.Str("token_id", p.TokenID));
    TR_TRY(r.Str("channel", p.Channel));
    TR_TRY(r.Str("content", p.Content));
    TR_TRY(r.Str("sender_handle", p.SenderHandle));
    TR_TRY(r.Str("sender_address", p.SenderAddress));
    TR_TRY(r.Str("signature", p.Signature));
    return r.Int("timestamp", p.Timestamp);
  });
}

Result<BlockAnnouncePayload> DecodeBlockAnnouncePayload(std::string_view raw) {
  return DecodePayload<BlockAnnouncePayload>(raw, "BlockAnnouncePayload",
                                             [](const PayloadReader& r, BlockAnnouncePayload& p) -> Status {
                                               TR_TRY(r.Str("hash", p.Hash));
                                               TR_TRY(r.Int("height", p.Height));
                                               TR_TRY(r.Str("miner_address", p.MinerAddress));
                                               TR_TRY(r.Int("timestamp", p.Timestamp));
                                               TR_TRY(r.Int("bits", p.Bits));
                                               TR_TRY(r.Str("target", p.TargetHex));
                                               TR_TRY(r.Str("merkle_root", p.MerkleRoot));
                                               TR_TRY(r.Str("prev_hash", p.PrevHash));
                                               TR_TRY(r.Int("nonce", p.Nonce));
                                               TR_TRY(r.Int("version", p.Version));
                                               return r.Int("item_count", p.ItemCount);
                                             });
}

// ---- envelope --------------------------------------------------------------

std::string RandomID() {
  // 16 random bytes, returned as 32 hex characters.
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    // The call may deliver fewer bytes than asked for, so got marks where the next one continues.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything; try again with the same
      // remainder.
      if (errno == EINTR) continue;
      // getrandom exists on every kernel this runs on; OpenSSL's generator is
      // seeded from the same source.
      if (RAND_priv_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
      // The fallback has overwritten the whole buffer, including bytes already received, so the
      // loop is done.
      break;
    }
    got += static_cast<size_t>(n);
  }
  return HexEncode(b);
}

// payloadJSON must already be JSON text: it is stored unchanged and later placed in the envelope
// without quoting. The signature stays empty, and EncodeEnvelope then leaves that member out.
GossipMessage NewMessageRaw(std::string_view type, std::string_view senderID, std::string payloadJSON, int64_t ttl,
                            const Clock& clock) {
  GossipMessage m;
  m.ID = RandomID();
  m.Type = std::string(type);
  m.Version = std::string(kProtocolVersion);
  m.SenderID = std::string(senderID);
  m.Timestamp = UnixMillis(clock.Now());
  m.TTL = ttl;
  m.Hops = 0;
  m.Payload = std::move(payloadJSON);
  return m;
}

GossipMessage NewBlockAnnounce(std::string_view senderID, const BlockAnnouncePayload& p, const Clock& clock) {
  return NewMessage(msgtype::kBlockAnnounce, senderID, p, kBlockAnnounceTTL, clock);
}

// Checks run in order and the first failure supplies the reason. Taking the time as an argument
// makes the result depend on the inputs alone.
Validation ValidateMessageAt(const GossipMessage& m, int64_t nowMillis) {
  if (m.ID.empty()) return {false, "missing id"};
  if (!IsValidType(m.Type)) return {false, "invalid type: " + m.Type};
  if (m.Version.empty()) return {false, "missing version"};
  if (m.SenderID.empty()) return {false, "missing sender_id"};
  // Zero is what the decoder leaves for an absent or null timestamp, so it counts as missing.
  if (m.Timestamp == 0) return {false, "missing timestamp"};
  if (m.TTL < 0) return {false, "invalid ttl"};
  if (m.Hops < 0) return {false, "invalid hops"};
  // Empty means the member was absent. An explicit null is stored as the four characters null and
  // passes.
  if (m.Payload.empty()) return {false, "missing payload"};
  // The difference wraps like a 64-bit machine subtraction instead of
  // overflowing: a timestamp near the int64 limits must not be undefined.
  auto diff = static_cast<int64_t>(static_cast<uint64_t>(nowMillis) - static_cast<uint64_t>(m.Timestamp));
  // Timestamps are in milliseconds and the TTL in seconds. With now 100000, timestamp 40000 and
  // TTL 60 the age is 60.0 and the message still passes; one millisecond later it is 60.001 and
  // expired.
  double age = static_cast<double>(diff) / 1000.0;
  if (age > static_cast<double>(m.TTL)) return {false, "message expired (TTL exceeded)"};
  // A message with exactly kMaxHops hops is still accepted.
  if (m.Hops > kMaxHops) return {false, "max hops exceeded"};
  return {};
}

Validation ValidateMessage(const GossipMessage& m, const Clock& clock) {
  return ValidateMessageAt(m, UnixMillis(clock.Now()));
}

MessageDigest HashMessageDigest(const GossipMessage& m) {
  crypto::Sha256Hasher& h = crypto::Sha256Hasher::ForThread();
  h.Begin();
  h.Update("{\"type\":\"");
  h.Update(m.Type);
  h.Update("\",\"sender_id\":\"");
  h.Update(m.SenderID);
  h.Update("\",\"payload\":");
  h.Update(m.Payload);
  h.Update("}");
  auto full = h.Finish();
  MessageDigest d{};
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

std::string HashMessage(const GossipMessage& m) { return HexEncode(HashMessageDigest(m)); }

// The payload is inserted as raw text without a check, so text that is not valid JSON would make
// the whole envelope unreadable.
std::string EncodeEnvelope(const GossipMessage& m) {
  JsonWriter w;
  w.BeginObject()
      .Field("id", m.ID)
      .Field("type", m.Type)
      .Field("version", m.Version)
      .Field("sender_id", m.SenderID)
      .Field("timestamp", m.Timestamp)
      .Field("ttl", m.TTL)
      .Field("hops", m.Hops)
      .Key("payload")
      // An absent payload is written as null, the form peers read back as
      // present-but-null.
      .Raw(m.Payload.empty() ? std::string_view("null") : std::string_view(m.Payload));
  if (!m.Signature.empty()) w.Field("signature", m.Signature);
  w.EndObject();
  return w.Take();
}

Result<std::string> Serialize(const GossipMessage& m) {
  std::string out = EncodeEnvelope(m);
  // Measures the complete envelope, not just the payload; a message of exactly kMaxMessageSize
  // bytes is allowed.
  if (out.size() > kMaxMessageSize)
    return Error(fmt::format("message too large: {} > {}", out.size(), kMaxMessageSize), ErrorKind::kInvalid);
  return out;
}

// Success means well-formed JSON with fitting types, no more: {} decodes without error and is only
// turned down by ValidateMessage, for its missing id.
Result<GossipMessage> DecodeMessage(std::string_view data) {
  GossipMessage m;
  EnvelopeSax sax(m);
  bool ok;
  try {
    // The last two arguments demand that nothing but white space follows the document and that
    // comments are treated as syntax errors.
    ok = json::sax_parse(data, &sax, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Error(StripJsonExceptionId(e.what()), ErrorKind::kInvalid);
  }
  if (!ok || sax.err) {
    // sax.err holds the specific reason; the general message below is for a parse that failed
    // without recording one.
    if (sax.err) return *sax.err;
    return Error("invalid JSON", ErrorKind::kInvalid);
  }
  // Runs only after the parse succeeded, because the scanner relies on valid grammar. The found
  // view is copied so that the message does not depend on the caller's buffer.
  if (sax.sawPayload) m.Payload = std::string(FindRawPayload(data));
  return m;
}

}  // namespace tallyrig::gossip
