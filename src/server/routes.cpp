// The route table and its handlers. Objects built here as key/value maps
// list their keys in ascending byte order; stored records keep their field
// order (WriteJson of db/records.h).
#include <cctype>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "server/server.h"
#include "util/build_info.h"
#include "util/json_writer.h"
#include "util/textfmt.h"

namespace tallyrig::server {

namespace {

// The API's own version, reported by /health.
constexpr const char* kAPIVersion = "0.1.0";

}  // namespace

// Builds the magnitude digit by digit and applies the sign at the end. Empty text, a lone sign,
// spaces and trailing characters all give nullopt, which lets callers such as handleBlocks treat
// them like an absent value.
std::optional<int64_t> ParseStrictInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  bool neg = s[0] == '-';
  int64_t v = 0;
  for (; i < s.size(); i++) {
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 become where char is signed.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    int d = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // a next digit of 7 passes and gives exactly the int64_t maximum; for 8 the bound drops to
    // 922337203685477579 and the text is rejected.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

// Finds the sign-and-digits slice after any leading whitespace and hands it to ParseStrictInt. For
// "  42abc", start is 2 and i ends at 4, so "42" is parsed and "abc" is ignored.
std::optional<int64_t> ParseLeadingInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
  // No digit followed the optional sign, as in "+x" or blank text.
  if (i == digits) return std::nullopt;
  // The slice holds only an optional sign and digits, so the strict parser can now fail only on
  // range; a number too large gives nullopt rather than a clamped value.
  return ParseStrictInt(s.substr(start, i - start));
}

void Server::registerRoutes() {
  // Blocking handlers (the database, the header service, the mining and
  // sync services' locks) run on the server's handler pool; the two below
  // read only memory and answer on the network threads, so the liveness
  // probe and the page are served even while every pool thread waits.
  auto add = [this](std::string_view pattern, void (Server::*h)(const Request&, Response&) const,
                    bool blocking = true) {
    router_.Handle(
        "GET", pattern, [this, h](const Request& q, Response& r) { (this->*h)(q, r); }, blocking);
  };
  add("/{$}", &Server::handleDashboard, false);
  add("/health", &Server::handleHealth, false);
  add("/metrics", &Server::handleMetrics);
  add("/status", &Server::handleStatus);
  add("/api/tokens", &Server::handleTokens);
  add("/api/portfolio", &Server::handlePortfolio);
  add("/api/peers", &Server::handlePeers);
  add("/api/mining/status", &Server::handleMiningStatus);
  add("/api/headers/status", &Server::handleHeadersStatus);
  add("/api/headers/tip", &Server::handleHeadersTip);
  add("/api/headers/verify", &Server::handleHeadersVerify);
  add("/api/blocks", &Server::handleBlocks);
  add("/api/blocks/latest", &Server::handleBlockLatest);
  add("/api/blocks/count", &Server::handleBlockCount);
  add("/api/blocks/{hash}", &Server::handleBlockByHash);
  add("/api/claims", &Server::handleClaims);
  add("/api/p2p/mesh", &Server::handleP2PMesh);
  add("/api/p2p/dht", &Server::handleP2PDht);
  add("/api/history", &Server::handleHistory, false);
  add("/openapi.json", &Server::handleOpenAPI, false);
}

void Server::handleDashboard(const Request&, Response& res) const {
  res.status = 200;
  res.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", DashboardPolicy()},
                 {"X-Frame-Options", "DENY"}};
  res.body = DashboardPage();
}

void Server::handleHealth(const Request&, Response& res) const {
  JsonWriter w;
  w.BeginObject();
  w.Key("build")
      .BeginObject()
      .Field("build_type", BuildType())
      .Field("commit", BuildCommit())
      .Field("version", BuildVersion())
      .EndObject();
  w.Field("node_id", Shorten(info_.NodeID(), 16))
      .Field("peers", info_.PeerCount())
      .Field("status", "ok")
      .Field("uptime_ms", static_cast<int64_t>(info_.Uptime().count() / 1000000))
      .Field("version", kAPIVersion)
      .EndObject();
  WriteJSON(res, w.Take());
}

void Server::handleStatus(const Request&, Response& res) const {
  auto summary = db_.GetPortfolioSummary();
  auto tokens = db_.CountTokens();
  auto peers = db_.CountActivePeers();
  JsonWriter w;
  w.BeginObject();
  w.Key("headers").Write(Value(info_.HeaderSyncStatus()));
  w.Key("mining").Write(Value(info_.MiningStatus()));
  w.Field("node_id", info_.NodeID());
  w.Key("peers").BeginObject();
  w.Field("connected", info_.PeerCount());
  w.Field("known", peers.ok() ? *peers : int64_t{0});
  w.Field("peer_id", info_.GossipPeerID());
  w.EndObject();
  if (summary.ok()) {
    w.Key("portfolio");
    WriteJson(w, *summary);
  }
  w.Key("tokens").BeginObject().Field("known", tokens.ok() ? *tokens : int64_t{0}).EndObject();
  w.Field("uptime_ms", static_cast<int64_t>(info_.Uptime().count() / 1000000));
  w.EndObject();
  WriteJSON(res, w.Take());
}

Result<PageRequest> ParsePageRequest(const Request& req) {
  bool has_limit = false, has_offset = false;
  for (const auto& [key, _] : req.query) {
    has_limit = has_limit || key == "limit";
    has_offset = has_offset || key == "offset";
  }
  PageRequest page;
  page.whole = !has_limit && !has_offset;
  // Of a repeated parameter only the first counts, as for every query here.
  if (has_limit) {
    auto v = ParseStrictInt(req.Query("limit"));
    if (!v || *v < 1 || *v > kMaxPageLimit) {
      return Error(fmt::format("limit must be an integer from 1 to {}", kMaxPageLimit), ErrorKind::kInvalid);
    }
    page.limit = *v;
  }
  if (has_offset) {
    auto v = ParseStrictInt(req.Query("offset"));
    if (!v || *v < 0) return Error("offset must be a non-negative integer", ErrorKind::kInvalid);
    page.offset = *v;
  }
  return page;
}

namespace {

// Rows per database read and per chunk of a streamed list: a few hundred
// kilobytes of JSON at most, and the connection held for about a
// millisecond at a time.
constexpr int64_t kStreamBatch = 200;

// Shared by the list routes: a failed query becomes a 500 carrying the database's message, and an
// empty result becomes [] rather than an error.
template <typename T>
void WriteRows(Response& res, const Result<std::vector<T>>& rows) {
  if (!rows.ok()) {
    WriteError(res, 500, rows.error().message());
    return;
  }
  JsonWriter w;
  w.BeginArray();
  // WriteJson appends one record to the writer, its overload chosen by T; the similarly named
  // WriteJSON fills in the response.
  for (const auto& r : *rows) WriteJson(w, r);
  w.EndArray();
  WriteJSON(res, w.Take());
}

// A JSON array of rows in pieces: prefix and the opening bracket with the
// first batch, each later batch, then the closing bracket, what closing()
// gives and the newline. Byte for byte what WriteRows writes for the same
// rows. A failed first read is the 500 answer; a later failure cuts the
// stream.
template <typename T>
void StreamRows(Response& res, std::unique_ptr<db::RowCursor<T>> cursor, std::string prefix,
                std::function<std::string()> closing) {
  auto first = cursor->Next(kStreamBatch);
  if (!first.ok()) {
    WriteError(res, 500, first.error().message());
    return;
  }
  struct State {
    std::unique_ptr<db::RowCursor<T>> cursor;
    std::function<std::string()> closing;
    bool any = false;  // a row was written: the next one needs a comma
    bool rows_done = false;
    bool closed = false;
    void append(std::string& out, const std::vector<T>& rows) {
      for (const auto& r : rows) {
        if (any) out += ',';
        out += ToJson(r);
        any = true;
      }
    }
  };
  auto st = std::make_shared<State>();
  st->cursor = std::move(cursor);
  st->closing = std::move(closing);
  st->rows_done = first->empty();
  std::string head = std::move(prefix) + "[";
  st->append(head, *first);
  WriteJSON(res, std::move(head));
  res.body.pop_back();  // the newline ends the last piece instead
  res.stream = [st]() -> Result<std::string> {
    if (st->closed) return std::string();
    if (!st->rows_done) {
      TR_ASSIGN(std::vector<T> rows, st->cursor->Next(kStreamBatch));
      if (!rows.empty()) {
        std::string piece;
        st->append(piece, rows);
        return piece;
      }
      st->rows_done = true;
    }
    st->closed = true;
    return "]" + st->closing() + "\n";
  };
}

std::string Nothing() { return std::string(); }

}  // namespace

void Server::handleTokens(const Request& req, Response& res) const {
  auto page = ParsePageRequest(req);
  if (!page.ok()) return WriteError(res, 400, page.error().message());
  if (!page->whole) return WriteRows(res, db_.GetTokensPage(page->limit, page->offset));
  StreamRows(res, db_.TokenCursor(), "", Nothing);
}

void Server::handlePeers(const Request& req, Response& res) const {
  auto page = ParsePageRequest(req);
  if (!page.ok()) return WriteError(res, 400, page.error().message());
  if (!page->whole) return WriteRows(res, db_.GetActivePeersPage(page->limit, page->offset));
  StreamRows(res, db_.ActivePeerCursor(), "", Nothing);
}

void Server::handlePortfolio(const Request& req, Response& res) const {
  auto page = ParsePageRequest(req);
  if (!page.ok()) return WriteError(res, 400, page.error().message());
  // The summary is read after the holdings and follows them.
  db::Database& db = db_;
  auto summary = [&db] {
    auto s = db.GetPortfolioSummary();
    return ",\"summary\":" + (s.ok() ? ToJson(*s) : std::string("null")) + "}";
  };
  if (page->whole) return StreamRows(res, db_.PortfolioCursor(), "{\"holdings\":", summary);
  auto holdings = db_.GetPortfolioPage(page->limit, page->offset);
  if (!holdings.ok()) return WriteError(res, 500, holdings.error().message());
  JsonWriter w;
  w.BeginArray();
  for (const auto& h : *holdings) WriteJson(w, h);
  w.EndArray();
  WriteJSON(res, "{\"holdings\":" + w.Take() + summary());
}

void Server::handleMiningStatus(const Request&, Response& res) const {
  WriteJSON(res, ToJson(Value(info_.MiningStatus())));
}

void Server::handleHeadersStatus(const Request&, Response& res) const {
  WriteJSON(res, ToJson(Value(info_.HeaderSyncStatus())));
}

void Server::handleHeadersTip(const Request&, Response& res) const {
  ValueMap st = info_.HeaderSyncStatus();
  auto get = [&st](const char* k) {
    auto it = st.find(k);
    return it == st.end() ? Value() : it->second;
  };
  JsonWriter w;
  w.BeginObject()
      .Key("chain_tip")
      .Write(get("chain_tip"))
      .Key("highest_height")
      .Write(get("highest_height"))
      .EndObject();
  WriteJSON(res, w.Take());
}

void Server::handleHeadersVerify(const Request& req, Response& res) const {
  std::string root = req.Query("root");
  std::string height_text = req.Query("height");
  if (root.empty() || height_text.empty()) {
    WriteError(res, 400, "root and height query params required");
    return;
  }
  auto height = ParseLeadingInt(height_text);
  if (!height) {
    WriteError(res, 400, "height must be an integer");
    return;
  }
  bool valid = false, timed_out = false;
  Status st = Ok();
  bool ran =
      runVerify([&](std::stop_token cancel) { std::tie(valid, st) = info_.ValidateMerkleRoot(root, *height, cancel); },
                timed_out);
  if (!ran) {
    WriteError(res, 503, "too many header checks in progress");
    return;
  }
  // An answer that came as the deadline passed still counts.
  if (!st.ok() && timed_out) {
    WriteError(res, 503,
               fmt::format("header service did not answer within {}", FormatDuration(limits_.verify_deadline)));
    return;
  }
  if (!st.ok()) {
    WriteError(res, 503, st.error().message());
    return;
  }
  JsonWriter w;
  w.BeginObject().Field("height", *height).Field("root", root).Field("valid", valid).EndObject();
  WriteJSON(res, w.Take());
}

namespace {

// A claim belongs to the block that made it: a peer's block naming the same
// transaction is not shown as ours.
const db::MintClaim* ClaimOf(const db::PoIBlock& b, const std::vector<db::MintClaim>& claims) {
  if (!b.MintTxid) return nullptr;
  for (const db::MintClaim& c : claims) {
    if (c.Txid == *b.MintTxid && c.BlockHash == b.Hash) return &c;
  }
  return nullptr;
}

}  // namespace

void Server::handleBlocks(const Request& req, Response& res) const {
  int64_t limit = 50;
  if (auto v = ParseStrictInt(req.Query("limit")); v && *v >= 1 && *v <= 200) limit = *v;
  int64_t offset = 0;
  if (auto v = ParseStrictInt(req.Query("offset")); v && *v >= 0) offset = *v;
  auto blocks = db_.GetRecentPoIBlocks(limit, offset);
  if (!blocks.ok()) return WriteError(res, 500, blocks.error().message());
  std::vector<std::string> txids;
  for (const auto& b : *blocks) {
    if (b.MintTxid) txids.push_back(*b.MintTxid);
  }
  // The claims are an addition: blocks are still listed when they cannot
  // be read.
  auto claims = db_.GetMintClaims(txids);
  const std::vector<db::MintClaim> none;
  JsonWriter w;
  w.BeginArray();
  for (const auto& b : *blocks) WriteJson(w, b, ClaimOf(b, claims.ok() ? *claims : none));
  w.EndArray();
  WriteJSON(res, w.Take());
}

void Server::handleClaims(const Request& req, Response& res) const {
  auto page = ParsePageRequest(req);
  if (!page.ok()) return WriteError(res, 400, page.error().message());
  if (!page->whole) return WriteRows(res, db_.GetMintClaimsPage(page->limit, page->offset));
  StreamRows(res, db_.MintClaimCursor(), "", Nothing);
}

void Server::handleBlockLatest(const Request&, Response& res) const {
  auto b = db_.GetLatestPoIBlock();
  // An error from a single-block lookup is answered as 404 with fixed text, unlike the list
  // routes, which return 500 and the message.
  if (!b.ok()) {
    WriteError(res, 404, "no blocks found");
    return;
  }
  WriteJSON(res, ToJson(*b));
}

// The two counts fail independently: either becomes 0 while the other is still reported.
void Server::handleBlockCount(const Request&, Response& res) const {
  auto own = db_.GetOwnBlockCount();
  auto total = db_.GetPoIBlockCount();
  JsonWriter w;
  w.BeginObject()
      .Field("own", own.ok() ? *own : int64_t{0})
      .Field("total", total.ok() ? *total : int64_t{0})
      .EndObject();
  WriteJSON(res, w.Take());
}

void Server::handleBlockByHash(const Request& req, Response& res) const {
  std::string hash = req.PathValue("hash");
  if (hash.empty()) {
    WriteError(res, 400, "hash required");
    return;
  }
  auto b = db_.GetPoIBlockByHash(hash);
  if (!b.ok()) {
    WriteError(res, 404, "block not found");
    return;
  }
  std::vector<db::MintClaim> claims;
  if (b->MintTxid) {
    if (auto c = db_.GetMintClaim(*b->MintTxid); c.ok() && c->has_value()) claims.push_back(std::move(**c));
  }
  JsonWriter w;
  WriteJson(w, *b, ClaimOf(*b, claims));
  WriteJSON(res, w.Take());
}

// Without the router or the DHT the answer is {"enabled": false}, as for
// the other services a node may run without.
void Server::handleP2PMesh(const Request&, Response& res) const {
  auto m = info_.P2PMesh();
  JsonWriter w;
  w.BeginObject();
  if (!m) {
    w.Field("enabled", false).EndObject();
    WriteJSON(res, w.Take());
    return;
  }
  w.Field("d", static_cast<int64_t>(m->d)).Field("d_high", static_cast<int64_t>(m->d_high));
  w.Field("d_low", static_cast<int64_t>(m->d_low)).Field("enabled", true);
  // Writes a key and its array into the object currently open on w, so it may be called only
  // between that object's BeginObject and EndObject.
  auto list = [&w](const char* key, const std::vector<std::string>& peers) {
    w.Key(key).BeginArray();
    for (const auto& p : peers) w.String(p);
    w.EndArray();
  };
  w.Key("topics").BeginArray();
  for (const auto& t : m->topics) {
    // Each count is the length of the array that follows it. The calls alternate between w and
    // list to keep the keys in byte order, from fanout_count to topic.
    w.BeginObject().Field("fanout_count", static_cast<int64_t>(t.fanout.size()));
    list("fanout_peers", t.fanout);
    w.Field("mesh_count", static_cast<int64_t>(t.mesh.size()));
    list("mesh_peers", t.mesh);
    w.Field("subscribed_peers", static_cast<int64_t>(t.subscribed)).Field("topic", t.name).EndObject();
  }
  w.EndArray().EndObject();
  WriteJSON(res, w.Take());
}

void Server::handleP2PDht(const Request&, Response& res) const {
  auto d = info_.P2PDht();
  JsonWriter w;
  w.BeginObject();
  if (!d) {
    w.Field("enabled", false).EndObject();
    WriteJSON(res, w.Take());
    return;
  }
  w.Key("buckets").BeginArray();
  for (const auto& [cpl, n] : d->buckets)
    w.BeginObject().Field("common_prefix_len", static_cast<int64_t>(cpl)).Field("peers", n).EndObject();
  w.EndArray();
  w.Field("enabled", true).Field("mode", d->server_mode ? "server" : "client");
  w.Field("provider_keys", d->provider_keys);
  w.Key("rendezvous_lookup");
  // Tests whether a lookup result exists and binds it without a copy; with none, the key is still
  // written, as null.
  if (const auto& l = d->rendezvous_lookup) {
    w.BeginObject()
        .Field("age_ms", l->age_ms)
        .Field("answered", l->answered)
        .Field("contacted", l->contacted)
        .Field("duration_ms", l->duration_ms)
        .Field("providers", l->providers)
        .EndObject();
  } else {
    w.Null();
  }
  w.Field("routing_table_size", d->routing_table).EndObject();
  WriteJSON(res, w.Take());
}

}  // namespace tallyrig::server
