#include "mint/claim.h"

#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/json_writer.h"
#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig::mint {
namespace {

Nanos DrawBackoff(const ClaimConfig& cfg) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t span = (cfg.MaxBackoff - cfg.MinBackoff).count();
  int64_t extra = 0;
  if (span > 0) extra = std::uniform_int_distribution<int64_t>(0, span - 1)(rng);
  return cfg.MinBackoff + Nanos(extra);
}

MintBroadcasterResult Canceled() {
  return MintBroadcasterResult{false, "", 0, "mint claim canceled: node stopping", "done"};
}

}  // namespace

MintBroadcasterResult ClaimMint(MintBroadcaster& broadcaster, const std::string& merkleRoot, const ClaimConfig& cfg,
                                std::stop_token stop) {
  const int64_t attempts = cfg.MaxRetries + 1;
  for (int64_t i = 0; i <= cfg.MaxRetries; ++i) {
    const bool last = i == cfg.MaxRetries;
    auto r = broadcaster.BroadcastMint(merkleRoot);
    // A broadcaster that answers neither a result nor an error is treated as
    // failing, rather than read as an empty answer.
    std::optional<Error> err;
    if (!r.ok()) {
      err = r.error();
    } else if (!r->has_value()) {
      err = Error("broadcaster returned no result");
    }
    // Once the node is stopping nothing is retried; a success is still
    // returned, so that the transaction ARC accepted gets linked to its block
    // while the database is open.
    if (stop.stop_requested()) {
      if (!err && (*r)->Success) return std::move(**r);
      return Canceled();
    }
    if (err) {
      Logf("[mining] Broadcast error (attempt {}/{}): {}", i + 1, attempts, err->message());
      if (last) return MintBroadcasterResult{false, "", 0, err->message(), "done"};
      if (WaitFor(stop, DrawBackoff(cfg))) return Canceled();
      continue;
    }
    MintBroadcasterResult res = std::move(**r);
    if (res.Action == "stop") {
      Log("[mining] Mining exhausted \u2014 no more tokens to mint");
      return res;
    }
    if (res.Action == "retry" && !last) {
      Nanos wait = DrawBackoff(cfg);
      Logf("[mining] UTXO contention, retrying in {} (attempt {}/{})", FormatDuration(wait), i + 1, attempts);
      if (WaitFor(stop, wait)) return Canceled();
      continue;
    }
    return res;
  }
  return MintBroadcasterResult{false, "", 0, "max retries exceeded", "done"};
}

Result<std::optional<MintBroadcasterResult>> NoopBroadcaster::BroadcastMint(const std::string& merkleRoot) {
  LogItemf("[mining] Block mined (no broadcaster configured), merkle root: {}", Shorten(merkleRoot, 16));
  return std::optional<MintBroadcasterResult>(MintBroadcasterResult{true, "", 0, "", "done"});
}

HTTPBroadcaster::HTTPBroadcaster(std::string endpoint, std::string minerAddress, std::string tokenID,
                                 std::stop_token stop, std::chrono::milliseconds timeout)
    : Endpoint(std::move(endpoint)),
      MinerAddress(std::move(minerAddress)),
      TokenID(std::move(tokenID)),
      stop_(std::move(stop)),
      timeout_(timeout) {}

std::unique_ptr<http::HttpClient> HTTPBroadcaster::takeClient() {
  MutexLock lock(mu_);
  if (idle_.empty()) return std::make_unique<http::HttpClient>();
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void HTTPBroadcaster::returnClient(std::unique_ptr<http::HttpClient> c) {
  MutexLock lock(mu_);
  // A handful covers the claims that overlap in practice.
  if (idle_.size() < 4) idle_.push_back(std::move(c));
}

Result<MintBroadcasterResult> DecodeMintResult(const std::string& body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what(), ErrorKind::kInvalid);
  }
  MintBroadcasterResult r;
  if (j.is_null()) return r;  // "null" decodes to the zero result
  if (!j.is_object())
    return Error(fmt::format("cannot decode {} into a mint result", j.type_name()), ErrorKind::kInvalid);
  auto typeError = [](const char* key, const nlohmann::json& v) {
    return Error(fmt::format("mint result key \"{}\": unexpected {}", key, v.type_name()), ErrorKind::kInvalid);
  };
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) continue;  // null leaves a field at its zero value
    if (k == "success") {
      if (!v.is_boolean()) return typeError("success", v);
      r.Success = v.get<bool>();
    } else if (k == "txid" || k == "error" || k == "action") {
      if (!v.is_string()) return typeError(k.c_str(), v);
      std::string s = v.get<std::string>();
      (k == "txid" ? r.Txid : k == "error" ? r.Error : r.Action) = std::move(s);
    } else if (k == "amount") {
      if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
        r.Amount = v.get<int64_t>();
      } else {
        return typeError("amount", v);
      }
    }
  }
  return r;
}

Result<std::optional<MintBroadcasterResult>> HTTPBroadcaster::BroadcastMint(const std::string& merkleRoot) {
  JsonWriter w;
  w.BeginObject()
      .Field("merkle_root", merkleRoot)
      .Field("miner_address", MinerAddress)
      .Field("token_id", TokenID)
      .EndObject();

  http::HttpRequest req;
  req.service = "the mint service";
  req.method = "POST";
  req.url = Endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = w.Take();
  req.timeout = timeout_;

  auto client = takeClient();
  auto resp = client->Do(req, stop_);
  if (!resp.ok()) return Error::Wrap("HTTP post", std::move(resp).error());
  returnClient(std::move(client));

  auto decoded = DecodeMintResult(resp->body);
  if (!decoded.ok()) return Error::Wrap("decode response", std::move(decoded).error());
  MintBroadcasterResult r = std::move(*decoded);
  if (resp->status != 200 && !r.Success && r.Action.empty()) r.Action = "done";
  return std::optional<MintBroadcasterResult>(std::move(r));
}

}  // namespace tallyrig::mint
