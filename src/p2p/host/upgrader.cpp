#include "p2p/host/upgrader.h"

#include <algorithm>

#include "p2p/host/multistream.h"
#include "p2p/security/noise.h"
#include "p2p/security/tls.h"
#include "p2p/transport/tcp.h"

namespace tallyrig::p2p {

Upgrader::Upgrader(const PrivateKey& identity, UpgraderSettings settings, std::shared_ptr<TlsContext> tls)
    : key_(identity),
      id_(PeerID::FromPublicKey(identity.GetPublic())),
      settings_(std::move(settings)),
      tls_(std::move(tls)) {}

Result<std::unique_ptr<Upgrader>> Upgrader::New(const PrivateKey& identity, UpgraderSettings settings) {
  for (const auto& p : settings.security)
    if (p != kTlsProtocol && p != kNoiseProtocol) return Error("unsupported security protocol " + p);
  auto tls = TlsContext::New(identity);
  if (!tls.ok()) return Error::Wrap("tls", tls.error());
  return std::unique_ptr<Upgrader>(new Upgrader(identity, std::move(settings), std::move(tls).value()));
}

Task<Result<std::string>> Upgrader::negotiate(BufferedConn& c, bool outbound,
                                              const std::vector<std::string>& protocols) const {
  if (outbound) co_return co_await MultistreamSelect(c, protocols);
  const std::function<bool(const std::string&)> accept = [&protocols](const std::string& p) {
    return std::find(protocols.begin(), protocols.end(), p) != protocols.end();
  };
  co_return co_await MultistreamNegotiate(c, accept);
}

Task<Result<std::pair<PeerID, std::shared_ptr<Conn>>>> Upgrader::secure(std::shared_ptr<BufferedConn> c,
                                                                        const std::string& protocol, bool outbound,
                                                                        std::optional<PeerID> expected) const {
  if (protocol == kTlsProtocol) {
    auto tls = co_await TlsHandshake(c, *tls_, outbound, expected);
    if (!tls.ok()) co_return Error::Wrap("tls handshake", tls.error());
    co_return std::pair<PeerID, std::shared_ptr<Conn>>((*tls)->RemotePeer(), *tls);
  }
  if (protocol == kNoiseProtocol) {
    auto noise = co_await NoiseHandshake(c, key_, outbound, expected);
    if (!noise.ok()) co_return Error::Wrap("noise handshake", noise.error());
    co_return std::pair<PeerID, std::shared_ptr<Conn>>((*noise)->RemotePeer(), *noise);
  }
  co_return Error("security negotiation: unsupported protocol " + protocol);
}

Task<Result<UpgradedConn>> Upgrader::Upgrade(std::shared_ptr<TcpConn> tcp, Strand strand, bool outbound,
                                             std::optional<PeerID> expected, std::shared_ptr<ConnScope> scope) const {
  Deadline dl(strand, settings_.handshake_timeout, tcp);
  auto fail = [&](Error e) -> Error {
    tcp->Close();
    if (dl.Expired()) return Error("handshake timed out", ErrorKind::kTimeout);
    return e;
  };
  auto b1 = std::make_shared<BufferedConn>(tcp);
  // TLS first, then Noise: a peer that speaks only one of them still connects.
  auto sec = co_await negotiate(*b1, outbound, settings_.security);
  if (!sec.ok()) co_return fail(Error::Wrap("security negotiation", sec.error()));
  auto secured = co_await secure(b1, *sec, outbound, expected);
  if (!secured.ok()) co_return fail(secured.error());
  const PeerID remote = secured->first;
  if (remote == id_) co_return fail(Error("dial to self attempted", ErrorKind::kSelfDial));
  if (auto st = scope->SetPeer(remote.ToString()); !st.ok()) co_return fail(st.error());
  // Yamux parses its 12-byte headers and small frames out of this buffer
  // and reads longer bodies past it, so a few KiB batch the small frames
  // without every idle connection holding a full record's worth.
  auto b2 = std::make_shared<BufferedConn>(secured->second, 4096);
  const std::vector<std::string> muxers{kYamuxProtocol};
  auto mux = co_await negotiate(*b2, outbound, muxers);
  if (!mux.ok()) co_return fail(Error::Wrap("muxer negotiation", mux.error()));
  dl.Cancel();
  if (dl.Expired()) co_return fail(Error("handshake timed out", ErrorKind::kTimeout));
  auto session = std::make_shared<YamuxSession>(b2, outbound, strand, settings_.yamux, std::move(scope));
  co_return UpgradedConn{remote, std::move(session)};
}

}  // namespace tallyrig::p2p
