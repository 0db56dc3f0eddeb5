#include "mint/bsv/broadcaster.h"

#include <algorithm>
#include <cctype>

#include "config/config.h"
#include "mint/bsv/json.h"
#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig::mint {
namespace {

// P2PKH unlocking script at its largest: push(72-byte DER + sighash byte)
// and push(33-byte compressed key).
constexpr size_t kEstimatedUnlockingScriptSize = 106;
constexpr uint64_t kFeeSatoshisPerKB = 1000;

struct ArcResponse {
  int64_t status = 0;
  std::string title;
  std::string txStatus;
  std::string txid;
};

Result<ArcResponse> DecodeARC(const std::string& body) {
  TR_ASSIGN(nlohmann::json doc, bsvjson::Parse(body));
  TR_TRY(bsvjson::ExpectObject(doc, "an ARC response"));
  ArcResponse r;
  TR_TRY(bsvjson::ReadInt(doc, "status", r.status));
  TR_TRY(bsvjson::ReadString(doc, "title", r.title));
  TR_TRY(bsvjson::ReadString(doc, "txStatus", r.txStatus));
  TR_TRY(bsvjson::ReadString(doc, "txid", r.txid));
  return r;
}

}  // namespace

Bytes MintInscriptionScript(const std::string& tokenID, const std::string& merkleRoot,
                            const std::string& minerAddress) {
  Bytes s{kOpFalse, kOpReturn};
  AppendPushData(s, AsBytes("$KVX"));
  AppendPushData(s, AsBytes("poi"));
  AppendPushData(s, AsBytes(tokenID));
  if (auto raw = HexDecode(merkleRoot); raw.ok()) {
    AppendPushData(s, *raw);
  } else {
    AppendPushData(s, AsBytes(merkleRoot));
  }
  AppendPushData(s, AsBytes(minerAddress));
  return s;
}

size_t EstimatedSize(const Transaction& tx) {
  size_t size = 4 + VarIntSize(tx.Inputs.size());
  size += tx.Inputs.size() * (40 + VarIntSize(kEstimatedUnlockingScriptSize) + kEstimatedUnlockingScriptSize);
  size += VarIntSize(tx.Outputs.size());
  for (const auto& o : tx.Outputs) size += 8 + VarIntSize(o.LockingScript.size()) + o.LockingScript.size();
  return size + 4;
}

Result<MintTransaction> BuildMintTransaction(const wallet::SecretKey& key, const std::vector<UTXO>& utxos,
                                             const std::string& tokenID, const std::string& merkleRoot,
                                             const std::string& minerAddress) {
  auto pub = key.PublicKey();
  if (!pub.ok()) return Error::Wrap("unlock template", std::move(pub).error());

  MintTransaction m;
  Transaction& tx = m.Tx;
  tx.Version = 1;
  tx.LockTime = 0;
  tx.Inputs.reserve(utxos.size());
  uint64_t total = 0;
  bool overflow = false;
  for (const UTXO& u : utxos) {
    TxInput in;
    auto id = TxIDFromDisplayHex(u.TxID);
    if (!id.ok()) return Error::Wrap("add input", std::move(id).error());
    auto script = HexDecode(u.LockingScript);
    if (!script.ok()) return Error::Wrap("add input", std::move(script).error());
    in.PrevTxID = *id;
    in.PrevIndex = u.Vout;
    in.Sequence = 0xffffffff;
    in.SourceSatoshis = u.Satoshis;
    in.SourceLockingScript = std::move(*script);
    overflow = overflow || total > UINT64_MAX - u.Satoshis;
    total += u.Satoshis;
    tx.Inputs.push_back(std::move(in));
  }

  tx.Outputs.push_back(TxOutput{0, MintInscriptionScript(tokenID, merkleRoot, minerAddress)});
  auto change = P2PKHLockingScript(crypto::Hash160(*pub));
  if (!change.ok()) return Error::Wrap("change script", std::move(change).error());
  tx.Outputs.push_back(TxOutput{0, std::move(*change)});

  uint64_t size = EstimatedSize(tx);
  m.Fee = (size * kFeeSatoshisPerKB + 999) / 1000;
  if (overflow) return Error::Wrap("fee calculation", Error("input total overflows"));
  if (total < m.Fee) {
    return Error::Wrap("fee calculation",
                       Error(fmt::format("insufficient funds: inputs {} satoshis, fee {} satoshis", total, m.Fee)));
  }
  tx.Outputs[1].Satoshis = total - m.Fee;
  if (tx.Outputs[1].Satoshis == 0) tx.Outputs.pop_back();

  ForkIDSigHasher hasher(tx);
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    crypto::Digest32 digest = hasher.Digest(i, kSigHashAllForkID);
    auto sig = key.SignDigest(digest);
    if (!sig.ok()) return Error::Wrap("sign tx", std::move(sig).error());
    sig->push_back(static_cast<uint8_t>(kSigHashAllForkID));
    Bytes unlock;
    unlock.reserve(sig->size() + 1 + pub->size() + 1);
    AppendPushData(unlock, *sig);
    AppendPushData(unlock, *pub);
    tx.Inputs[i].UnlockingScript = std::move(unlock);
  }

  m.Raw = tx.Serialize();
  crypto::Digest32 h = crypto::Sha256d(m.Raw);
  std::reverse(h.begin(), h.end());
  m.TxID = HexEncode(h);
  return m;
}

bool isUTXOContention(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* needle : {"utxo_spent", "txn-mempool-conflict", "missing inputs", "double spend"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

Result<std::unique_ptr<BSVBroadcaster>> NewBSVBroadcaster(const wallet::SecretKey& privKey, std::string minerAddress,
                                                          std::string arcURL, std::string arcAPIKey,
                                                          std::string tokenID,
                                                          std::shared_ptr<UTXOProvider> utxoProvider,
                                                          std::shared_ptr<BSVHttpClient> client) {
  auto pub = privKey.PublicKey();
  if (!pub.ok()) return Error::Wrap("derive address", std::move(pub).error());
  std::unique_ptr<BSVBroadcaster> b(new BSVBroadcaster(privKey));
  b->pubKeyHash_ = crypto::Hash160(*pub);
  b->address_ = wallet::P2PKHAddressFromHash(b->pubKeyHash_);
  b->minerAddress_ = minerAddress.empty() ? b->address_ : std::move(minerAddress);
  b->arcURL_ = arcURL.empty() ? std::string(config::kDefaultArcURL) : std::move(arcURL);
  b->arcAPIKey_ = std::move(arcAPIKey);
  b->tokenID_ = std::move(tokenID);
  b->utxoProvider_ = std::move(utxoProvider);
  b->client_ = client ? std::move(client) : std::make_shared<BSVHttpClient>();
  return b;
}

Result<std::optional<MintBroadcasterResult>> BSVBroadcaster::BroadcastMint(const std::string& merkleRoot) {
  auto utxos = utxoProvider_->GetUTXOs(address_);
  if (!utxos.ok()) return Error::Wrap("get utxos", std::move(utxos).error());
  if (utxos->empty()) {
    MintBroadcasterResult r;
    r.Success = false;
    r.Error = "no UTXOs available for funding";
    r.Action = "retry";
    return std::optional<MintBroadcasterResult>(r);
  }

  TR_ASSIGN(MintTransaction m, BuildMintTransaction(privKey_, *utxos, tokenID_, merkleRoot, minerAddress_));
  Logf("[mining] Built PoI tx: {} ({} bytes)", m.TxID, m.Raw.size());
  Logf("[mining] Broadcasting PoI tx to {} ({} bytes)", http::RedactURL(arcURL_), m.Raw.size());

  http::HttpRequest req;
  req.service = "ARC";
  req.method = "POST";
  req.url = arcURL_ + "/v1/tx";
  req.headers.emplace_back("Content-Type", "application/json");
  if (!arcAPIKey_.empty()) req.headers.emplace_back("Authorization", "Bearer " + arcAPIKey_);
  req.body = fmt::format("{{\"rawTx\":\"{}\"}}", HexEncode(m.Raw));
  auto resp = client_->Do(std::move(req));
  if (!resp.ok()) return Error::Wrap("ARC POST", std::move(resp).error());

  return std::optional<MintBroadcasterResult>(ArcOutcome(resp->body));
}

MintBroadcasterResult ArcOutcome(const std::string& body) {
  // Only the status inside the body counts, not the HTTP status line.
  auto arc = DecodeARC(body);
  if (!arc.ok()) {
    Logf("[mining] ARC response parse error: {} (body: {})", arc.error().message(), body);
    MintBroadcasterResult r;
    r.Success = false;
    r.Error = "ARC parse error: " + arc.error().message();
    r.Action = "done";
    return r;
  }
  Logf("[mining] ARC response: status={} txStatus={} txid={}", arc->status, Quote(arc->txStatus), arc->txid);

  MintBroadcasterResult r;
  if (arc->status == 200 && !arc->txid.empty()) {
    r.Success = true;
    r.Txid = arc->txid;
    r.Action = "done";
    return r;
  }
  r.Success = false;
  r.Error = arc->title + ": " + arc->txStatus;
  r.Action = isUTXOContention(r.Error) ? "retry" : "done";
  return r;
}

}  // namespace tallyrig::mint
