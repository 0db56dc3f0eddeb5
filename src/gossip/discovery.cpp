#include "gossip/discovery.h"

#include <future>

#include "util/log.h"
#include "util/textfmt.h"

namespace tallyrig::gossip {

using std::chrono::nanoseconds;

namespace {
constexpr const char* kKadProtectTag = "kad-closest";
}  // namespace

DiscoveryTimers DiscoveryTimers::Real() {
  DiscoveryTimers t;
  t.sleep = [](std::stop_token teardown, nanoseconds d) { (void)WaitFor(teardown, d); };
  t.wait = [](std::stop_token s, nanoseconds d) { return WaitFor(s, d); };
  return t;
}

std::string ShortPeerID(const p2p::PeerID& p) { return Shorten(p.ToString(), 16); }

Discovery::Discovery(DiscoveryNet& net, std::stop_token stop, DiscoverySettings settings, DiscoveryTimers timers,
                     const Clock& clock)
    : net_(net), stop_(stop), settings_(settings), timers_(std::move(timers)), clock_(clock) {}

Discovery::~Discovery() {
  teardown_.request_stop();
  {
    std::lock_guard l(mdnsMu_);
    mdnsCv_.notify_all();
  }
  Join();
}

void Discovery::spawn(std::function<void()> fn) {
  std::lock_guard l(mu_);
  // Reap tasks that have finished, so a long run keeps no dead threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  tasks_.push_back(Task{std::move(t), done});
}

void Discovery::Join() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard l(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    // A task may spawn others while we wait; they are joined next round.
    for (auto& t : batch)
      if (t.thread.joinable()) t.thread.join();
  }
}

void Discovery::tickerLoop(nanoseconds interval, const std::function<void()>& pass) {
  auto t0 = clock_.SteadyNow();
  int64_t k = 1;
  for (;;) {
    auto tick = t0 + interval * k;
    auto now = clock_.SteadyNow();
    if (now < tick) {
      if (timers_.wait(stop_, tick - now)) return;
    } else if (stop_.stop_requested()) {
      return;
    }
    pass();
    // Like a ticker whose channel holds one tick: ticks missed during a long
    // pass collapse into one that is already due.
    int64_t elapsed = (clock_.SteadyNow() - t0) / interval;
    k = std::max(k + 1, elapsed);
  }
}

// ------------------------------------------------------------ bootstrap

std::vector<p2p::PeerInfo> Discovery::parseBootstrapPeers(const std::vector<std::string>& addrs) {
  std::vector<p2p::PeerInfo> out;
  for (const auto& text : addrs) {
    auto ma = p2p::Multiaddr::Parse(text);
    if (!ma.ok()) {
      Logf("[gossip] Bad bootstrap multiaddr {}: {}", Quote(text), ma.error().message());
      continue;
    }
    auto id = ma->GetPeerID();
    // Only a trailing /p2p part names the peer to dial.
    if (!id || ma->components().back().code != p2p::proto::kP2P) {
      Logf("[gossip] Bootstrap addr {} missing peer ID: {}", Quote(text), "invalid p2p multiaddr");
      continue;
    }
    p2p::PeerInfo info;
    info.id = *id;
    auto base = ma->WithoutPeerID();
    if (!base.empty()) info.addrs.push_back(base);
    out.push_back(std::move(info));
  }
  return out;
}

void Discovery::connectToBootstrapPeers(const std::vector<p2p::PeerInfo>& peers) {
  for (const auto& p : peers) {
    spawn([this, p] {
      auto st = net_.Connect(p, settings_.bootstrap_connect_limit);
      if (!st.ok()) {
        Logf("[gossip] Bootstrap peer {} connect failed: {}", ShortPeerID(p.id), st.error().message());
        return;
      }
      Logf("[gossip] Connected to bootstrap peer {}", ShortPeerID(p.id));
    });
  }
}

void Discovery::BootstrapDHT(const std::vector<std::string>& addrs) {
  if (!net_.HasDHT()) return;
  auto peers = parseBootstrapPeers(addrs);
  for (const auto& p : peers) net_.ProtectBootstrapPeer(p.id);
  connectToBootstrapPeers(peers);
  spawn([this, peers = std::move(peers)] { reconnectLoop(peers); });
}

void Discovery::reconnectLoop(std::vector<p2p::PeerInfo> peers) {
  tickerLoop(settings_.reconnect_interval, [&] {
    if (net_.PeerCount() != 0) return;
    Log("[gossip] No peers connected, reconnecting to bootstrap...");
    connectToBootstrapPeers(peers);
  });
}

// ------------------------------------------------------------ DHT

void Discovery::StartDHTDiscovery() {
  if (!net_.HasDHT()) return;
  spawn([this] { dhtDiscoveryLoop(); });
}

void Discovery::dhtDiscoveryLoop() {
  timers_.sleep(teardown_.get_token(), settings_.initial_wait);
  if (teardown_.stop_requested()) return;
  auto st = net_.Advertise(kRendezvous, settings_.provide_limit);
  if (!st.ok()) {
    Logf("[gossip] DHT advertise failed: {}", st.error().message());
  } else {
    Logf("[gossip] DHT: advertising on rendezvous {}", Quote(kRendezvous));
  }
  crawlDHTRoutingTable();
  tickerLoop(settings_.pass_interval, [this] {
    findRendezvousPeers();
    crawlDHTRoutingTable();
    (void)net_.Advertise(kRendezvous, settings_.provide_limit);
  });
}

void Discovery::findRendezvousPeers() {
  const p2p::PeerID self = net_.SelfID();
  (void)net_.FindPeers(kRendezvous, settings_.rendezvous_limit, settings_.find_limit, [&](const p2p::PeerInfo& p) {
    if (p.id.empty() || p.id == self) return;
    if (net_.IsConnected(p.id)) return;
    auto st = net_.Connect(p, settings_.connect_limit);
    if (!st.ok()) {
      Logf("[gossip] DHT rendezvous peer {} connect failed: {}", ShortPeerID(p.id), st.error().message());
      return;
    }
    Logf("[gossip] DHT: connected to rendezvous peer {}", ShortPeerID(p.id));
  });
}

void Discovery::crawlDHTRoutingTable() {
  if (!net_.HasDHT()) return;
  net_.LookupSelf(settings_.crawl_limit);
  const p2p::PeerID self = net_.SelfID();
  auto peers = net_.RoutingTablePeers();
  int fresh = 0;
  for (const auto& p : peers) {
    if (p.id == self || net_.IsConnected(p.id) || p.addrs.empty()) continue;
    auto st = net_.Connect(p, settings_.connect_limit);
    if (!st.ok()) {
      Logf("[gossip] DHT peer {} connect failed: {}", ShortPeerID(p.id), st.error().message());
      continue;
    }
    Logf("[gossip] DHT: connected to peer {} ({} addrs)", ShortPeerID(p.id), p.addrs.size());
    fresh++;
  }
  if (fresh > 0) {
    Logf("[gossip] DHT crawl: {} in routing table, connected {} new, total {} peers", peers.size(), fresh,
         net_.PeerCount());
  } else {
    Logf("[gossip] DHT crawl: {} in routing table, {} connected", peers.size(), net_.PeerCount());
  }
}

// ------------------------------------------------------------ topics

void Discovery::StartTopicDiscovery(std::vector<std::string> topics,
                                    std::function<int(const std::string&)> peersInTopic) {
  if (!net_.HasDHT()) return;
  spawn([this, topics = std::move(topics), f = std::move(peersInTopic)]() mutable {
    topicLoop(std::move(topics), std::move(f));
  });
}

void Discovery::topicLoop(std::vector<std::string> topics, std::function<int(const std::string&)> peersInTopic) {
  // Advertised once the DHT can take the records, then again before they
  // expire; a topic short of peers is looked up on every pass. All silent.
  std::optional<SteadyTime> advertised;
  tickerLoop(settings_.pass_interval, [&] {
    auto now = clock_.SteadyNow();
    if (!advertised || now - *advertised >= settings_.topic_readvertise) {
      bool any = false;
      for (const auto& t : topics) {
        if (stop_.stop_requested()) return;
        any |= net_.Advertise(kTopicNamespacePrefix + t, settings_.provide_limit).ok();
      }
      if (any) advertised = now;
    }
    const p2p::PeerID self = net_.SelfID();
    for (const auto& t : topics) {
      if (stop_.stop_requested()) return;
      int have = peersInTopic ? peersInTopic(t) : static_cast<int>(net_.PeerCount());
      if (have >= settings_.topic_min_peers) continue;
      (void)net_.FindPeers(kTopicNamespacePrefix + t, settings_.rendezvous_limit, settings_.find_limit,
                           [&](const p2p::PeerInfo& p) {
                             if (p.id.empty() || p.id == self || net_.IsConnected(p.id)) return;
                             (void)net_.Connect(p, settings_.connect_limit);
                           });
    }
  });
}

// ------------------------------------------------------------ mDNS

void Discovery::HandlePeerFound(const p2p::PeerInfo& peer) {
  if (peer.id == net_.SelfID()) return;
  p2p::PeerInfo entry = peer;
  if (entry.addrs.size() > settings_.mdns_max_addrs) entry.addrs.resize(settings_.mdns_max_addrs);
  bool start = false;
  {
    std::lock_guard l(mdnsMu_);
    if (stop_.stop_requested() || teardown_.stop_requested() || mdnsDialling_.count(peer.id)) return;
    auto it = std::find_if(mdnsQueue_.begin(), mdnsQueue_.end(), [&](const auto& q) { return q.id == peer.id; });
    if (it != mdnsQueue_.end()) {
      it->addrs = std::move(entry.addrs);  // the latest announcement counts
      return;
    }
    if (mdnsQueue_.size() >= settings_.mdns_queue) {
      mdnsQueue_.pop_front();
      mdnsDropped_++;
    }
    mdnsQueue_.push_back(std::move(entry));
    if (mdnsDialers_ < settings_.mdns_dialers && mdnsDialers_ < mdnsQueue_.size() + mdnsDialling_.size()) {
      mdnsDialers_++;
      start = true;
    }
  }
  if (start) spawn([this] { mdnsDialLoop(); });
  mdnsCv_.notify_one();
}

void Discovery::mdnsDialLoop() {
  std::stop_callback wake(stop_, [this] {
    std::lock_guard l(mdnsMu_);
    mdnsCv_.notify_all();
  });
  std::unique_lock l(mdnsMu_);
  for (;;) {
    mdnsCv_.wait(l, [&] { return stop_.stop_requested() || teardown_.stop_requested() || !mdnsQueue_.empty(); });
    if (stop_.stop_requested() || teardown_.stop_requested()) break;
    p2p::PeerInfo peer = std::move(mdnsQueue_.front());
    mdnsQueue_.pop_front();
    mdnsDialling_.insert(peer.id);
    l.unlock();
    Logf("[gossip] mDNS discovered peer: {}", peer.id.ToString());
    auto st = net_.Connect(peer, nanoseconds(0));
    if (!st.ok()) {
      if (st.error().Is(ErrorKind::kSelfDial)) {
        Logf("[gossip] mDNS peer {} is stale self (ignoring)", ShortPeerID(peer.id));
      } else {
        Logf("[gossip] mDNS connect to {} failed: {}", peer.id.ToString(), st.error().message());
      }
    }
    l.lock();
    mdnsDialling_.erase(peer.id);
  }
  mdnsDialers_--;
}

size_t Discovery::MdnsQueued() const {
  std::lock_guard l(mdnsMu_);
  return mdnsQueue_.size();
}

uint64_t Discovery::MdnsDropped() const {
  std::lock_guard l(mdnsMu_);
  return mdnsDropped_;
}

// ------------------------------------------------------------ libp2p

namespace {

class Libp2pDiscoveryNet : public DiscoveryNet {
 public:
  Libp2pDiscoveryNet(p2p::Host& host, p2p::KadDHT* dht) : host_(host), dht_(dht) {}

  p2p::PeerID SelfID() const override { return host_.ID(); }
  size_t PeerCount() const override { return host_.PeerCount(); }
  bool IsConnected(const p2p::PeerID& p) const override { return host_.IsConnected(p); }

  Status Connect(const p2p::PeerInfo& p, nanoseconds limit) override {
    if (host_.Stopped()) return Error("host closed", ErrorKind::kClosed);
    auto dial = host_.Connect(p.id, p.addrs);
    auto fut = p2p::asio::co_spawn(host_.io(), std::move(dial), p2p::asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      // A stopped host never finishes the dial.
      if (host_.Stopped()) return Error("host closed", ErrorKind::kClosed);
      if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline)
        return Error("context deadline exceeded", ErrorKind::kTimeout);
    }
    return fut.get();
  }

  bool HasDHT() const override { return dht_ != nullptr; }

  Status Advertise(const std::string& ns, nanoseconds limit) override {
    if (!dht_) return Error("no dht");
    return dht_->ProvideBlocking(p2p::RoutingDiscovery::NamespaceKey(ns),
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  }

  Status FindPeers(const std::string& ns, size_t limit, nanoseconds timeout,
                   const std::function<void(const p2p::PeerInfo&)>& on_found) override {
    if (!dht_ || host_.Stopped()) return Error("dht closed", ErrorKind::kClosed);
    dht_->FindProvidersBlocking(p2p::RoutingDiscovery::NamespaceKey(ns), limit,
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout), on_found);
    return Ok();
  }

  void LookupSelf(nanoseconds timeout) override {
    if (!dht_ || host_.Stopped()) return;
    (void)dht_->GetClosestPeersBlocking(host_.ID().bytes(),
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  void ProtectBootstrapPeer(const p2p::PeerID& p) override { host_.ConnMgr().Protect(p, "bootstrap"); }

  std::vector<p2p::PeerInfo> RoutingTablePeers() const override {
    std::vector<p2p::PeerInfo> out;
    if (!dht_) return out;
    for (const auto& id : dht_->RoutingTablePeers()) {
      p2p::PeerInfo info;
      info.id = id;
      if (auto known = host_.PeerStoreGet(id)) info.addrs = known->addrs;
      out.push_back(std::move(info));
    }
    return out;
  }

 private:
  p2p::Host& host_;
  p2p::KadDHT* dht_;
};

}  // namespace

std::unique_ptr<DiscoveryNet> NewLibp2pDiscoveryNet(p2p::Host& host, p2p::KadDHT* dht) {
  return std::make_unique<Libp2pDiscoveryNet>(host, dht);
}

// ------------------------------------------------------------ service

DiscoveryService::DiscoveryService(p2p::Host& host, std::stop_token stop, p2p::DhtSettings dht, p2p::MdnsSettings mdns,
                                   p2p::AutoNATSettings autonat)
    : host_(host), stop_(stop), dhtSettings_(dht), mdnsSettings_(std::move(mdns)), autonatSettings_(autonat) {
  mdnsSettings_.service_name = kMdnsServiceName;
}

DiscoveryService::~DiscoveryService() {
  Close();
  discovery_.reset();
  net_.reset();
  autonat_.reset();
  dht_.reset();
}

Discovery& DiscoveryService::discovery() {
  if (!discovery_) {
    net_ = NewLibp2pDiscoveryNet(host_, dht_.get());
    discovery_ = std::make_unique<Discovery>(*net_, stop_);
  }
  return *discovery_;
}

Status DiscoveryService::StartDHT() {
  auto dht = p2p::KadDHT::New(host_, dhtSettings_);
  if (!dht.ok()) return Error::Wrap("dht new", std::move(dht).error());
  dht_ = std::move(*dht);
  // The peers of our closest buckets hold the DHT's view around us, which
  // refills slowly once lost: the connection manager keeps them.
  host_.ConnMgr().SetProtectedSource(kKadProtectTag, [dht = dht_.get(), self = p2p::kad::KeyFor(host_.ID().bytes()),
                                                      k = dhtSettings_.bucket_size] {
    return dht->RoutingTable().NearestPeers(self, k);
  });
  TR_TRY_WRAP("dht bootstrap", dht_->Bootstrap());
  Log("[gossip] Kademlia DHT enabled (mode: auto-server)");
  auto nat = p2p::AutoNAT::New(host_, autonatSettings_);
  if (!nat.ok()) return Error::Wrap("autonat", std::move(nat).error());
  autonat_ = std::move(*nat);
  // Runs on a host thread; the DHT outlives the AutoNAT service (Close and
  // the destructor end AutoNAT first).
  autonat_->SetStatusHandler([dht = dht_.get()](p2p::Reachability r) {
    Logf("[gossip] AutoNAT: reachability {}", p2p::ReachabilityName(r));
    bool was = dht->ServerMode();
    dht->SetReachability(r);
    if (was == dht->ServerMode()) return;
    if (dht->ServerMode()) Log("[gossip] DHT mode: server (publicly reachable)");
    else Log("[gossip] DHT mode: client (not publicly reachable)");
  });
  return Ok();
}

void DiscoveryService::StartMdns() {
  discovery();  // before the first callback can come
  auto m = p2p::MdnsService::Start(host_, mdnsSettings_, [this](const p2p::PeerInfo& p) {
    if (!stop_.stop_requested()) discovery().HandlePeerFound(p);
  });
  if (!m.ok()) {
    Logf("[gossip] mDNS start failed (non-fatal): {}", m.error().message());
    return;
  }
  mdns_ = std::move(*m);
}

void DiscoveryService::StartDHTDiscovery() {
  if (dht_) discovery().StartDHTDiscovery();
}

void DiscoveryService::StartTopicDiscovery(std::vector<std::string> topics,
                                           std::function<int(const std::string&)> peersInTopic) {
  if (dht_) discovery().StartTopicDiscovery(std::move(topics), std::move(peersInTopic));
}

void DiscoveryService::BootstrapDHT(const std::vector<std::string>& addrs) {
  if (!dht_ || stop_.stop_requested()) return;
  discovery().BootstrapDHT(addrs);
}

void DiscoveryService::Close() {
  if (mdns_) mdns_->Close();
  if (autonat_) autonat_->Close();
  if (dht_) {
    host_.ConnMgr().SetProtectedSource(kKadProtectTag, nullptr);
    dht_->Close();
  }
}

void DiscoveryService::Join() {
  if (discovery_) discovery_->Join();
}

}  // namespace tallyrig::gossip
