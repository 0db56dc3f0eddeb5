// The answers of the services the native mint path talks to, through the
// functions that consume them: WhatsOnChain's unspent list and transaction
// lookup feed a real mint transaction build (amounts, vouts and scripts are
// the service's word), ARC's answer becomes a claim outcome, and the mint
// service's answer is decoded. The input is "unspent list \0 transaction
// lookup \0 ARC answer \0 mint answer"; missing parts are empty.
#include <cstdlib>
#include <string>
#include <vector>

#include "mint/bsv/broadcaster.h"
#include "mint/bsv/utxo.h"
#include "mint/claim.h"
#include "util/log.h"

using namespace tallyrig;

namespace {

const wallet::SecretKey& fundingKey() {
  static const wallet::SecretKey k = [] {
    uint8_t raw[32] = {};
    raw[31] = 7;
    return *wallet::SecretKey::FromBytes(raw);
  }();
  return k;
}

std::string nextPart(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* q = p;
  while (q != end && *q != 0) ++q;
  std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
  p = q == end ? q : q + 1;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  std::string unspent = nextPart(p, end);
  std::string lookup = nextPart(p, end);
  std::string arc = nextPart(p, end);
  std::string mint = nextPart(p, end);

  if (auto list = mint::DecodeWocUnspent(unspent); list.ok()) {
    std::vector<mint::UTXO> utxos;
    for (const auto& e : *list) {
      if (e.tx_pos > UINT32_MAX) abort();  // the decoder promised the bound
      auto vout = static_cast<uint32_t>(e.tx_pos);
      auto script = mint::WocLockingScript(lookup, e.tx_hash, vout);
      if (!script.ok()) continue;
      utxos.push_back(mint::UTXO{e.tx_hash, vout, e.value, *script});
      if (utxos.size() == 4) break;  // signing dominates; a few inputs show every path
    }
    // The broadcaster asks for a transaction only when there is something to spend.
    auto m = utxos.empty() ? Result<mint::MintTransaction>(Error("none"))
                           : mint::BuildMintTransaction(fundingKey(), utxos, "tok", "00", "");
    if (m.ok()) {
      uint64_t in = 0, out = 0;
      for (const auto& i : m->Tx.Inputs) in += i.SourceSatoshis;
      for (const auto& o : m->Tx.Outputs) out += o.Satoshis;
      if (out + m->Fee != in) abort();  // every satoshi spent is paid out or is the fee
    }
  }

  mint::MintBroadcasterResult r = mint::ArcOutcome(arc);
  if (r.Action != "done" && r.Action != "retry") abort();
  if (r.Success && r.Txid.empty()) abort();

  (void)mint::DecodeMintResult(mint);
  return 0;
}
