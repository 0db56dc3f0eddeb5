// Start step 6: the node's persistent libp2p identity, kept in the config
// table as the hex of the libp2p private-key protobuf.
#include "daemon/daemon.h"
#include "util/encoding.h"
#include "util/log.h"

namespace tallyrig::daemon {

namespace {
constexpr const char* kIdentityKey = "libp2p_identity_key";
}

// Returns the stored key if there is one, otherwise generates and saves a new one. A stored value
// that cannot be decoded is an error and is not replaced, because a new key would change the peer
// ID under which other nodes know this one.
Result<p2p::PrivateKey> Daemon::loadOrCreateLibp2pIdentity() {
  auto stored = db_.GetConfig(kIdentityKey);
  if (stored.ok() && !stored->empty()) {
    auto raw = HexDecode(*stored);
    if (!raw.ok()) return Error::Wrap("hex decode identity", std::move(raw).error());
    auto key = p2p::PrivateKey::Unmarshal(*raw);
    if (!key.ok()) return Error::Wrap("unmarshal identity", std::move(key).error());
    Log("[gossip] Loaded persisted libp2p identity");
    return std::move(key).value();
  }
  auto key = p2p::PrivateKey::GenerateEd25519();
  if (!key.ok()) return Error::Wrap("generate identity", std::move(key).error());
  auto raw = key->Marshal();
  if (!raw.ok()) return Error::Wrap("marshal identity", std::move(raw).error());
  // Saving comes before returning: a key that could not be stored is not handed out, so the node
  // does not start with an identity it would lose at the next start.
  auto st = db_.SetConfig(kIdentityKey, HexEncode(*raw));
  if (!st.ok()) return Error::Wrap("persist identity", std::move(st).error());
  Log("[gossip] Generated and saved new libp2p identity");
  return std::move(key).value();
}

}  // namespace tallyrig::daemon
