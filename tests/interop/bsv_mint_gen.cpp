// Builds mint transactions with the node's own code (no network) and prints
// them, with the outputs they spend, as JSON for bsv_mint_verify.mjs.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mint/bsv/broadcaster.h"
#include "wallet/wallet.h"

namespace {

using namespace tallyrig;

std::string FakeTxID(size_t i) {
  // Distinct, deterministic IDs in display hex.
  return HexEncode(crypto::Sha256(AsBytes("coin " + std::to_string(i))));
}

}  // namespace

int main() {
  auto w = wallet::Wallet::Generate();
  if (!w.ok()) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  const std::string lock = HexEncode(*mint::P2PKHLockingScript(crypto::Hash160(w->PublicKey())));
  const std::string token66 = "a9c8c7f2ceab83fc25c537f422d4876c4fd949907ce578ce92b9566125b7610c_0";
  const std::string merkle = HexEncode(crypto::Sha256(AsBytes("merkle")));
  const std::string miner = "1GSRavj4XkgmFSNSxmiPJ9tWPS6uX69VfB";

  struct Case {
    std::string name;
    std::vector<uint64_t> amounts;
    std::string token, merkle;
    bool exactFee = false;
  };
  std::vector<Case> cases = {
      {"one input", {100000}, token66, merkle},
      {"several inputs", {1000, 250000, 777, 5000000, 64}, token66, merkle},
      {"exact fee, no change", {300, 1000000}, token66, merkle, true},
      {"long token ID and text merkle root", {50000, 50000}, std::string(100, 't'), "not-a-hex-root"},
      {"260 inputs", std::vector<uint64_t>(260, 1000), token66, merkle},
  };

  nlohmann::json out = nlohmann::json::array();
  for (Case& c : cases) {
    std::vector<mint::UTXO> utxos;
    for (size_t i = 0; i < c.amounts.size(); ++i) {
      utxos.push_back(mint::UTXO{FakeTxID(out.size() * 1000 + i), static_cast<uint32_t>(i * 3 % 7), c.amounts[i],
                                 lock});
    }
    if (c.exactFee) {
      // Learn the fee from a first build, then fund exactly that much.
      auto probe = mint::BuildMintTransaction(w->PrivateKey(), utxos, c.token, c.merkle, miner);
      if (!probe.ok()) return 1;
      utxos.back().Satoshis = probe->Fee - utxos.front().Satoshis;
    }
    auto m = mint::BuildMintTransaction(w->PrivateKey(), utxos, c.token, c.merkle, miner);
    if (!m.ok()) {
      std::fprintf(stderr, "%s: %s\n", c.name.c_str(), m.error().message().c_str());
      return 1;
    }
    nlohmann::json u = nlohmann::json::array();
    for (const auto& x : utxos) {
      u.push_back({{"txid", x.TxID}, {"vout", x.Vout}, {"satoshis", x.Satoshis}, {"lockingScript", x.LockingScript}});
    }
    out.push_back({{"name", c.name},
                   {"rawTx", HexEncode(m->Raw)},
                   {"txid", m->TxID},
                   {"fee", m->Fee},
                   {"utxos", u},
                   {"tokenID", c.token},
                   {"merkleRoot", c.merkle},
                   {"minerAddress", miner},
                   {"fundingAddress", w->Address()},
                   {"publicKey", HexEncode(w->PublicKey())}});
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
