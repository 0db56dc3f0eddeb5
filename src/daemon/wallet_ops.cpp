// The daemon's wallet: start-time resolution of the signing key and the
// rewards address, and the run-time operations the MCP tools call.
#include "daemon/daemon.h"
#include "util/log.h"

namespace tallyrig::daemon {

namespace {

// The address of a key about to be retired, for its row in the key history;
// a stored text that is no key still has its row, under no address.
std::string RetiredAddress(const std::string& wif) {
  auto w = wallet::Wallet::Parse(wif);
  return w.ok() ? w->Address() : "";
}

}  // namespace

std::shared_ptr<const wallet::Wallet> Daemon::CurrentWallet() const {
  MutexLock l(walletMu);
  return wallet;
}

void Daemon::setWallet(std::shared_ptr<const wallet::Wallet> w) {
  MutexLock l(walletMu);
  wallet = std::move(w);
}

Status Daemon::resolveWallet() {
  std::string rewards;

  if (!cfg.Wallet.Key.empty()) {
    auto w = wallet::Wallet::Load(cfg.Wallet.Key);
    if (!w.ok()) {
      Logf("[wallet] WIF load failed: {} (continuing without signing key)", w.error().message());
    } else {
      rewards = w->Address();
      setWallet(std::make_shared<const wallet::Wallet>(std::move(*w)));
      Logf("[wallet] Loaded signing key (funding address: {})", rewards);
    }
  }

  if (!cfg.Wallet.Address.empty()) {
    if (!rewards.empty() && rewards != cfg.Wallet.Address) {
      Logf("[wallet] Mining rewards → {} (funding via {})", cfg.Wallet.Address, rewards);
    } else {
      Logf("[wallet] Mining rewards → {}", cfg.Wallet.Address);
    }
    rewards = cfg.Wallet.Address;
  }

  // The stored key is consulted, and a new one made, only when neither the
  // configuration's key nor its address decided the rewards address.
  if (rewards.empty()) {
    auto stored = db_.GetConfig("wallet_wif");
    if (stored.ok() && !stored->empty()) {
      auto w = wallet::Wallet::Load(*stored);
      if (!w.ok()) {
        Logf("[wallet] DB WIF load failed: {} (will regenerate)", w.error().message());
      } else {
        rewards = w->Address();
        setWallet(std::make_shared<const wallet::Wallet>(std::move(*w)));
        Logf("[wallet] Loaded persisted wallet: {}", rewards);
      }
    }
    if (stored.ok()) wallet::WipeBytes(stored->data(), stored->size());
  }

  if (rewards.empty()) {
    auto w = wallet::Wallet::Generate();
    if (!w.ok()) return Error::Wrap("generate wallet", std::move(w).error());
    // Replaces a stored key that failed to load; the key history keeps it.
    Status st = db_.StoreWalletKey(w->WIF(), RetiredAddress);
    if (!st.ok()) Logf("[wallet] WARNING: Failed to persist wallet WIF: {}", st.error().message());
    rewards = w->Address();
    setWallet(std::make_shared<const wallet::Wallet>(std::move(*w)));
    Logf("[wallet] Generated and saved new wallet: {}", rewards);
  }

  rewardsAddress = rewards;
  return Ok();
}

ValueMap Daemon::WalletStatus() {
  // Both entries come from the one wallet read here.
  std::shared_ptr<const wallet::Wallet> w = CurrentWallet();
  if (!w) return ValueMap{};
  return ValueMap{{"address", w->Address()}, {"public_key", HexEncode(w->PublicKey())}};
}

Result<std::string> Daemon::ExportWIF() {
  std::shared_ptr<const wallet::Wallet> w = CurrentWallet();
  if (!w) return Error("no wallet loaded", ErrorKind::kNotFound);
  return w->WIF();
}

Status Daemon::ImportWallet(const std::string& wif) {
  auto w = wallet::Wallet::Load(wif);
  if (!w.ok()) return Error::Wrap("invalid WIF", std::move(w).error());
  auto next = std::make_shared<const wallet::Wallet>(std::move(*w));
  MutexLock l(walletReplaceMu);
  TR_TRY_WRAP("persist wallet", db_.StoreWalletKey(wif, RetiredAddress));
  setWallet(next);
  Logf("[wallet] Imported wallet: {}", next->Address());
  return Ok();
}

Status Daemon::GenerateNewWallet() {
  auto w = wallet::Wallet::Generate();
  if (!w.ok()) return Error::Wrap("generate wallet", std::move(w).error());
  auto next = std::make_shared<const wallet::Wallet>(std::move(*w));
  MutexLock l(walletReplaceMu);
  TR_TRY_WRAP("persist wallet", db_.StoreWalletKey(next->WIF(), RetiredAddress));
  setWallet(next);
  Logf("[wallet] Generated new wallet: {}", next->Address());
  return Ok();
}

}  // namespace tallyrig::daemon
