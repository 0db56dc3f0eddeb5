// The protobuf messages peers send: keys (Noise payload, identify), the
// Noise handshake payload, identify, and peer IDs. No input may crash a
// decoder; what decodes must re-encode consistently.
#include <cstdlib>

#include "p2p/host/host.h"
#include "p2p/security/noise.h"

using namespace tallyrig;
using namespace tallyrig::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto pub = PublicKey::Unmarshal(in);
  if (pub.ok()) {
    auto again = PublicKey::Unmarshal(pub->Marshal());
    if (!again.ok() || !(*again == *pub)) std::abort();
    (void)pub->Verify(in, in);
    auto id = PeerID::FromPublicKey(*pub);
    if (!id.MatchesKey(*pub) || !PeerID::Parse(id.ToString()).ok()) std::abort();
  }
  auto priv = PrivateKey::Unmarshal(in);
  if (priv.ok()) {
    auto sig = priv->Sign(in);
    if (!sig.ok() || !priv->GetPublic().Verify(in, *sig)) std::abort();
  }
  auto payload = NoiseHandshakePayload::Decode(in);
  if (payload.ok()) {
    auto again = NoiseHandshakePayload::Decode(payload->Encode());
    if (!again.ok() || again->identity_key != payload->identity_key || again->identity_sig != payload->identity_sig)
      std::abort();
  }
  auto ident = IdentifyMessage::Decode(in);
  if (ident.ok()) {
    auto again = IdentifyMessage::Decode(ident->Encode());
    if (!again.ok() || again->protocols != ident->protocols || again->listen_addrs != ident->listen_addrs) std::abort();
  }
  (void)PeerID::FromBytes(in);
  return 0;
}
