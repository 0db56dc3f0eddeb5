#include "headers/bhs_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string_view>

#include "http/multi.h"
#include "http/pool.h"
#include "util/textfmt.h"

namespace tallyrig::headers {
namespace {

using nlohmann::json;

// nlohmann prefixes its messages with "[json.exception.x.y] "; operators need
// only what follows.
std::string JsonMessage(const std::exception& e) {
  std::string m = e.what();
  if (!m.empty() && m[0] == '[') {
    size_t close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

// Turns the parser's exceptions into an error result, so the decoders below can pass failures on
// as ordinary values.
Result<json> ParseBody(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const std::exception& e) {
    return Error(JsonMessage(e), ErrorKind::kInvalid);
  }
}

// A missing or null key reads as zero, as a lenient decoder would; anything
// present must be an integer that fits in 32 unsigned bits.
Result<uint32_t> U32(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return uint32_t{0};
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(v);
  } else if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 0 && v <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return static_cast<uint32_t>(v);
  }
  return Error(fmt::format("cannot decode {} {} as an unsigned 32-bit number", key, it->dump()), ErrorKind::kInvalid);
}

Result<std::string> Str(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Error(fmt::format("cannot decode {} {} as a string", key, it->dump()), ErrorKind::kInvalid);
  }
  return it->get<std::string>();
}

Result<ServiceHeader> DecodeHeader(const json& j) {
  // Needed because find() on a non-object reports the key as absent: without this check an array
  // element such as 5 would decode as a header of zeros and empty strings.
  if (!j.is_object()) return Error("header is not a JSON object", ErrorKind::kInvalid);
  ServiceHeader h;
  TR_ASSIGN(h.Height, U32(j, "height"));
  TR_ASSIGN(h.Hash, Str(j, "hash"));
  TR_ASSIGN(h.Version, U32(j, "version"));
  TR_ASSIGN(h.MerkleRoot, Str(j, "merkleRoot"));
  TR_ASSIGN(h.CreationTimestamp, U32(j, "creationTimestamp"));
  TR_ASSIGN(h.DifficultyTarget, U32(j, "difficultyTarget"));
  TR_ASSIGN(h.Nonce, U32(j, "nonce"));
  TR_ASSIGN(h.PrevBlockHash, Str(j, "prevBlockHash"));
  return h;
}

// The answers nearly always come in one plain form: objects of known keys
// whose values are short ASCII strings without escapes, non-negative
// integers that fit in 32 bits, or null. This reader takes exactly that form
// and gives up (nullopt) on anything else: escapes, non-ASCII bytes, signs,
// fractions, leading zeros, repeated keys, deep nesting, trailing bytes. The
// full JSON decoder then reads the body, so every other answer is read, and
// refused, exactly as before; this one only spares the sync a document tree
// per answer.
class PlainReader {
 public:
  // Holds a view, not a copy, so the body must outlive the reader and every string view that Str()
  // returns. Once a method has given up in the middle of a value the position is of no further
  // use, and the callers drop the reader.
  explicit PlainReader(std::string_view s) : s_(s) {}

  // Consumes the character only on a match. Leading whitespace is skipped either way, which is
  // harmless since each token reader accepts it.
  bool Lit(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  bool Peek(char c) {
    Space();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool AtEnd() {
    Space();
    return i_ == s_.size();
  }
  // A string without escapes or bytes outside printable ASCII.
  std::optional<std::string_view> Str() {
    if (!Lit('"')) return std::nullopt;
    const size_t from = i_;
    for (; i_ < s_.size(); i_++) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      // Returns the text between the quotes and steps past the closing one. For "ab" at the start
      // of the input, from is 1 and i_ is 3, so the length is 2 and i_ ends at 4.
      if (c == '"') return s_.substr(from, i_++ - from);
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return std::nullopt;
  }
  bool Null() {
    Space();
    // Compares just four characters: "nullx" matches here, and the stray x then fails the caller's
    // check for a comma, a closing bracket or the end.
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }
  // A non-negative integer up to 2^32-1, without leading zeros.
  std::optional<uint32_t> U32() {
    Space();
    const size_t from = i_;
    uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - from < 11) v = v * 10 + (s_[i_++] - '0');
    // The loop above stops after 11 digits, so v cannot overflow 64 bits. Ten digits are enough
    // for 4294967295; an eleventh is read merely to tell that the number is too long. "0" passes
    // and "07" does not.
    const size_t n = i_ - from;
    if (n == 0 || n > 10 || (n > 1 && s_[from] == '0') || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    // Without this check, 1.5 would be read as 1 with ".5" left over. Giving up here leaves
    // fractions and exponents to the full decoder.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return std::nullopt;
    return static_cast<uint32_t>(v);
  }
  // Any value of the plain form, nested at most a few levels.
  bool Skip(int depth = 0) {
    // Bounds the recursion on nested input. The outermost value has depth 0, so a number inside
    // four arrays is read at depth 4, and one inside five arrays gives up.
    if (depth > 4) return false;
    if (Peek('"')) return Str().has_value();
    if (Peek('{')) {
      Lit('{');
      if (Lit('}')) return true;
      do {
        // A comma must be followed by another key, so a trailing comma as in {"a":1,} fails at
        // Str().
        if (!Str() || !Lit(':') || !Skip(depth + 1)) return false;
      } while (Lit(','));
      return Lit('}');
    }
    if (Peek('[')) {
      Lit('[');
      if (Lit(']')) return true;
      do {
        if (!Skip(depth + 1)) return false;
      } while (Lit(','));
      return Lit(']');
    }
    for (std::string_view word : {"null", "true", "false"}) {
      Space();
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return U32().has_value();
  }

 private:
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  std::string_view s_;
  size_t i_ = 0;
};

// One object of the plain form; `field` reads the value of a known key (and
// returns false to give up) or returns nullopt for a key it does not know,
// whose value is then skipped. A known key seen twice gives up: the full
// decoder settles which one counts.
template <size_t N, typename Field>
bool PlainObject(PlainReader& r, const std::array<std::string_view, N>& keys, Field field) {
  if (!r.Lit('{')) return false;
  if (r.Lit('}')) return true;
  // Tracks known keys only; a repeated unknown key has no effect on the result, since its value is
  // skipped each time.
  std::array<bool, N> seen{};
  do {
    auto key = r.Str();
    if (!key || !r.Lit(':')) return false;
    size_t k = 0;
    while (k < N && keys[k] != *key) k++;
    if (k == N) {
      if (!r.Skip()) return false;
      // In a do-while loop this jumps to the condition, so the comma after the skipped value is
      // still consumed.
      continue;
    }
    if (seen[k]) return false;
    seen[k] = true;
    if (!field(k)) return false;
  } while (r.Lit(','));
  return r.Lit('}');
}

// Null gives zero, matching what the full decoder does with a null key, so both ways of reading a
// body agree.
bool PlainU32(PlainReader& r, uint32_t& out) {
  if (r.Null()) {
    out = 0;
    return true;
  }
  auto v = r.U32();
  if (!v) return false;
  out = *v;
  return true;
}

bool PlainStr(PlainReader& r, std::string& out) {
  if (r.Null()) {
    out.clear();
    return true;
  }
  auto v = r.Str();
  if (!v) return false;
  out.assign(*v);
  return true;
}

std::optional<std::vector<ServiceHeader>> PlainHeaders(std::string_view body) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "height", "hash", "version", "merkleRoot", "creationTimestamp", "difficultyTarget", "nonce", "prevBlockHash"};
  PlainReader r(body);
  std::vector<ServiceHeader> out;
  if (!r.Lit('[')) return std::nullopt;
  if (!r.Lit(']')) {
    do {
      ServiceHeader h;
      bool ok = PlainObject(r, kKeys, [&](size_t k) {
        switch (k) {
          case 0: return PlainU32(r, h.Height);
          case 1: return PlainStr(r, h.Hash);
          case 2: return PlainU32(r, h.Version);
          case 3: return PlainStr(r, h.MerkleRoot);
          case 4: return PlainU32(r, h.CreationTimestamp);
          case 5: return PlainU32(r, h.DifficultyTarget);
          case 6: return PlainU32(r, h.Nonce);
          default: return PlainStr(r, h.PrevBlockHash);
        }
      });
      if (!ok) return std::nullopt;
      out.push_back(std::move(h));
    } while (r.Lit(','));
    if (!r.Lit(']')) return std::nullopt;
  }
  if (!r.AtEnd()) return std::nullopt;
  return out;
}

std::optional<HeaderState> PlainState(std::string_view body) {
  static constexpr std::array<std::string_view, 2> kKeys = {"state", "height"};
  PlainReader r(body);
  HeaderState st;
  bool ok = PlainObject(r, kKeys, [&](size_t k) { return k == 0 ? PlainStr(r, st.State) : PlainU32(r, st.Height); });
  if (!ok || !r.AtEnd()) return std::nullopt;
  return st;
}

std::string Lower(std::string s) {
  // The character is taken as unsigned because tolower is undefined for negative values other than
  // EOF, which a plain char above 0x7f may be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Accepts hex digits of either case; stateRequest lowers them before they go into the path.
bool IsHash64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

BHSClient::BHSClient(std::string base_url, std::string api_key, size_t max_idle, IoRuntime* runtime)
    : base_url_(std::move(base_url)), auth_("Bearer " + api_key), max_idle_(max_idle), runtime_(runtime) {}

BHSClient::~BHSClient() = default;

http::HttpRequest BHSClient::request(std::string url, size_t max_body) const {
  http::HttpRequest req;
  req.url = std::move(url);
  req.max_body = max_body;
  req.headers.emplace_back("Authorization", auth_);
  req.service = "the header service";
  return req;
}

http::HttpRequest BHSClient::headersRequest(int64_t height) const {
  return request(fmt::format("{}/api/v1/chain/header/byHeight?height={}", base_url_, height), kMaxHeaderAnswerBytes);
}

Result<http::HttpRequest> BHSClient::stateRequest(const std::string& display_hash) const {
  // The hash comes from the service's own answer; it must not be able to
  // steer the request anywhere but the state route.
  if (!IsHash64(display_hash)) {
    return Error("header state: invalid hash " + Quote(display_hash.substr(0, 80)), ErrorKind::kInvalid);
  }
  return request(base_url_ + "/api/v1/chain/header/state/" + Lower(display_hash), kMaxHeaderAnswerBytes);
}

Result<http::HttpResponse> BHSClient::send(http::HttpRequest req, std::stop_token stop) {
  std::unique_ptr<http::HttpClient> client;
  {
    MutexLock lock(pool_mu_);
    if (!idle_.empty()) {
      client = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!client) client = std::make_unique<http::HttpClient>();
  auto resp = client->Do(req, stop);
  // A refused or broken connection is not worth keeping; an aborted request
  // says nothing about its connection's health.
  if (!resp.ok() && !resp.error().Is(ErrorKind::kCanceled)) return resp;
  {
    MutexLock lock(pool_mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(client));
  }
  return resp;
}

void BHSClient::TrimIdle() {
  std::vector<std::unique_ptr<http::HttpClient>> extra;
  {
    MutexLock lock(pool_mu_);
    while (idle_.size() > kIdleClients) {
      extra.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
  }
  std::unique_ptr<http::HttpSubmitter> lookups;
  {
    MutexLock lock(multi_mu_);
    lookups = std::move(lookups_);
  }
  // Closed outside the lock.
}

Result<uint32_t> DecodeChainTip(const std::string& body) {
  auto j = ParseBody(body);
  if (!j.ok()) return Error::Wrap("decode chain tip", std::move(j).error());
  if (!j->is_object()) return Error("decode chain tip: answer is not a JSON object", ErrorKind::kInvalid);
  // An object without a height, or with a null one, yields a tip of 0 and not an error.
  auto height = U32(*j, "height");
  if (!height.ok()) return Error::Wrap("decode chain tip", std::move(height).error());
  return *height;
}

Result<std::vector<ServiceHeader>> DecodeHeaders(const std::string& body) {
  // A reader that gives up is not an error in itself: the same body is decoded again from the
  // start below, and error texts come from that second pass.
  if (auto plain = PlainHeaders(body)) return std::move(*plain);
  auto j = ParseBody(body);
  if (!j.ok()) return Error::Wrap("decode headers", std::move(j).error());
  if (!j->is_array()) return Error("decode headers: answer is not a JSON array", ErrorKind::kInvalid);
  std::vector<ServiceHeader> out;
  out.reserve(j->size());
  for (const json& item : *j) {
    auto h = DecodeHeader(item);
    if (!h.ok()) return Error::Wrap("decode headers", std::move(h).error());
    out.push_back(std::move(*h));
  }
  return out;
}

Result<HeaderState> DecodeHeaderState(const std::string& body) {
  if (auto plain = PlainState(body)) return std::move(*plain);
  auto j = ParseBody(body);
  if (!j.ok()) return Error::Wrap("decode header state", std::move(j).error());
  if (!j->is_object()) return Error("decode header state: answer is not a JSON object", ErrorKind::kInvalid);
  HeaderState st;
  auto state = Str(*j, "state");
  if (!state.ok()) return Error::Wrap("decode header state", std::move(state).error());
  auto h = U32(*j, "height");
  if (!h.ok()) return Error::Wrap("decode header state", std::move(h).error());
  st.State = std::move(*state);
  st.Height = *h;
  return st;
}

Result<bool> DecodeVerifyAnswer(const std::string& body) {
  auto j = ParseBody(body);
  if (!j.ok()) return Error::Wrap("error unmarshaling JSON", std::move(j).error());
  if (!j->is_object()) return Error("error unmarshaling JSON: answer is not a JSON object", ErrorKind::kInvalid);
  auto state = Str(*j, "confirmationState");
  if (!state.ok()) return Error::Wrap("error unmarshaling JSON", std::move(state).error());
  // Any other state, including a missing or null one, means false. Errors are kept for answers
  // that cannot be read.
  return *state == "CONFIRMED";
}

Result<uint32_t> BHSClient::ChainTipHeight(std::stop_token stop) {
  http::HttpRequest req = request(base_url_ + "/api/v1/chain/tip/longest", http::kMaxAnswerBytes);
  TR_ASSIGN(http::HttpResponse resp, send(std::move(req), stop));
  return DecodeChainTip(resp.body);
}

Result<std::vector<ServiceHeader>> BHSClient::HeadersByHeight(int64_t height, std::stop_token stop) {
  TR_ASSIGN(http::HttpResponse resp, send(headersRequest(height), stop));
  return DecodeHeaders(resp.body);
}

Result<HeaderState> BHSClient::State(const std::string& display_hash, std::stop_token stop) {
  TR_ASSIGN(http::HttpRequest req, stateRequest(display_hash));
  TR_ASSIGN(http::HttpResponse resp, send(std::move(req), stop));
  return DecodeHeaderState(resp.body);
}

// The service may list several headers for one height, so their states are asked in list order and
// the first on the longest chain wins, with the height from its state answer. For headers A and B
// where only B qualifies, that is three requests. If none qualifies, the first header is returned
// with the requested height. One failed state request fails the whole call.
Result<ServiceHeader> BHSClient::HeaderByHeight(int64_t height, std::stop_token stop) {
  TR_ASSIGN(std::vector<ServiceHeader> all, HeadersByHeight(height, stop));
  if (all.empty()) return Error(fmt::format("no block headers found for height {}", height), ErrorKind::kNotFound);
  for (ServiceHeader& h : all) {
    TR_ASSIGN(HeaderState st, State(h.Hash, stop));
    if (st.State == "LONGEST_CHAIN") {
      h.Height = st.Height;
      // h is a reference into the vector, so without the explicit move the header would be copied.
      return std::move(h);
    }
  }
  ServiceHeader first = std::move(all.front());
  first.Height = static_cast<uint32_t>(height);
  return first;
}

// One lookup of StartHeaderByHeight: its answers arrive on the lookup
// client's thread, each one sending the next request, in the order HeaderByHeight
// sends them.
struct BHSClient::Lookup {
  const BHSClient* client;
  http::HttpSubmitter* lookups;
  int64_t height;
  std::stop_token stop;
  HeaderDone done;
  std::vector<ServiceHeader> all;
  size_t next = 0;  // the header whose state is asked next
};

void BHSClient::StartHeaderByHeight(int64_t height, std::stop_token stop, HeaderDone done) {
  auto l = std::make_shared<Lookup>();
  {
    MutexLock lock(multi_mu_);
    if (!lookups_) {
      const size_t conns = std::max<size_t>(max_idle_, 1);
      if (http::HttpPool::Serves(base_url_)) {
        lookups_ = std::make_unique<http::HttpPool>(base_url_, conns, runtime_);
      } else {
        lookups_ = std::make_unique<http::HttpMulti>(static_cast<long>(conns));
      }
    }
    l->lookups = lookups_.get();
  }
  l->client = this;
  l->height = height;
  l->stop = stop;
  l->done = std::move(done);
  l->lookups->Submit(headersRequest(height), stop, [l](Result<http::HttpResponse> resp) {
    if (!resp.ok()) return l->done(std::move(resp).error());
    auto all = DecodeHeaders(resp->body);
    if (!all.ok()) return l->done(std::move(all).error());
    if (all->empty()) {
      return l->done(Error(fmt::format("no block headers found for height {}", l->height), ErrorKind::kNotFound));
    }
    l->all = std::move(*all);
    askState(l);
  });
}

void BHSClient::askState(const std::shared_ptr<Lookup>& l) {
  auto req = l->client->stateRequest(l->all[l->next].Hash);
  if (!req.ok()) return l->done(std::move(req).error());
  l->lookups->Submit(std::move(*req), l->stop, [l](Result<http::HttpResponse> resp) {
    if (!resp.ok()) return l->done(std::move(resp).error());
    auto st = DecodeHeaderState(resp->body);
    if (!st.ok()) return l->done(std::move(st).error());
    ServiceHeader& h = l->all[l->next];
    if (st->State == "LONGEST_CHAIN") {
      h.Height = st->Height;
      return l->done(std::move(h));
    }
    if (++l->next < l->all.size()) return askState(l);
    ServiceHeader first = std::move(l->all.front());
    first.Height = static_cast<uint32_t>(l->height);
    l->done(std::move(first));
  });
}

Result<bool> BHSClient::VerifyMerkleRoot(const std::string& display_root, uint32_t height, std::stop_token stop) {
  std::string payload;
  try {
    // Keys in the order the service's own clients write them.
    nlohmann::ordered_json item;
    item["merkleRoot"] = display_root;
    item["blockHeight"] = height;
    payload = nlohmann::ordered_json::array({item}).dump();
  } catch (const std::exception& e) {
    return Error(fmt::format("error marshaling JSON: {}", JsonMessage(e)));
  }
  http::HttpRequest req = request(base_url_ + "/api/v1/chain/merkleroot/verify", http::kMaxAnswerBytes);
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(payload);
  auto resp = send(std::move(req), stop);
  if (!resp.ok()) return Error::Wrap("error sending request", std::move(resp).error());
  return DecodeVerifyAnswer(resp->body);
}

}  // namespace tallyrig::headers
