#include "gossip/discovery.h"

#include "util/log.h"
#include "util/running_count.h"
#include "util/textfmt.h"

namespace tallyrig::gossip {

using p2p::Task;
using std::chrono::nanoseconds;
namespace asio = p2p::asio;

namespace {
// StartDHT installs the protected source under this tag and Close removes it by the same tag.
constexpr const char* kKadProtectTag = "kad-closest";
}  // namespace

std::string ShortPeerID(const p2p::PeerID& p) { return Shorten(p.ToString(), 16); }

// Counts the coroutines (and posted handlers) that use the Discovery.
struct Discovery::Activity : RunningCount {
  // Held by each for as long as it lives; copies count once more.
  class Busy {
   public:
    explicit Busy(std::shared_ptr<Activity> a) : a_(std::move(a)) { a_->Add(); }
    // Moving leaves a_ null in the source, whose destructor then counts nothing down; the count
    // passes on with the object.
    Busy(Busy&& o) noexcept = default;
    Busy(const Busy& o) : Busy(o.a_) {}
    Busy& operator=(const Busy&) = delete;
    ~Busy() {
      if (a_) a_->Done();
    }

   private:
    std::shared_ptr<Activity> a_;
  };
};

Discovery::Discovery(DiscoveryNet& net, std::stop_token stop, DiscoverySettings settings, DiscoveryTimers timers,
                     const Clock& clock)
    : net_(net),
      stop_(std::move(stop)),
      settings_(settings),
      timers_(std::move(timers)),
      clock_(clock),
      strand_(asio::make_strand(net.Executor())),
      activity_(std::make_shared<Activity>()) {
  // Registered last: if a stop was already requested, the callback runs right here and needs
  // strand_ and activity_ to exist.
  onStop_.emplace(stop_, [this] { wakeAll(); });
}

Discovery::~Discovery() {
  // Destroying the callback waits for one running on another thread, so no stop can post to the
  // strand behind our back. teardown_ has to be set before wakeAll, or a woken wait would find no
  // reason to end and sleep again.
  onStop_.reset();
  teardown_ = true;
  wakeAll();
  Join();
}

// The closure keeps task alive until its coroutine has finished, because a coroutine made from a
// lambda reads its captures from the lambda object. busy counts for the same span.
void Discovery::Run(std::function<Task<void>()> task) {
  asio::co_spawn(
      strand_,
      [task = std::move(task), busy = Activity::Busy(activity_)]() -> Task<void> {
        auto t = task();
        co_await std::move(t);
      },
      asio::detached);
}

// The periodic loops end only after a stop, so without one, or the end of the host, this blocks.
// Do not call it from a coroutine run by Run: that one would wait for itself.
void Discovery::Join() {
  // Once the host has stopped, nothing suspended runs again: the coroutines
  // are freed with its io_context and touch nothing of ours then.
  activity_->WaitZero(net_.Stopped());
}

void Discovery::wakeAll() {
  // waits_ has no lock because it is touched only on the strand, hence the post. The handler holds
  // a Busy so that Join also waits for it before this object goes away.
  asio::post(strand_, [this, busy = Activity::Busy(activity_)] {
    for (auto* t : waits_) t->cancel();
  });
}

// Returns true when the caller should give up. A stoppable wait ends on stopped(), the other kind
// only on teardown. A callback set in timers_ replaces the real timer and blocks the strand for as
// long as it runs.
Task<bool> Discovery::pause(nanoseconds d, bool stoppable) {
  auto ended = [&] { return stoppable ? stopped() : teardown_.load(); };
  if (stoppable && timers_.wait) co_return timers_.wait(d) || ended();
  if (!stoppable && timers_.sleep) {
    timers_.sleep(d);
    co_return ended();
  }
  // A stop wakes every timer; a wait that it does not end goes on to its
  // end.
  const auto end = std::chrono::steady_clock::now() + d;
  // The end is fixed beforehand, so a wake-up that does not concern this wait costs it no time: a
  // 5 minute wait woken after 2 goes on for the remaining 3.
  while (!ended() && std::chrono::steady_clock::now() < end) {
    asio::steady_timer t(strand_, end);
    // A stop that arrives after the check above is not lost: its handler needs the strand, so it
    // runs only once this coroutine is suspended, and then finds the timer here.
    waits_.insert(&t);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waits_.erase(&t);
  }
  co_return ended();
}

// Calls pass at t0 + interval, t0 + 2 * interval and so on, never right at the start, until a
// stop. interval must be positive, as it is a divisor below. Passes do not overlap, since each is
// awaited.
Task<void> Discovery::tickerLoop(nanoseconds interval, std::function<Task<void>()> pass) {
  auto t0 = clock_.SteadyNow();
  int64_t k = 1;
  for (;;) {
    auto tick = t0 + interval * k;
    auto now = clock_.SteadyNow();
    if (now < tick) {
      auto waited = pause(tick - now, true);
      if (co_await std::move(waited)) co_return;
    } else if (stopped()) {
      co_return;
    }
    auto ran = pass();
    co_await std::move(ran);
    // Like a ticker whose channel holds one tick: ticks missed during a long
    // pass collapse into one that is already due.
    int64_t elapsed = (clock_.SteadyNow() - t0) / interval;
    // With an interval of 10, a pass that starts at 10 and ends at 35 gives elapsed 3 and k =
    // max(2, 3): tick 20 is dropped and tick 30 runs at once. If that pass ends at 36, k = max(4,
    // 3) and the next waits for 40.
    k = std::max(k + 1, elapsed);
  }
}

// ------------------------------------------------------------ bootstrap

std::vector<p2p::PeerInfo> Discovery::parseBootstrapPeers(const std::vector<std::string>& addrs) {
  std::vector<p2p::PeerInfo> out;
  // A bad entry is logged and skipped, so one typing error does not cost the other bootstrap
  // peers.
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
    // An address made of the peer ID alone leaves nothing to add; the peer is kept with an empty
    // address list.
    if (!base.empty()) info.addrs.push_back(base);
    out.push_back(std::move(info));
  }
  return out;
}

void Discovery::connectToBootstrapPeers(const std::vector<p2p::PeerInfo>& peers) {
  for (const auto& p : peers) {
    // Each dial is a coroutine of its own, so a slow peer does not delay the others. The peer is
    // copied because this method returns before the dials end.
    Run([this, p]() -> Task<void> {
      auto dial = net_.Connect(p, settings_.bootstrap_connect_limit);
      auto st = co_await std::move(dial);
      if (!st.ok()) {
        Logf("[gossip] Bootstrap peer {} connect failed: {}", ShortPeerID(p.id), st.error().message());
        co_return;
      }
      Logf("[gossip] Connected to bootstrap peer {}", ShortPeerID(p.id));
    });
  }
}

void Discovery::BootstrapDHT(const std::vector<std::string>& addrs) {
  if (!net_.HasDHT()) return;
  auto peers = parseBootstrapPeers(addrs);
  // Protected before the first dial, so that the connection manager already knows these peers when
  // their connections appear.
  for (const auto& p : peers) net_.ProtectBootstrapPeer(p.id);
  connectToBootstrapPeers(peers);
  Run([this, peers = std::move(peers)]() { return reconnectLoop(peers); });
}

Task<void> Discovery::reconnectLoop(std::vector<p2p::PeerInfo> peers) {
  // The reference to peers is good for all passes: it is this coroutine's own parameter, and the
  // coroutine lasts as long as the loop it awaits.
  std::function<Task<void>()> pass = [this, &peers]() -> Task<void> {
    // Counts peers of every origin: one mDNS peer is enough to leave the bootstrap peers alone.
    if (net_.PeerCount() != 0) co_return;
    Log("[gossip] No peers connected, reconnecting to bootstrap...");
    connectToBootstrapPeers(peers);
  };
  auto loop = tickerLoop(settings_.reconnect_interval, std::move(pass));
  co_await std::move(loop);
}

// ------------------------------------------------------------ DHT

void Discovery::StartDHTDiscovery() {
  if (!net_.HasDHT()) return;
  Run([this] { return dhtDiscoveryLoop(); });
}

Task<void> Discovery::dhtDiscoveryLoop() {
  // Not stoppable: a stop during this wait takes effect only in the ticker loop further down,
  // while teardown ends it here.
  auto slept = pause(settings_.initial_wait, false);
  if (co_await std::move(slept)) co_return;
  auto advertise = net_.Advertise(kRendezvous, settings_.provide_limit);
  auto st = co_await std::move(advertise);
  // A failure is only logged, since each later pass advertises again.
  if (!st.ok()) {
    Logf("[gossip] DHT advertise failed: {}", st.error().message());
  } else {
    Logf("[gossip] DHT: advertising on rendezvous {}", Quote(kRendezvous));
  }
  // Done here because the ticker loop makes its first pass a full interval later.
  auto crawl = crawlDHTRoutingTable();
  co_await std::move(crawl);
  std::function<Task<void>()> pass = [this]() -> Task<void> {
    auto find = findRendezvousPeers();
    co_await std::move(find);
    auto crawled = crawlDHTRoutingTable();
    co_await std::move(crawled);
    auto again = net_.Advertise(kRendezvous, settings_.provide_limit);
    (void)co_await std::move(again);
  };
  auto loop = tickerLoop(settings_.pass_interval, std::move(pass));
  co_await std::move(loop);
}

Task<void> Discovery::findRendezvousPeers() {
  const p2p::PeerID self = net_.SelfID();
  std::function<Task<void>(p2p::PeerInfo)> dial = [this, self](p2p::PeerInfo p) -> Task<void> {
    // This node advertises on the same rendezvous, so a search can return the node itself.
    if (p.id.empty() || p.id == self) co_return;
    if (net_.IsConnected(p.id)) co_return;
    auto connect = net_.Connect(p, settings_.connect_limit);
    auto st = co_await std::move(connect);
    if (!st.ok()) {
      Logf("[gossip] DHT rendezvous peer {} connect failed: {}", ShortPeerID(p.id), st.error().message());
      co_return;
    }
    Logf("[gossip] DHT: connected to rendezvous peer {}", ShortPeerID(p.id));
  };
  auto find = net_.FindPeers(kRendezvous, settings_.rendezvous_limit, settings_.find_limit, std::move(dial));
  (void)co_await std::move(find);
}

Task<void> Discovery::crawlDHTRoutingTable() {
  if (!net_.HasDHT()) co_return;
  // Looking up our own ID asks peers near us for their neighbours, which fills the routing table
  // read below.
  auto lookup = net_.LookupSelf(settings_.crawl_limit);
  co_await std::move(lookup);
  const p2p::PeerID self = net_.SelfID();
  auto peers = net_.RoutingTablePeers();
  int fresh = 0;
  for (const auto& p : peers) {
    // Checked for each peer in turn, because connections can appear while earlier dials are
    // awaited. Peers without a known address cannot be dialled.
    if (p.id == self || net_.IsConnected(p.id) || p.addrs.empty()) continue;
    auto connect = net_.Connect(p, settings_.connect_limit);
    auto st = co_await std::move(connect);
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
  // peersInTopic is called from the loop's coroutine, so whatever it refers to must stay valid
  // until Join has returned.
  Run([this, topics = std::move(topics), f = std::move(peersInTopic)]() { return topicLoop(topics, f); });
}

Task<void> Discovery::topicLoop(std::vector<std::string> topics, std::function<int(const std::string&)> peersInTopic) {
  // Advertised once the DHT can take the records, then again before they
  // expire; a topic short of peers is looked up on every pass. All silent.
  std::optional<SteadyTime> advertised;
  // advertised lives in this coroutine's frame and is shared by reference, which is how one pass
  // knows when an earlier one advertised.
  std::function<Task<void>()> pass = [&]() { return topicPass(topics, peersInTopic, advertised); };
  auto loop = tickerLoop(settings_.pass_interval, std::move(pass));
  co_await std::move(loop);
}

Task<void> Discovery::topicPass(const std::vector<std::string>& topics,
                                const std::function<int(const std::string&)>& peersInTopic,
                                std::optional<SteadyTime>& advertised) {
  auto now = clock_.SteadyNow();
  if (!advertised || now - *advertised >= settings_.topic_readvertise) {
    bool any = false;
    for (const auto& t : topics) {
      if (stop_.stop_requested()) co_return;
      auto advertise = net_.Advertise(kTopicNamespacePrefix + t, settings_.provide_limit);
      any |= (co_await std::move(advertise)).ok();
    }
    if (any) advertised = now;
  }
  const p2p::PeerID self = net_.SelfID();
  for (const auto& t : topics) {
    if (stop_.stop_requested()) co_return;
    int have = peersInTopic ? peersInTopic(t) : static_cast<int>(net_.PeerCount());
    if (have >= settings_.topic_min_peers) continue;
    std::function<Task<void>(p2p::PeerInfo)> dial = [this, self](p2p::PeerInfo p) -> Task<void> {
      if (p.id.empty() || p.id == self || net_.IsConnected(p.id)) co_return;
      auto connect = net_.Connect(p, settings_.connect_limit);
      (void)co_await std::move(connect);
    };
    auto find = net_.FindPeers(kTopicNamespacePrefix + t, settings_.rendezvous_limit, settings_.find_limit,
                               std::move(dial));
    (void)co_await std::move(find);
  }
}

// ------------------------------------------------------------ mDNS

void Discovery::HandlePeerFound(const p2p::PeerInfo& peer) {
  // The queue, the set of peers being dialled and both counters are shared between callers and
  // dial coroutines, and change only under mdnsMu_.
  if (peer.id == net_.SelfID()) return;
  p2p::PeerInfo entry = peer;
  if (entry.addrs.size() > settings_.mdns_max_addrs) entry.addrs.resize(settings_.mdns_max_addrs);
  {
    MutexLock l(mdnsMu_);
    if (stopped() || mdnsDialling_.count(peer.id)) return;
    auto it = std::find_if(mdnsQueue_.begin(), mdnsQueue_.end(), [&](const auto& q) { return q.id == peer.id; });
    if (it != mdnsQueue_.end()) {
      // The entry keeps its place in the queue, so repeated announcements do not push it back.
      it->addrs = std::move(entry.addrs);  // the latest announcement counts
      return;
    }
    if (mdnsQueue_.size() >= settings_.mdns_queue) {
      // A full queue gives up its oldest entry for the newest. mdns_queue must be at least 1, as
      // pop_front needs an entry to remove.
      mdnsQueue_.pop_front();
      mdnsDropped_++;
    }
    mdnsQueue_.push_back(std::move(entry));
    // A dialler ends when it finds the queue empty: one more starts only
    // while fewer run than there is work for.
    if (mdnsDialers_ >= settings_.mdns_dialers || mdnsDialers_ >= mdnsQueue_.size() + mdnsDialling_.size()) return;
    // Example: one dialler busy with a peer and one more peer queued is 2 pieces of work for 1
    // dialler, so a second starts. Counting it here, under the lock, keeps the next announcement
    // from starting another for the same work.
    mdnsDialers_++;
  }
  Run([this] { return mdnsDialLoop(); });
}

Task<void> Discovery::mdnsDialLoop() {
  for (;;) {
    p2p::PeerInfo peer;
    {
      MutexLock l(mdnsMu_);
      // The empty check and the decrement share one lock with HandlePeerFound's push, so an entry
      // cannot slip in unseen between them and be left without a dialler.
      if (stopped() || mdnsQueue_.empty()) {
        mdnsDialers_--;
        co_return;
      }
      peer = std::move(mdnsQueue_.front());
      mdnsQueue_.pop_front();
      // Marked under the lock that took it off the queue; an announcement in between would
      // otherwise queue the peer a second time.
      mdnsDialling_.insert(peer.id);
    }
    Logf("[gossip] mDNS discovered peer: {}", peer.id.ToString());
    // A limit of 0 means none of our own: the host's dial limit applies. The lock is released by
    // now, as a coroutine must not suspend while holding a mutex.
    auto connect = net_.Connect(peer, nanoseconds(0));
    auto st = co_await std::move(connect);
    if (!st.ok()) {
      if (st.error().Is(ErrorKind::kSelfDial)) {
        Logf("[gossip] mDNS peer {} is stale self (ignoring)", ShortPeerID(peer.id));
      } else {
        Logf("[gossip] mDNS connect to {} failed: {}", peer.id.ToString(), st.error().message());
      }
    }
    MutexLock l(mdnsMu_);
    // Erased after success and failure alike, so that a later announcement can be dialled again.
    mdnsDialling_.erase(peer.id);
  }
}

size_t Discovery::MdnsQueued() const {
  MutexLock l(mdnsMu_);
  return mdnsQueue_.size();
}

uint64_t Discovery::MdnsDropped() const {
  MutexLock l(mdnsMu_);
  return mdnsDropped_;
}

// ------------------------------------------------------------ libp2p

namespace {

// Holds plain references to the host and the DHT, both of which must outlive it. A null DHT is
// allowed and switches the DHT routes off.
class Libp2pDiscoveryNet : public DiscoveryNet {
 public:
  Libp2pDiscoveryNet(p2p::Host& host, p2p::KadDHT* dht) : host_(host), dht_(dht) {}

  asio::any_io_executor Executor() override { return host_.io().get_executor(); }
  std::stop_token Stopped() const override { return host_.LoopEnded(); }
  p2p::PeerID SelfID() const override { return host_.ID(); }
  size_t PeerCount() const override { return host_.PeerCount(); }
  bool IsConnected(const p2p::PeerID& p) const override { return host_.IsConnected(p); }

  Task<Status> Connect(p2p::PeerInfo p, nanoseconds limit) override {
    if (host_.Stopped()) co_return Error("host closed", ErrorKind::kClosed);
    if (limit.count() <= 0) {
      auto dial = host_.Connect(p.id, p.addrs);
      co_return co_await std::move(dial);
    }
    // The dial against the limit: past it we stop waiting, and the dial goes
    // on within the host's own time limit.
    auto ex = co_await asio::this_coro::executor;
    struct Race {
      explicit Race(const asio::any_io_executor& ex) : timer(ex) {}
      std::optional<Status> result;
      asio::steady_timer timer;
    };
    // Shared, because a dial slower than the limit stores its result after this coroutine has
    // returned.
    auto race = std::make_shared<Race>(ex);
    race->timer.expires_after(limit);
    auto dial = [race, ex, d = host_.Connect(p.id, p.addrs)]() mutable -> Task<void> {
      Status st = co_await std::move(d);
      // Posted to the waiting coroutine's executor, so result and timer are touched only there. On
      // a strand, even an instant dial is handled only after the wait below has begun, and its
      // cancel finds the timer waiting.
      asio::post(ex, [race, st = std::move(st)]() mutable {
        race->result.emplace(std::move(st));
        race->timer.cancel();
      });
    };
    // Activity does not count this coroutine, so Join does not wait for it; it keeps nothing of
    // the Discovery but the executor.
    asio::co_spawn(host_.io(), std::move(dial), asio::detached);
    boost::system::error_code ec;
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The result decides, not the timer's error code. With a limit of 10 s, a dial done after 4 s
    // returns its status then, while one that needs 12 s gives a timeout at 10.
    if (race->result) co_return std::move(*race->result);
    co_return Error("context deadline exceeded", ErrorKind::kTimeout);
  }

  bool HasDHT() const override { return dht_ != nullptr; }

  Task<Status> Advertise(std::string ns, nanoseconds limit) override {
    if (!dht_) co_return Error("no dht");
    auto provide = dht_->Provide(p2p::RoutingDiscovery::NamespaceKey(ns),
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    co_return co_await std::move(provide);
  }

  Task<Status> FindPeers(std::string ns, size_t limit, nanoseconds timeout,
                         std::function<Task<void>(p2p::PeerInfo)> on_found) override {
    if (!dht_ || host_.Stopped()) co_return Error("dht closed", ErrorKind::kClosed);
    // The key must be derived from ns exactly as in Advertise, or searches would miss the
    // providers stored there.
    auto find = dht_->FindProviders(p2p::RoutingDiscovery::NamespaceKey(ns), limit,
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                                    std::move(on_found));
    co_await std::move(find);
    // Ok means that the search ran, not that it found a peer; peers are reported through on_found.
    co_return Ok();
  }

  Task<void> LookupSelf(nanoseconds timeout) override {
    if (!dht_ || host_.Stopped()) co_return;
    auto lookup = dht_->GetClosestPeers(host_.ID().bytes(),
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    (void)co_await std::move(lookup);
  }

  void ProtectBootstrapPeer(const p2p::PeerID& p) override { host_.ConnMgr().Protect(p, "bootstrap"); }

  std::vector<p2p::PeerInfo> RoutingTablePeers() const override {
    std::vector<p2p::PeerInfo> out;
    if (!dht_) return out;
    for (const auto& id : dht_->RoutingTablePeers()) {
      p2p::PeerInfo info;
      info.id = id;
      // The routing table gives only IDs. One unknown to the peer store keeps an empty address
      // list, and the crawl skips it.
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
    : host_(host),
      stop_(std::move(stop)),
      dhtSettings_(dht),
      mdnsSettings_(std::move(mdns)),
      autonatSettings_(autonat) {
  // Replaces whatever service name the caller's settings carry.
  mdnsSettings_.service_name = kMdnsServiceName;
}

DiscoveryService::~DiscoveryService() {
  Close();
  // Users go before what they use: the Discovery refers to the net, the net and the AutoNAT
  // handler hold the raw DHT pointer. Resetting the Discovery also waits for its coroutines.
  discovery_.reset();
  net_.reset();
  autonat_.reset();
  dht_.reset();
}

Discovery& DiscoveryService::discovery() {
  if (!discovery_) {
    // The net keeps the DHT pointer as it is at the first call. If StartDHT came later, HasDHT
    // would stay false and the DHT routes would never start.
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
    // The mode is compared before and after, so a reachability report that does not change it logs
    // no mode line.
    bool was = dht->ServerMode();
    dht->SetReachability(r);
    if (was == dht->ServerMode()) return;
    if (dht->ServerMode()) Log("[gossip] DHT mode: server (publicly reachable)");
    else Log("[gossip] DHT mode: client (not publicly reachable)");
  });
  return Ok();
}

void DiscoveryService::StartMdns() {
  // discovery() creates the object without a lock, so it must not happen first inside a callback.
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
  // Sources of new work close first: mDNS, then AutoNAT, whose handler uses the DHT, then the DHT
  // once its protected source is gone. The objects stay allocated, since coroutines may still
  // refer to them until the destructor has joined them.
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
