#include "p2p/host/host.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>

#include "p2p/block_on.h"
#include "p2p/host/multistream.h"
#include "p2p/host/upgrader.h"
#include "p2p/transport/dns.h"
#include "p2p/transport/tcp.h"
#include "p2p/wire.h"
#include "util/thread_name.h"

namespace tallyrig::p2p {
namespace {

std::vector<std::string> InterfaceIPv4s() {
  std::vector<std::string> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    auto s = a.to_string();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  freeifaddrs(ifs);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<YamuxStream> s, PeerID remote, Multiaddr remote_addr)
    : s_(std::move(s)),
      // The session already buffers the stream's data; this one only has to
      // hold a length prefix and short messages (longer ones are read past it).
      buf_(std::make_shared<BufferedConn>(s_, 2048)),
      remote_(std::move(remote)),
      remote_addr_(std::move(remote_addr)) {}

Task<Result<Bytes>> Stream::ReadDelimited(size_t max_len) {
  TR_CO_ASSIGN(uint64_t len, co_await buf_->ReadUvarint());
  if (len > max_len) co_return Error("message too large", ErrorKind::kInvalid);
  // The prefix is only a claim: the buffer doubles as the bytes arrive (at
  // most twice what came, and never less than 4 KiB), and what it allocates
  // is reserved first.
  constexpr size_t kFirst = 4096, kMaxStep = 1 << 20;
  MemoryReservation mem(s_->scope());
  Bytes b;
  while (b.size() < len) {
    size_t old = b.size();
    size_t cap = std::min<size_t>(static_cast<size_t>(len), std::max(kFirst, old + std::min(old, kMaxStep)));
    if (!mem.Grow(cap - old)) co_return Error("message exceeds the stream's memory limit");
    b.reserve(cap);
    b.resize(cap);
    TR_CO_TRY(co_await buf_->ReadExact(std::span<uint8_t>(b).subspan(old)));
  }
  co_return b;
}

Task<Status> Stream::WriteDelimited(std::span<const uint8_t> msg) {
  Bytes b;
  AppendUvarint(b, msg.size());
  b.insert(b.end(), msg.begin(), msg.end());
  co_return co_await s_->Write(b);
}

// ---------------------------------------------------------------- Host

namespace {

ConnManagerSettings ConnSettings(const HostSettings& s) {
  ConnManagerSettings c;
  c.low_water = s.conn_low_water;
  c.high_water = s.conn_high_water;
  c.grace = s.conn_grace;
  c.silence = s.conn_silence;
  c.max_inbound = s.conn_max_inbound;
  return c;
}

}  // namespace

std::vector<std::unique_ptr<Host::Context>> Host::OwnContexts(const HostSettings& s) {
  std::vector<std::unique_ptr<Context>> out;
  if (s.runtime == nullptr) {
    for (int i = 0; i < std::max(1, s.threads); i++) out.push_back(std::make_unique<Context>());
  }
  return out;
}

Host::Host(HostSettings s)
    : settings_(std::move(s)),
      rm_(ResourceManager::New(settings_.limits)),
      ownContexts_(OwnContexts(settings_)),
      ioc_(settings_.runtime ? settings_.runtime->context() : *ownContexts_.front()),
      cm_(ConnSettings(settings_)),
      peers_([this](const PeerID& p) {
        MutexLock lk(mu_);
        return conns_.count(p) > 0;
      }) {}

size_t Host::PendingInbound() const {
  MutexLock lk(mu_);
  return pending_in_.size();
}

Result<std::unique_ptr<Host>> Host::New(HostSettings settings) {
  std::unique_ptr<Host> h(new Host(std::move(settings)));
  if (h->settings_.identity.valid()) {
    h->key_ = h->settings_.identity;
  } else {
    auto k = PrivateKey::GenerateEd25519();
    if (!k.ok()) return Error::Wrap("identity", k.error());
    h->key_ = std::move(k).value();
  }
  h->id_ = PeerID::FromPublicKey(h->key_.GetPublic());
  UpgraderSettings us{h->settings_.security, h->settings_.handshake_timeout, h->settings_.yamux};
  TR_ASSIGN(h->upgrader_, Upgrader::New(h->key_, std::move(us)));
  h->identify_ = std::make_unique<IdentifyService>(*h, h->peers_,
                                                   IdentifySettings{h->settings_.agent_version,
                                                                    h->settings_.protocol_version,
                                                                    h->settings_.negotiate_timeout});
  h->ping_ = std::make_unique<PingService>(*h);
  TR_TRY(h->listen());
  // On a shared loop the loop's owner runs it; the host only stops using it.
  const int n = static_cast<int>(h->ownContexts_.size());
  for (auto& c : h->ownContexts_) h->work_.emplace_back(c->get_executor());
  {
    MutexLock lk(h->mu_);
    h->loopThreads_ = h->settings_.runtime ? 1 : n;
  }
  for (int i = 0; i < n; i++)
    h->threads_.emplace_back([hp = h.get(), ctx = h->ownContexts_[static_cast<size_t>(i)].get(),
                              name = PoolThreadName("p2p", static_cast<size_t>(i))] {
      SetThreadName(name);
      ctx->run();
      MutexLock lk(hp->mu_);
      hp->loopThreads_--;
      hp->drained_.notify_all();
    });
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
  {
    MutexLock lk(h->mu_);
    acceptors = h->acceptors_;
  }
  for (auto& acc : acceptors) asio::co_spawn(acc->get_executor(), h->acceptLoop(acc), asio::detached);
  asio::co_spawn(asio::make_strand(h->ioc_), h->trimLoop(), asio::detached);
  return h;
}

Host::~Host() {
  Stop();
  {
    MutexLock lk(mu_);
    conns_.clear();
    pending_.clear();
    pending_in_.clear();
    acceptors_.clear();
  }
  // A handler left on one context may hold the last reference to an object
  // of another: every context's services shut down (destroying what was
  // left queued) before any context is destroyed.
  for (auto& c : ownContexts_) c->shutdown();
}

Strand Host::connStrand() {
  if (settings_.runtime) return asio::make_strand(settings_.runtime->ConnectionContext());
  return asio::make_strand(*ownContexts_[next_context_.fetch_add(1, std::memory_order_relaxed) % ownContexts_.size()]);
}

Status Host::listen() {
  for (const auto& ma : settings_.listen) {
    auto ep = ma.AsTcp();
    if (!ep) return Error(fmt::format("listen {}: unsupported address", ma.ToString()));
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(ep->ip, ec);
    if (ec) return Error(fmt::format("listen {}: {}", ma.ToString(), ec.message()));
    asio::ip::tcp::endpoint endpoint(addr, ep->port);
    auto acc = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(ioc_));
    acc->open(endpoint.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(endpoint, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(fmt::format("listen {}: {}", ma.ToString(), ec.message()), ErrorKind::kIO);
    MutexLock lk(mu_);
    bound_.push_back(TcpConn::ToMultiaddr(acc->local_endpoint(ec)));
    acceptors_.push_back(std::move(acc));
  }
  return Ok();
}

std::vector<Multiaddr> Host::ListenAddrs() const {
  MutexLock lk(mu_);
  return bound_;
}

std::vector<Multiaddr> Host::Addrs() const {
  std::vector<Multiaddr> out;
  for (const auto& b : ListenAddrs()) {
    auto ep = b.AsTcp();
    if (ep && !ep->v6 && ep->ip == "0.0.0.0") {
      for (const auto& ip : InterfaceIPv4s()) {
        auto m = Multiaddr::FromTcp(ip, false, ep->port);
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
      }
    } else if (std::find(out.begin(), out.end(), b) == out.end()) {
      out.push_back(b);
    }
  }
  if (settings_.addrs_factory) out = settings_.addrs_factory(std::move(out));
  return out;
}

size_t Host::PeerCount() const {
  MutexLock lk(mu_);
  return conns_.size();
}

std::vector<PeerID> Host::ConnectedPeers() const {
  MutexLock lk(mu_);
  std::vector<PeerID> out;
  out.reserve(conns_.size());
  for (const auto& [p, v] : conns_) out.push_back(p);
  return out;
}

bool Host::IsConnected(const PeerID& p) const { return connectionTo(p) != nullptr; }

std::shared_ptr<Connection> Host::connectionTo(const PeerID& p) const {
  MutexLock lk(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return nullptr;
  for (const auto& c : it->second)
    if (!c->session->IsClosed()) return c;
  return nullptr;
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  MutexLock lk(mu_);
  handlers_[protocol] = std::move(handler);
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  MutexLock lk(mu_);
  handlers_.erase(protocol);
}

std::vector<std::string> Host::Protocols() const {
  MutexLock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

void Host::SetConnectednessHandler(std::function<void(const PeerID&, bool)> fn) {
  MutexLock lk(mu_);
  on_connectedness_ = std::move(fn);
}

void Host::SetIdentifiedHandler(std::function<void(const PeerID&)> fn) {
  identify_->SetIdentifiedHandler(std::move(fn));
}

void Host::AddIdentifiedListener(std::function<void(const PeerID&)> fn) {
  identify_->AddIdentifiedListener(std::move(fn));
}

void Host::AddConnectednessListener(std::function<void(const PeerID&, bool)> fn) {
  MutexLock lk(mu_);
  connectedness_listeners_.push_back(std::move(fn));
}

void Host::AddConnectionObserver(ConnectionObserver* o) {
  MutexLock lk(mu_);
  observers_.push_back(o);
}

bool Host::IsOutbound(const PeerID& p) const {
  MutexLock lk(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return false;
  for (const auto& c : it->second)
    if (c->outbound) return true;
  return false;
}

void Host::ClosePeer(const PeerID& p) {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    MutexLock lk(mu_);
    auto it = conns_.find(p);
    if (it != conns_.end()) victims = it->second;
  }
  for (auto& c : victims) c->session->Close();
}

std::optional<PeerInfo> Host::PeerStoreGet(const PeerID& p) const { return peers_.Get(p); }

void Host::PeerStoreAddAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs) { peers_.AddAddrs(p, addrs); }

// ------------------------------------------------------------ connections

Task<void> Host::acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
  for (;;) {
    auto strand = connStrand();
    boost::system::error_code ec;
    asio::ip::tcp::socket sock = co_await acc->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopped_ || ec == asio::error::operation_aborted || !acc->is_open()) co_return;
      // Out of descriptors and the like: back off briefly.
      asio::steady_timer t(acc->get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (stopped_) {
      sock.close(ec);
      continue;
    }
    auto scope = rm_->OpenConnection(true);
    if (!scope.ok()) {
      sock.close(ec);
      continue;
    }
    auto remote = sock.remote_endpoint(ec);
    std::string ip = ec ? std::string() : remote.address().to_string();
    auto tcp = std::make_shared<TcpConn>(std::move(sock));
    {
      MutexLock lk(mu_);
      if (stopped_) {
        tcp->Close();
        continue;
      }
      admitPendingLocked(tcp, ip);
    }
    asio::co_spawn(strand, handleInbound(std::move(tcp), std::move(scope).value()), asio::detached);
  }
}

void Host::admitPendingLocked(const std::shared_ptr<TcpConn>& tcp, const std::string& ip) {
  // Full (for this address, or in all): the oldest pending handshake makes
  // room. Refusing the newest instead would let a few silent sockets, reopened
  // as they time out, keep every honest peer out.
  const auto& l = settings_.limits;
  size_t same_ip = 0;
  for (const auto& [t, a] : pending_in_) same_ip += a == ip;
  auto evict = [&](auto it) REQUIRES(mu_) {
    it->first->Close();
    pending_in_.erase(it);
  };
  if (same_ip >= std::max<uint32_t>(1, l.pending_inbound_per_ip)) {
    evict(std::find_if(pending_in_.begin(), pending_in_.end(), [&](const auto& e) { return e.second == ip; }));
  } else if (pending_in_.size() >= std::max<uint32_t>(1, l.pending_inbound)) {
    evict(pending_in_.begin());
  }
  pending_in_.emplace_back(tcp, ip);
  pending_.insert(tcp);
}

Task<void> Host::handleInbound(std::shared_ptr<TcpConn> tcp, std::shared_ptr<ConnScope> scope) {
  auto ex = tcp->executor();
  auto strand = Strand(ex.target<Strand>() ? *ex.target<Strand>() : connStrand());
  tcp->ExpectBytesWithin(settings_.limits.first_bytes_timeout);
  auto res = co_await upgrade(tcp, strand, false, std::nullopt, std::move(scope));
  {
    MutexLock lk(mu_);
    pending_.erase(tcp);
    auto it = std::find_if(pending_in_.begin(), pending_in_.end(), [&](const auto& e) { return e.first == tcp; });
    if (it != pending_in_.end()) pending_in_.erase(it);
    noteDrainedLocked();
  }
  if (!res.ok()) {
    tcp->Close();
    co_return;
  }
  addConnection(*res);
}

Task<Result<std::shared_ptr<Connection>>> Host::upgrade(std::shared_ptr<TcpConn> tcp, Strand strand, bool outbound,
                                                        std::optional<PeerID> expected,
                                                        std::shared_ptr<ConnScope> scope) {
  TR_CO_ASSIGN(auto up, co_await upgrader_->Upgrade(tcp, strand, outbound, std::move(expected), std::move(scope)));
  co_return std::make_shared<Connection>(Connection{strand, tcp, std::move(up.session), std::move(up.remote),
                                                    tcp->RemoteAddr(), outbound, std::chrono::steady_clock::now()});
}

void Host::addConnection(const std::shared_ptr<Connection>& c) {
  bool first = false;
  std::function<void(const PeerID&, bool)> notify;
  std::vector<std::function<void(const PeerID&, bool)>> listeners;
  std::vector<ConnectionObserver*> observers;
  {
    MutexLock lk(mu_);
    if (stopped_) {
      c->session->Close();
      c->session->Start();
      return;
    }
    auto& v = conns_[c->remote];
    first = v.empty();
    v.push_back(c);
    num_conns_++;
    notify = on_connectedness_;
    listeners = connectedness_listeners_;
    observers = observers_;
  }
  if (c->outbound) PeerStoreAddAddrs(c->remote, {c->remote_addr});
  std::weak_ptr<Connection> weak = c;
  c->session->SetInboundHandler([this, weak](std::shared_ptr<YamuxStream> s) {
    if (auto conn = weak.lock()) asio::co_spawn(conn->strand, handleStream(conn, std::move(s)), asio::detached);
  });
  c->session->SetCloseHandler([this, c] { removeConnection(c); });
  c->session->Start();
  if (first && notify) notify(c->remote, true);
  if (first)
    for (const auto& fn : listeners) fn(c->remote, true);
  for (auto* o : observers) o->Connected(c);
  auto ep = c->tcp->RemoteAddr().AsTcp();
  closeConnections(cm_.Add(c.get(), ConnManager::ConnInfo{c->remote, ep ? ep->ip : std::string(), c->outbound,
                                                          std::chrono::steady_clock::now()}));
}

void Host::noteDrainedLocked() {
  if (conns_.empty() && pending_.empty()) drained_.notify_all();
}

void Host::removeConnection(const std::shared_ptr<Connection>& c) {
  bool last = false;
  std::function<void(const PeerID&, bool)> notify;
  std::vector<std::function<void(const PeerID&, bool)>> listeners;
  std::vector<ConnectionObserver*> observers;
  {
    MutexLock lk(mu_);
    auto it = conns_.find(c->remote);
    if (it == conns_.end()) return;
    auto& v = it->second;
    auto j = std::find(v.begin(), v.end(), c);
    if (j == v.end()) return;
    v.erase(j);
    num_conns_--;
    cm_.Remove(c.get());
    if (v.empty()) {
      conns_.erase(it);
      last = true;
    }
    noteDrainedLocked();
    notify = on_connectedness_;
    listeners = connectedness_listeners_;
    observers = observers_;
  }
  if (last && notify) notify(c->remote, false);
  if (last)
    for (const auto& fn : listeners) fn(c->remote, false);
  for (auto* o : observers) o->Disconnected(c);
}

void Host::closeConnections(const std::vector<ConnManager::Key>& keys) {
  if (keys.empty()) return;
  std::vector<std::shared_ptr<Connection>> victims;
  {
    MutexLock lk(mu_);
    for (const auto& [p, v] : conns_)
      for (const auto& c : v)
        if (std::find(keys.begin(), keys.end(), c.get()) != keys.end()) victims.push_back(c);
  }
  for (auto& c : victims) c->session->Close();
}

Task<void> Host::trimLoop() {
  // Trims also while no connection arrives: the count must come back under
  // the high watermark once a burst's grace period has passed.
  auto period = std::max<std::chrono::steady_clock::duration>(settings_.conn_silence, std::chrono::milliseconds(100));
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!stopped_) {
    t.expires_after(period);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    closeConnections(cm_.Trim(std::chrono::steady_clock::now()));
  }
}

Task<Status> Host::Connect(PeerID peer, std::vector<Multiaddr> addrs) {
  if (stopped_) co_return Error("host closed", ErrorKind::kClosed);
  if (peer.empty()) co_return Error("peer id is empty", ErrorKind::kInvalid);
  if (peer == id_) co_return Error("dial to self attempted", ErrorKind::kSelfDial);
  if (IsConnected(peer)) co_return Ok();
  if (!addrs.empty()) PeerStoreAddAddrs(peer, addrs);
  if (auto info = PeerStoreGet(peer)) addrs = info->addrs;
  if (addrs.empty()) co_return Error(fmt::format("no addresses for {}", peer.ToString()), ErrorKind::kNotFound);
  std::string errors;
  ErrorKind kind = ErrorKind::kOther;
  auto note = [&errors, &kind](const Multiaddr& a, const Error& e) {
    if (!errors.empty()) errors += "; ";
    errors += a.ToString() + ": " + e.message();
    if (e.Is(ErrorKind::kSelfDial)) kind = ErrorKind::kSelfDial;
  };
  // Names are resolved here, in order, so a peer named by DNS is dialled like
  // any other; the lookups run off the network threads.
  std::vector<Multiaddr> dialable;
  for (const auto& a : addrs) {
    if (stopped_) break;
    if (!IsDnsMultiaddr(a)) {
      dialable.push_back(a);
      continue;
    }
    DnsLimits dl;
    dl.timeout = settings_.dial_timeout;
    auto resolved = co_await ResolveDnsMultiaddr(a, dl);
    if (!resolved.ok()) {
      note(a, resolved.error());
      continue;
    }
    for (auto& m : *resolved)
      if (std::find(dialable.begin(), dialable.end(), m) == dialable.end()) dialable.push_back(std::move(m));
  }
  for (const auto& a : dialable) {
    if (!a.AsTcp()) continue;
    if (auto id = a.GetPeerID(); id && *id != peer) continue;
    auto r = co_await dialOne(peer, a.WithoutPeerID());
    if (r.ok()) co_return Ok();
    if (IsConnected(peer)) co_return Ok();  // a simultaneous dial won
    note(a, r.error());
    if (stopped_) break;
  }
  if (errors.empty()) errors = "no dialable addresses";
  co_return Error(fmt::format("failed to dial {}: {}", peer.ToString(), errors), kind);
}

Task<Result<std::shared_ptr<Connection>>> Host::dialOne(PeerID peer, Multiaddr addr, bool keep,
                                                        std::chrono::steady_clock::duration timeout) {
  auto strand = connStrand();
  auto fn = [this, strand, peer, addr, keep, timeout]() -> Task<Result<std::shared_ptr<Connection>>> {
    auto ep = addr.AsTcp();
    if (!ep) co_return Error("not a TCP address", ErrorKind::kInvalid);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(ep->ip, ec);
    if (ec) co_return Error(ec.message());
    TR_CO_ASSIGN(auto scope, rm_->OpenConnection(false));
    asio::ip::tcp::socket sock(strand);
    const auto start = std::chrono::steady_clock::now();
    const auto limit = timeout.count() > 0 ? timeout : settings_.dial_timeout;
    asio::steady_timer timer(strand, limit);
    bool timed_out = false;
    timer.async_wait([&sock, &timed_out](boost::system::error_code e) {
      if (e) return;
      timed_out = true;
      boost::system::error_code ignored;
      sock.close(ignored);
    });
    co_await sock.async_connect(asio::ip::tcp::endpoint(ip, ep->port), asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (timed_out) co_return Error("dial timed out", ErrorKind::kTimeout);
    if (ec) co_return Error(ec.message(), ErrorKind::kIO);
    auto tcp = std::make_shared<TcpConn>(std::move(sock));
    {
      MutexLock lk(mu_);
      if (stopped_) co_return Error("host closed", ErrorKind::kClosed);
      pending_.insert(tcp);
    }
    // A probe's time limit covers its handshake too: the peer on the other
    // end may be anyone the prober was pointed at.
    std::optional<Deadline> whole;
    if (!keep) {
      auto left = limit - (std::chrono::steady_clock::now() - start);
      whole.emplace(strand, std::max<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1)), tcp);
    }
    auto res = co_await upgrade(tcp, strand, true, peer, std::move(scope));
    {
      MutexLock lk(mu_);
      pending_.erase(tcp);
      noteDrainedLocked();
    }
    if (whole) {
      whole->Cancel();
      if (whole->Expired()) {
        tcp->Close();
        co_return Error("dial timed out", ErrorKind::kTimeout);
      }
    }
    if (!res.ok()) co_return res.error();
    if (!keep) {
      (*res)->session->Close();
      (*res)->session->Start();
      co_return *res;
    }
    addConnection(*res);
    co_return *res;
  };
  auto t = OnStrand(strand, std::move(fn));
  co_return co_await std::move(t);
}

Task<Status> Host::DialProbe(PeerID peer, Multiaddr addr, std::chrono::steady_clock::duration timeout) {
  if (stopped_) co_return Error("host closed", ErrorKind::kClosed);
  if (peer.empty()) co_return Error("peer id is empty", ErrorKind::kInvalid);
  if (peer == id_) co_return Error("dial to self attempted", ErrorKind::kSelfDial);
  auto r = co_await dialOne(peer, addr.WithoutPeerID(), false, timeout);
  if (!r.ok()) co_return r.error();
  co_return Ok();
}

Status Host::ConnectBlocking(const Multiaddr& addr) {
  if (stopped_) return Error("host closed", ErrorKind::kClosed);
  PeerID peer = addr.GetPeerID().value_or(PeerID());
  auto st = BlockOn(ioc_.get_executor(), Connect(peer, {addr.WithoutPeerID()}), StopToken());
  if (!st) return Error("host closed", ErrorKind::kClosed);
  return std::move(*st);
}

// ---------------------------------------------------------------- streams

Task<void> Host::handleStream(std::shared_ptr<Connection> c, std::shared_ptr<YamuxStream> ys) {
  auto st = std::make_shared<Stream>(ys, c->remote, c->remote_addr);
  Deadline dl(c->strand, settings_.negotiate_timeout, ys);
  std::function<bool(const std::string&)> supported = [this](const std::string& p) {
    MutexLock lk(mu_);
    return handlers_.count(p) > 0;
  };
  auto proto = co_await MultistreamNegotiate(st->buffered(), supported);
  dl.Cancel();
  if (!proto.ok() || dl.Expired()) {
    ys->Reset();
    co_return;
  }
  StreamHandler h;
  {
    MutexLock lk(mu_);
    auto it = handlers_.find(*proto);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h || !ys->SetProtocol(*proto).ok()) {
    ys->Reset();
    co_return;
  }
  st->SetProtocol(*proto);
  co_await h(std::move(st));
}

Task<Result<std::shared_ptr<Stream>>> Host::NewStream(PeerID peer, std::vector<std::string> protocols) {
  if (stopped_) co_return Error("host closed", ErrorKind::kClosed);
  auto c = connectionTo(peer);
  if (!c) {
    TR_CO_TRY(co_await Connect(peer, {}));
    c = connectionTo(peer);
    if (!c) co_return Error("no connection to peer", ErrorKind::kClosed);
  }
  auto fn = [this, c, protocols]() -> Task<Result<std::shared_ptr<Stream>>> {
    TR_CO_ASSIGN(auto ys, co_await c->session->OpenStream());
    auto st = std::make_shared<Stream>(ys, c->remote, c->remote_addr);
    Deadline dl(c->strand, settings_.negotiate_timeout, ys);
    auto proto = co_await MultistreamSelect(st->buffered(), protocols);
    dl.Cancel();
    if (!proto.ok() || dl.Expired()) {
      ys->Reset();
      if (dl.Expired()) co_return Error("protocol negotiation timed out", ErrorKind::kTimeout);
      co_return proto.error();
    }
    if (auto ok = ys->SetProtocol(*proto); !ok.ok()) {
      ys->Reset();
      co_return ok.error();
    }
    st->SetProtocol(*proto);
    co_return st;
  };
  auto t = OnStrand(c->strand, std::move(fn));
  co_return co_await std::move(t);
}

// ------------------------------------------------------ identify and ping

std::vector<Multiaddr> Host::ObservedAddrs() const { return identify_->ObservedAddrs(); }

void Host::PushIdentify() { identify_->Push(); }

Task<Result<std::chrono::nanoseconds>> Host::Ping(PeerID peer) { return ping_->Ping(std::move(peer)); }

// ---------------------------------------------------------------- stop

void Host::Stop() {
  if (stopped_.exchange(true)) return;
  stopping_.request_stop();
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> accs;
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<std::shared_ptr<TcpConn>> pending;
  {
    MutexLock lk(mu_);
    accs = acceptors_;
    for (const auto& [p, v] : conns_) conns.insert(conns.end(), v.begin(), v.end());
    pending.assign(pending_.begin(), pending_.end());
  }
  for (auto& a : accs)
    asio::dispatch(a->get_executor(), [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  for (auto& c : conns) c->session->Close();
  for (auto& t : pending) t->Close();
  work_.clear();
  // Give connections a moment to say GO_AWAY and end (or the loop to run
  // out of work); then stop the loop.
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    MutexLock lk(mu_);
    // A shared loop its owner has ended already ran its last: nothing drains.
    const bool loopGone = settings_.runtime && settings_.runtime->Ended().stop_requested();
    while (!loopGone && !(conns_.empty() && pending_.empty()) && loopThreads_ > 0) {
      if (lk.WaitUntil(drained_, deadline) == std::cv_status::timeout) break;
    }
  }
  // A shared loop runs on for its other users: what is left of ours there
  // meets a stopped host, and its owner frees it before the host goes.
  for (auto& c : ownContexts_) c->stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  loopEnded_.request_stop();
}

}  // namespace tallyrig::p2p
