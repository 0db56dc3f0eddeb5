#include "p2p/protocol/identify.h"

#include <algorithm>

#include "p2p/host/host.h"
#include "p2p/host/multistream.h"
#include "p2p/host/peer_store.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {
// Bounds on what one identify message may list.
constexpr size_t kMaxIdentifyAddrs = 64;
constexpr size_t kMaxIdentifyProtocols = 256;
constexpr size_t kMaxProtocolLength = 1024;
constexpr size_t kMaxIdentifyMessage = 64 * 1024;
constexpr size_t kMaxObservedAddrs = 8;
}  // namespace

Bytes IdentifyMessage::Encode() const {
  ProtoWriter w;
  if (!public_key.empty()) w.Bytes(1, public_key);
  for (const auto& a : listen_addrs) w.Bytes(2, a);
  for (const auto& p : protocols) w.String(3, p);
  if (!observed_addr.empty()) w.Bytes(4, observed_addr);
  w.String(5, protocol_version);
  w.String(6, agent_version);
  if (!signed_peer_record.empty()) w.Bytes(8, signed_peer_record);
  return w.Take();
}

Result<IdentifyMessage> IdentifyMessage::Decode(std::span<const uint8_t> b) {
  IdentifyMessage m;
  ProtoReader r(b);
  for (;;) {
    TR_ASSIGN(bool more, r.Next());
    if (!more) break;
    if (r.type() != WireType::kBytes) continue;
    auto v = r.bytes();
    switch (r.field()) {
      case 1: m.public_key.assign(v.begin(), v.end()); break;
      case 2:
        if (m.listen_addrs.size() >= kMaxIdentifyAddrs)
          return Error("identify: too many addresses", ErrorKind::kInvalid);
        m.listen_addrs.emplace_back(v.begin(), v.end());
        break;
      case 3:
        if (m.protocols.size() >= kMaxIdentifyProtocols || v.size() > kMaxProtocolLength)
          return Error("identify: too many protocols", ErrorKind::kInvalid);
        m.protocols.emplace_back(AsText(v));
        break;
      case 4: m.observed_addr.assign(v.begin(), v.end()); break;
      case 5: m.protocol_version.assign(AsText(v)); break;
      case 6: m.agent_version.assign(AsText(v)); break;
      case 8: m.signed_peer_record.assign(v.begin(), v.end()); break;
      default: break;
    }
  }
  return m;
}

// ---------------------------------------------------------------- service

IdentifyService::IdentifyService(Host& host, PeerStore& peers, IdentifySettings settings)
    : host_(host), peers_(peers), settings_(std::move(settings)) {
  host_.SetStreamHandler(kIdentifyProtocol, [this](std::shared_ptr<Stream> s) { return HandleRequest(s); });
  host_.SetStreamHandler(kIdentifyPushProtocol, [this](std::shared_ptr<Stream> s) { return HandlePush(s); });
  host_.AddConnectionObserver(this);
}

void IdentifyService::SetIdentifiedHandler(std::function<void(const PeerID&)> fn) {
  MutexLock lk(mu_);
  on_identified_ = std::move(fn);
}

void IdentifyService::AddIdentifiedListener(std::function<void(const PeerID&)> fn) {
  MutexLock lk(mu_);
  identified_listeners_.push_back(std::move(fn));
}

IdentifyMessage IdentifyService::ours(const Multiaddr& observed) const {
  IdentifyMessage m;
  m.protocol_version = settings_.protocol_version;
  m.agent_version = settings_.agent_version;
  m.public_key = host_.IdentityKey().GetPublic().Marshal();
  for (const auto& a : host_.Addrs()) m.listen_addrs.push_back(a.ToBytes());
  if (!observed.empty()) m.observed_addr = observed.ToBytes();
  m.protocols = host_.Protocols();
  return m;
}

void IdentifyService::record(const PeerID& p, const IdentifyMessage& m) {
  if (!m.public_key.empty()) {
    auto k = PublicKey::Unmarshal(m.public_key);
    if (!k.ok() || !p.MatchesKey(*k)) return;  // a peer lying about its key is ignored
  }
  std::vector<Multiaddr> addrs;
  for (const auto& b : m.listen_addrs) {
    auto a = Multiaddr::FromBytes(b);
    if (a.ok()) addrs.push_back(std::move(a).value());
  }
  peers_.AddAddrs(p, addrs);
  peers_.SetIdentity(p, m.protocols, m.agent_version, m.protocol_version);
}

void IdentifyService::Connected(const std::shared_ptr<Connection>& c) {
  asio::co_spawn(c->strand, identify(c), asio::detached);
}

Task<void> IdentifyService::identify(std::shared_ptr<Connection> c) {
  auto ys = co_await c->session->OpenStream();
  if (!ys.ok()) co_return;
  auto st = std::make_shared<Stream>(*ys, c->remote, c->remote_addr);
  Deadline dl(c->strand, settings_.timeout, *ys);
  const std::vector<std::string> protos{kIdentifyProtocol};
  auto proto = co_await MultistreamSelect(st->buffered(), protos);
  if (!proto.ok()) {
    (*ys)->Reset();
    co_return;
  }
  auto msg = co_await st->ReadDelimited(kMaxIdentifyMessage);
  dl.Cancel();
  if (!msg.ok()) {
    (*ys)->Reset();
    co_return;
  }
  co_await st->Finish();
  auto m = IdentifyMessage::Decode(*msg);
  if (!m.ok()) co_return;
  record(c->remote, *m);
  if (!m->observed_addr.empty()) recordObserved(m->observed_addr);
  notifyIdentified(c->remote);
}

void IdentifyService::notifyIdentified(const PeerID& p) {
  std::function<void(const PeerID&)> notify;
  std::vector<std::function<void(const PeerID&)>> listeners;
  {
    MutexLock lk(mu_);
    notify = on_identified_;
    listeners = identified_listeners_;
  }
  if (notify) notify(p);
  for (const auto& fn : listeners) fn(p);
}

void IdentifyService::recordObserved(const Bytes& observed) {
  auto a = Multiaddr::FromBytes(observed);
  if (!a.ok() || !a->AsTcp()) return;
  MutexLock lk(mu_);
  auto it = std::find(observed_.begin(), observed_.end(), *a);
  if (it != observed_.end()) observed_.erase(it);
  observed_.insert(observed_.begin(), std::move(a).value());
  if (observed_.size() > kMaxObservedAddrs) observed_.resize(kMaxObservedAddrs);
}

std::vector<Multiaddr> IdentifyService::ObservedAddrs() const {
  MutexLock lk(mu_);
  return observed_;
}

void IdentifyService::Push() {
  if (host_.Stopped()) return;
  for (const auto& p : host_.ConnectedPeers()) asio::co_spawn(host_.io(), pushTo(p), asio::detached);
}

Task<void> IdentifyService::pushTo(PeerID p) {
  // Only peers that take pushes are sent one; the rest learn at their next
  // identify.
  std::vector<std::string> protos{kIdentifyPushProtocol};
  auto s = co_await host_.NewStream(p, std::move(protos));
  if (!s.ok()) co_return;
  auto st = co_await (*s)->WriteDelimited(ours((*s)->RemoteAddr()).Encode());
  if (!st.ok()) {
    (*s)->Reset();
    co_return;
  }
  co_await (*s)->Finish();
}

Task<void> IdentifyService::HandleRequest(std::shared_ptr<Stream> s) {
  Bytes msg = ours(s->RemoteAddr()).Encode();
  auto st = co_await s->WriteDelimited(msg);
  if (!st.ok()) co_return;
  co_await s->Finish();
}

Task<void> IdentifyService::HandlePush(std::shared_ptr<Stream> s) {
  auto msg = co_await s->ReadDelimited(kMaxIdentifyMessage);
  if (!msg.ok()) {
    s->Reset();
    co_return;
  }
  auto m = IdentifyMessage::Decode(*msg);
  if (m.ok()) {
    record(s->RemotePeer(), *m);
    notifyIdentified(s->RemotePeer());
  }
  co_await s->Finish();
}

}  // namespace tallyrig::p2p
