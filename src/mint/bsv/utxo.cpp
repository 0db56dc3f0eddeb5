#include "mint/bsv/utxo.h"

#include <fmt/format.h>

#include "mint/bsv/json.h"
#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig::mint {
namespace {

// A transaction ID goes into a request path: only 64 hex digits may, so
// that an answer cannot steer the next request elsewhere.
bool IsTxIDHex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<WocUnspent>> DecodeWocUnspent(const std::string& body) {
  TR_ASSIGN(nlohmann::json doc, bsvjson::Parse(body));
  std::vector<WocUnspent> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Error(fmt::format("cannot read {} into a list of unspent outputs", doc.type_name()));
  for (const auto& e : doc) {
    TR_TRY(bsvjson::ExpectObject(e, "an unspent output"));
    WocUnspent u;
    TR_TRY(bsvjson::ReadString(e, "tx_hash", u.tx_hash));
    TR_TRY(bsvjson::ReadUint(e, "tx_pos", UINT32_MAX, u.tx_pos));
    TR_TRY(bsvjson::ReadUint(e, "value", UINT64_MAX, u.value));
    TR_TRY(bsvjson::ReadInt(e, "height", u.height));
    out.push_back(std::move(u));
  }
  return out;
}

WocUTXOProvider::WocUTXOProvider(std::string network, std::string baseURL, std::shared_ptr<BSVHttpClient> client)
    : Network(std::move(network)),
      baseURL_(std::move(baseURL)),
      client_(client ? std::move(client) : std::make_shared<BSVHttpClient>()) {}

Result<std::vector<UTXO>> WocUTXOProvider::GetUTXOs(const std::string& address) {
  http::HttpRequest req;
  req.service = "WhatsOnChain";
  req.url = fmt::format("{}/v1/bsv/{}/address/{}/unspent", baseURL_, Network, address);
  auto resp = client_->Do(req);
  if (!resp.ok()) return Error::Wrap("WOC request", std::move(resp).error());
  if (resp->status != 200) return Error(fmt::format("WOC status {}", resp->status));
  auto entries = DecodeWocUnspent(resp->body);
  if (!entries.ok()) return Error::Wrap("decode WOC response", std::move(entries).error());

  std::vector<UTXO> out;
  for (const auto& e : *entries) {
    auto vout = static_cast<uint32_t>(e.tx_pos);
    auto script = fetchLockingScript(e.tx_hash, vout);
    if (!script.ok()) {
      Logf("[mining] Skip UTXO {}:{} (can't fetch script): {}", e.tx_hash, vout, script.error().message());
      continue;
    }
    out.push_back(UTXO{e.tx_hash, vout, e.value, std::move(*script)});
  }
  return out;
}

Result<std::string> WocUTXOProvider::fetchLockingScript(const std::string& txid, uint32_t vout) {
  if (!IsTxIDHex(txid)) return Error("invalid transaction ID " + Quote(txid), ErrorKind::kInvalid);
  http::HttpRequest req;
  req.service = "WhatsOnChain";
  req.url = fmt::format("{}/v1/bsv/{}/tx/hash/{}", baseURL_, Network, txid);
  // The status is not looked at: an error page fails to decode or lacks
  // the output, and either way the output is skipped.
  TR_ASSIGN(http::HttpResponse resp, client_->Do(req));
  return WocLockingScript(resp.body, txid, vout);
}

Result<std::string> WocLockingScript(const std::string& body, const std::string& txid, uint32_t vout) {
  TR_ASSIGN(nlohmann::json doc, bsvjson::Parse(body));
  TR_TRY(bsvjson::ExpectObject(doc, "a transaction"));
  const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json* outs = &empty;
  if (doc.is_object()) {
    auto it = doc.find("vout");
    if (it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return Error(fmt::format("cannot read {} into \"vout\" of type list", it->type_name()));
      outs = &*it;
    }
  }
  // Decode the whole list first, as a decoder of the full record would.
  struct wocTxOut {  // NOLINT(readability-identifier-naming): named as in the design documents
    uint64_t n = 0;
    std::string hex;
  };
  std::vector<wocTxOut> decoded;
  for (const auto& o : *outs) {
    TR_TRY(bsvjson::ExpectObject(o, "a transaction output"));
    wocTxOut d;
    if (o.is_object()) {
      if (auto v = o.find("value"); v != o.end() && !v->is_null() && !v->is_number()) {
        return Error(fmt::format("cannot read {} into \"value\" of type number", v->type_name()));
      }
      TR_TRY(bsvjson::ReadUint(o, "n", UINT32_MAX, d.n));
      if (auto spk = o.find("scriptPubKey"); spk != o.end()) {
        TR_TRY(bsvjson::ExpectObject(*spk, "\"scriptPubKey\""));
        TR_TRY(bsvjson::ReadString(*spk, "hex", d.hex));
      }
    }
    decoded.push_back(std::move(d));
  }
  for (const auto& d : decoded) {
    if (d.n == vout) return d.hex;
  }
  return Error(fmt::format("vout {} not found in tx {}", vout, txid), ErrorKind::kNotFound);
}

}  // namespace tallyrig::mint
