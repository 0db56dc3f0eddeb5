// WIF text comes from the configuration, the environment, the database and
// the MCP import tool; no text may crash the decoder, and whatever loads must
// describe one consistent key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wallet/wallet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto w = tallyrig::wallet::Wallet::Load(text);
  if (w.ok()) {
    if (w->WIF() != text) std::abort();
    if (tallyrig::wallet::P2PKHAddress(w->PublicKey()) != w->Address()) std::abort();
    auto again = tallyrig::wallet::Wallet::Load(tallyrig::wallet::EncodeWIF(w->PrivateKey()));
    if (!again.ok() || again->Address() != w->Address()) std::abort();
  }
  return 0;
}
