#include "p2p/discovery/kad/dht.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <random>
#include <set>

#include <openssl/rand.h>

#include "p2p/block_on.h"
#include "p2p/wire.h"
#include "util/log.h"
#include "util/thread_annotations.h"


namespace tallyrig::p2p {

namespace {

using Clock = std::chrono::steady_clock;

// A multihash: varint code, varint length, that many digest bytes.
bool IsMultihash(std::span<const uint8_t> b) {
  auto code = ReadUvarint(b, 9);
  if (!code) return false;
  auto len = ReadUvarint(b.subspan(code->size), 9);
  if (!len) return false;
  return len->value <= 128 && code->size + len->size + len->value == b.size();
}

std::optional<PeerID> PeerFromRecord(const kad::Peer& p) {
  auto id = PeerID::FromBytes(p.id);
  if (!id.ok()) return std::nullopt;
  return *id;
}

std::vector<Multiaddr> AddrsFromRecord(const kad::Peer& p) {
  std::vector<Multiaddr> out;
  for (const auto& a : p.addrs) {
    auto m = Multiaddr::FromBytes(a);
    if (m.ok()) out.push_back(m->WithoutPeerID());
  }
  return out;
}

}  // namespace

struct KadDHT::Activity {
  Mutex mu;
  std::condition_variable_any cv;
  int running GUARDED_BY(mu) = 0;
};

namespace {
// Counts a coroutine as running for as long as it lives.
class Busy {
 public:
  explicit Busy(std::shared_ptr<KadDHT::Activity> a) : a_(std::move(a)) {
    MutexLock l(a_->mu);
    a_->running++;
  }
  Busy(Busy&& o) noexcept : a_(std::move(o.a_)) {}
  Busy(const Busy& o) : Busy(o.a_) {}
  ~Busy() {
    if (!a_) return;
    MutexLock l(a_->mu);
    if (--a_->running == 0) a_->cv.notify_all();
  }

 private:
  std::shared_ptr<KadDHT::Activity> a_;
};
}  // namespace

// The state of one iterative lookup; lives on the DHT's strand.
struct KadDHT::Lookup {
  enum class State { kHeard, kWaiting, kQueried, kUnreachable };
  struct Cand {
    PeerID id;
    kad::Key key;
    State state;
  };
  explicit Lookup(const asio::any_io_executor& ex) : notifier(ex) {}
  kad::Key target{};
  std::vector<Cand> peers;  // nearest first
  std::set<PeerID> known;
  int inflight = 0;
  bool stop = false;
  Notifier notifier;

  void Add(const PeerID& p) {
    if (!known.insert(p).second) return;
    Cand c{p, kad::KeyFor(p.bytes()), State::kHeard};
    auto pos = std::lower_bound(peers.begin(), peers.end(), c,
                                [&](const Cand& a, const Cand& b) { return kad::Closer(target, a.key, b.key); });
    peers.insert(pos, std::move(c));
  }
  // Done when the `beta` nearest peers still in the running have all
  // answered (or nothing is left to ask).
  bool Finished(int beta) const {
    int answered = 0;
    for (const auto& c : peers) {
      if (c.state == State::kUnreachable) continue;
      if (c.state != State::kQueried) return false;
      if (++answered >= beta) return true;
    }
    return inflight == 0;
  }
};

KadDHT::KadDHT(Host& host, DhtSettings s)
    : host_(host),
      settings_(s),
      strand_(asio::make_strand(host.io())),
      rt_(host.ID(), s.bucket_size),
      providers_(s.provider_ttl, s.max_provider_keys, s.max_providers_per_key),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      activity_(std::make_shared<Activity>()) {}

Result<std::unique_ptr<KadDHT>> KadDHT::New(Host& host, DhtSettings settings) {
  if (host.Stopped()) return Error("host closed", ErrorKind::kClosed);
  std::unique_ptr<KadDHT> d(new KadDHT(host, settings));
  d->SetReachability(Reachability::kUnknown);
  KadDHT* self = d.get();
  auto alive = d->alive_;
  host.AddIdentifiedListener([self, alive](const PeerID& p) {
    if (alive->load()) self->onIdentified(p);
  });
  // Peers identified before the DHT existed.
  for (const auto& p : host.ConnectedPeers()) d->onIdentified(p);
  return d;
}

KadDHT::~KadDHT() {
  Close();
  // Requests in flight end with their time limits at the latest (at once
  // when the host is stopped).
  // Once the host has stopped its loop, nothing suspended will run again.
  {
    std::stop_callback wake(host_.StopToken(), [a = activity_] {
      MutexLock l(a->mu);
      a->cv.notify_all();
    });
    MutexLock l(activity_->mu);
    l.Wait(activity_->cv, [&]() REQUIRES(activity_->mu) { return activity_->running == 0 || host_.Stopped(); });
  }
  alive_->store(false);
}

void KadDHT::Close() {
  if (closed_.exchange(true)) return;
  host_.RemoveStreamHandler(kKadProtocol);
  server_ = false;
  asio::post(strand_, [this, t = refresh_timer_, busy = Busy(activity_)] {
    if (t) t->cancel();
    for (Lookup* lk : lookups_) {
      lk->stop = true;
      lk->notifier.Notify();
    }
  });
}

void KadDHT::SetReachability(Reachability r) {
  if (closed_) return;
  bool serve = r != Reachability::kPrivate;
  if (serve == server_.exchange(serve)) return;
  if (serve) {
    host_.SetStreamHandler(kKadProtocol, [this, alive = alive_](std::shared_ptr<Stream> s) -> Task<void> {
      if (!alive->load() || closed_) {
        s->Reset();
        co_return;
      }
      Busy busy(activity_);
      co_await ServeStream(std::move(s));
    });
  } else {
    host_.RemoveStreamHandler(kKadProtocol);
  }
  // Peers keep us in their routing tables by what identify last told them;
  // tell them now, or a client-mode node stays there and their queries to it
  // time out.
  host_.PushIdentify();
}

void KadDHT::onIdentified(const PeerID& p) {
  auto info = host_.PeerStoreGet(p);
  if (!info) return;
  if (std::find(info->protocols.begin(), info->protocols.end(), kKadProtocol) != info->protocols.end()) rt_.Add(p);
  else rt_.Remove(p);  // it stopped serving (a DHT client now)
}

kad::Peer KadDHT::peerRecord(const PeerID& p) const {
  kad::Peer out;
  out.id = p.bytes();
  std::vector<Multiaddr> addrs;
  if (p == host_.ID()) {
    addrs = host_.Addrs();
  } else if (auto info = host_.PeerStoreGet(p)) {
    addrs = info->addrs;
  }
  for (const auto& a : addrs) out.addrs.push_back(a.ToBytes());
  out.connection = host_.IsConnected(p) ? 1 : 0;
  return out;
}

std::vector<kad::Peer> KadDHT::closestPeerRecords(const Bytes& key, const PeerID& exclude) const {
  std::vector<kad::Peer> out;
  for (const auto& p : rt_.NearestPeers(kad::KeyFor(key), settings_.max_answer_peers + 1)) {
    if (p == exclude) continue;
    auto rec = peerRecord(p);
    if (rec.addrs.empty()) continue;  // useless to the asker
    out.push_back(std::move(rec));
    if (out.size() >= settings_.max_answer_peers) break;
  }
  return out;
}

void KadDHT::learnPeers(const std::vector<kad::Peer>& peers) {
  for (const auto& rec : peers) {
    auto id = PeerFromRecord(rec);
    if (!id || *id == host_.ID()) continue;
    auto addrs = AddrsFromRecord(rec);
    if (!addrs.empty()) host_.PeerStoreAddAddrs(*id, addrs);
  }
}

Result<kad::Message> KadDHT::handleRequest(const PeerID& from, const Multiaddr& from_addr, const kad::Message& req) {
  (void)from_addr;
  kad::Message resp;
  resp.type = req.type;
  resp.cluster_level_raw = req.cluster_level_raw;
  switch (req.type) {
    case kad::MessageType::kPing: return resp;
    case kad::MessageType::kFindNode: {
      resp.key = req.key;
      // The k closest we know (the target among them when we know it), as
      // go-libp2p and js-libp2p answer; ourselves only when asked for.
      auto target = PeerID::FromBytes(req.key);
      if (target.ok() && *target == host_.ID()) resp.closer_peers.push_back(peerRecord(host_.ID()));
      for (auto& rec : closestPeerRecords(req.key, from)) resp.closer_peers.push_back(std::move(rec));
      return resp;
    }
    case kad::MessageType::kGetProviders: {
      if (req.key.empty() || !IsMultihash(req.key)) return Error("invalid key", ErrorKind::kInvalid);
      resp.key = req.key;
      for (const auto& p : providers_.Get(req.key, Clock::now())) {
        auto rec = peerRecord(p);
        rec.connection = 0;
        resp.provider_peers.push_back(std::move(rec));
        if (resp.provider_peers.size() >= settings_.max_answer_peers) break;
      }
      resp.closer_peers = closestPeerRecords(req.key, from);
      return resp;
    }
    case kad::MessageType::kAddProvider: {
      if (req.key.empty() || !IsMultihash(req.key)) return Error("invalid key", ErrorKind::kInvalid);
      for (const auto& rec : req.provider_peers) {
        auto id = PeerFromRecord(rec);
        // Only the sender may announce itself.
        if (!id || *id != from) continue;
        auto addrs = AddrsFromRecord(rec);
        if (!addrs.empty()) host_.PeerStoreAddAddrs(from, addrs);
        providers_.Add(req.key, from, Clock::now());
      }
      return Error("no answer", ErrorKind::kNotFound);  // ADD_PROVIDER has no response
    }
    case kad::MessageType::kGetValue:
      // We keep no values: answer like a node that has none.
      resp.key = req.key;
      resp.closer_peers = closestPeerRecords(req.key, from);
      return resp;
    case kad::MessageType::kPutValue: return Error("values are not supported", ErrorKind::kInvalid);
  }
  return Error("unknown message type", ErrorKind::kInvalid);
}

bool KadDHT::AddPeer(const PeerID& p, const std::vector<Multiaddr>& addrs) {
  if (!addrs.empty()) host_.PeerStoreAddAddrs(p, addrs);
  return rt_.Add(p);
}

Task<void> KadDHT::ServeStream(std::shared_ptr<Stream> s) {
  for (int i = 0; i < settings_.max_requests_per_stream && !closed_; i++) {
    Deadline dl(s->strand(), std::chrono::seconds(30), s);
    auto raw = co_await s->ReadDelimited(kad::kMaxMessageSize);
    dl.Cancel();
    if (!raw.ok()) {
      // The asker ending its side after the last request is the usual way out.
      if (raw.error().Is(ErrorKind::kClosed) && !dl.Expired()) co_await s->Finish();
      else s->Reset();
      co_return;
    }
    auto req = kad::Message::Decode(*raw);
    if (!req.ok()) {
      s->Reset();
      co_return;
    }
    auto resp = handleRequest(s->RemotePeer(), s->RemoteAddr(), *req);
    if (!resp.ok()) {
      if (resp.error().Is(ErrorKind::kNotFound)) continue;  // handled, nothing to send
      s->Reset();
      co_return;
    }
    Bytes out = resp->Encode();
    if (!(co_await s->WriteDelimited(out)).ok()) co_return;
  }
  co_await s->Finish();
}

Task<Result<kad::Message>> KadDHT::SendRequest(PeerID p, kad::Message req) {
  if (closed_) co_return Error("dht closed", ErrorKind::kClosed);
  std::vector<std::string> protos{kKadProtocol};
  auto opened = co_await host_.NewStream(p, protos);
  if (!opened.ok()) co_return Error::Wrap("open stream", opened.error());
  std::shared_ptr<Stream> s = *opened;
  Deadline dl(s->strand(), settings_.request_timeout, s);
  Bytes out = req.Encode();
  auto st = co_await s->WriteDelimited(out);
  if (!st.ok()) {
    s->Reset();
    co_return Error::Wrap("write", st.error());
  }
  if (req.type == kad::MessageType::kAddProvider) {
    co_await s->Finish();
    co_return req;
  }
  auto raw = co_await s->ReadDelimited(kad::kMaxMessageSize);
  if (!raw.ok()) {
    s->Reset();
    if (dl.Expired()) co_return Error("request timed out", ErrorKind::kTimeout);
    co_return Error::Wrap("read", raw.error());
  }
  dl.Cancel();
  co_await s->Finish();
  auto msg = kad::Message::Decode(*raw);
  if (!msg.ok()) co_return msg.error();
  if (msg->type != req.type) co_return Error("answer of another type", ErrorKind::kInvalid);
  co_return std::move(*msg);
}

Task<std::shared_ptr<KadDHT::Lookup>> KadDHT::runLookup(
    Bytes key, kad::MessageType type, Clock::time_point deadline,
    std::function<bool(const PeerID&, const kad::Message&)> on_answer) {
  auto ex = co_await asio::this_coro::executor;
  Busy busy(activity_);
  auto lk = std::make_shared<Lookup>(ex);
  lk->target = kad::KeyFor(key);
  lookups_.insert(lk.get());
  for (const auto& p : rt_.NearestPeers(lk->target, settings_.bucket_size)) lk->Add(p);
  while (!closed_ && !lk->stop && Clock::now() < deadline && !lk->Finished(settings_.resiliency)) {
    for (auto& c : lk->peers) {
      if (lk->inflight >= settings_.alpha) break;
      if (c.state != Lookup::State::kHeard) continue;
      c.state = Lookup::State::kWaiting;
      lk->inflight++;
      kad::Message req;
      req.type = type;
      req.key = key;
      asio::co_spawn(
          ex,
          [this, lk, p = c.id, req, on_answer, alive = alive_, busy = Busy(activity_)]() -> Task<void> {
            auto res = co_await SendRequest(p, req);
            lk->inflight--;
            auto it = std::find_if(lk->peers.begin(), lk->peers.end(), [&](const auto& x) { return x.id == p; });
            if (!alive->load() || closed_) {
              lk->notifier.Notify();
              co_return;
            }
            if (res.ok()) {
              if (it != lk->peers.end()) it->state = Lookup::State::kQueried;
              rt_.Add(p);
              learnPeers(res->closer_peers);
              learnPeers(res->provider_peers);
              for (const auto& rec : res->closer_peers) {
                auto id = PeerFromRecord(rec);
                if (id && *id != host_.ID()) lk->Add(*id);
              }
              if (!lk->stop && on_answer && on_answer(p, *res)) lk->stop = true;
            } else {
              if (it != lk->peers.end()) it->state = Lookup::State::kUnreachable;
              rt_.Remove(p);
            }
            lk->notifier.Notify();
          },
          asio::detached);
    }
    if (lk->inflight == 0) {
      bool any = std::any_of(lk->peers.begin(), lk->peers.end(),
                             [](const auto& c) { return c.state == Lookup::State::kHeard; });
      if (!any) break;
      continue;
    }
    co_await lk->notifier.WaitUntil(deadline);
  }
  lk->stop = true;
  lookups_.erase(lk.get());
  co_return lk;
}

Task<std::vector<PeerID>> KadDHT::GetClosestPeers(Bytes key, Clock::duration timeout) {
  // (g++ 12: awaitables and lambdas are named before co_await, see conn.h.)
  auto lookup = runLookup(key, kad::MessageType::kFindNode, Clock::now() + timeout, {});
  auto spawned = asio::co_spawn(strand_, std::move(lookup), asio::use_awaitable);
  auto lk = co_await std::move(spawned);
  std::vector<PeerID> out;
  for (const auto& c : lk->peers) {
    if (c.state == Lookup::State::kQueried) out.push_back(c.id);
    if (out.size() >= settings_.bucket_size) break;
  }
  co_return out;
}

Task<Status> KadDHT::Provide(Bytes key, Clock::duration timeout) {
  if (closed_) co_return Error("dht closed", ErrorKind::kClosed);
  if (!IsMultihash(key)) co_return Error("provide: key is not a multihash", ErrorKind::kInvalid);
  auto deadline = Clock::now() + timeout;
  providers_.Add(key, host_.ID(), Clock::now());
  {
    MutexLock l(mu_);
    provided_[key] = Clock::now();
  }
  auto peers = co_await GetClosestPeers(key, timeout);
  if (peers.empty()) co_return Error("failed to find any peer in table", ErrorKind::kNotFound);
  kad::Message req;
  req.type = kad::MessageType::kAddProvider;
  req.key = key;
  req.provider_peers.push_back(peerRecord(host_.ID()));
  req.provider_peers.back().connection = 0;
  // Announce to all of them at once; count who took the record.
  struct Tally {
    explicit Tally(const asio::any_io_executor& ex) : n(ex) {}
    int pending = 0, ok = 0;
    Notifier n;
  };
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto tally = std::make_shared<Tally>(strand);
  tally->pending = static_cast<int>(peers.size());
  for (const auto& p : peers) {
    asio::co_spawn(
        strand,
        [this, tally, p, req, busy = Busy(activity_)]() -> Task<void> {
          auto r = co_await SendRequest(p, req);
          if (r.ok()) tally->ok++;
          tally->pending--;
          tally->n.Notify();
        },
        asio::detached);
  }
  auto wait_all = [tally, deadline]() -> Task<int> {
    while (tally->pending > 0 && Clock::now() < deadline) co_await tally->n.WaitUntil(deadline);
    co_return tally->ok;
  };
  auto waited = asio::co_spawn(strand, std::move(wait_all), asio::use_awaitable);
  int ok = co_await std::move(waited);
  if (ok == 0) co_return Error("provide: no peer accepted the record", ErrorKind::kIO);
  co_return Ok();
}

Task<std::optional<PeerInfo>> KadDHT::FindPeer(PeerID p, Clock::duration timeout) {
  if (auto info = host_.PeerStoreGet(p); info && !info->addrs.empty()) co_return info;
  auto target = p;
  std::function<bool(const PeerID&, const kad::Message&)> found = [target](const PeerID&, const kad::Message& m) {
    for (const auto& rec : m.closer_peers)
      if (rec.id == target.bytes() && !rec.addrs.empty()) return true;
    return false;
  };
  auto lookup = runLookup(p.bytes(), kad::MessageType::kFindNode, Clock::now() + timeout, std::move(found));
  auto spawned = asio::co_spawn(strand_, std::move(lookup), asio::use_awaitable);
  co_await std::move(spawned);
  if (auto info = host_.PeerStoreGet(p); info && !info->addrs.empty()) co_return info;
  co_return std::nullopt;
}

Task<void> KadDHT::FindProviders(Bytes key, size_t count, Clock::duration timeout,
                                 std::function<Task<void>(PeerInfo)> on_found) {
  auto deadline = Clock::now() + timeout;
  struct Found {
    explicit Found(const asio::any_io_executor& ex) : n(ex) {}
    std::deque<PeerID> queue;
    std::set<PeerID> seen;
    bool lookup_done = false;
    Notifier n;
  };
  auto found = std::make_shared<Found>(strand_);
  auto take = [found, count](const PeerID& p) {
    if (found->seen.size() >= count || !found->seen.insert(p).second) return;
    found->queue.push_back(p);
    found->n.Notify();
  };
  auto local = [this, key, take]() -> Task<void> {
    for (const auto& p : providers_.Get(key, Clock::now())) take(p);
    co_return;
  };
  auto took = asio::co_spawn(strand_, std::move(local), asio::use_awaitable);
  co_await std::move(took);
  auto query = [this, key, deadline, found, take, count, busy = Busy(activity_)]() -> Task<void> {
    auto started = Clock::now();
    ProviderLookupStats st;
    if (found->seen.size() < count) {
      std::function<bool(const PeerID&, const kad::Message&)> on_answer = [found, take, count](const PeerID&,
                                                                                               const kad::Message& m) {
        for (const auto& rec : m.provider_peers) {
          auto id = PeerFromRecord(rec);
          if (id) take(*id);
        }
        return found->seen.size() >= count;
      };
      auto lookup = runLookup(key, kad::MessageType::kGetProviders, deadline, std::move(on_answer));
      auto lk = co_await std::move(lookup);
      for (const auto& c : lk->peers) {
        if (c.state != Lookup::State::kHeard) st.contacted++;
        if (c.state == Lookup::State::kQueried) st.answered++;
      }
    }
    st.ended = Clock::now();
    st.took = st.ended - started;
    st.providers = found->seen.size();
    recordProviderLookup(key, st);
    found->lookup_done = true;
    found->n.Notify();
  };
  asio::co_spawn(strand_, std::move(query), asio::detached);
  // Deliver as they come, resolving addresses where none came along.
  for (;;) {
    auto pop = [found, deadline]() -> Task<std::optional<PeerID>> {
      while (found->queue.empty() && !found->lookup_done && Clock::now() < deadline)
        co_await found->n.WaitUntil(deadline);
      if (found->queue.empty()) co_return std::nullopt;
      PeerID p = found->queue.front();
      found->queue.pop_front();
      co_return p;
    };
    auto popped = asio::co_spawn(strand_, std::move(pop), asio::use_awaitable);
    auto next = co_await std::move(popped);
    if (!next) break;
    PeerInfo info;
    info.id = *next;
    if (*next == host_.ID()) {
      info.addrs = host_.Addrs();
    } else if (auto known = host_.PeerStoreGet(*next); known && !known->addrs.empty()) {
      info = *known;
    } else if (Clock::now() < deadline) {
      auto lookup = FindPeer(*next, deadline - Clock::now());
      if (auto resolved = co_await std::move(lookup)) info = *resolved;
    }
    if (on_found) {
      auto handed = on_found(std::move(info));
      co_await std::move(handed);
    }
  }
}

Task<void> KadDHT::refreshOnce() {
  co_await GetClosestPeers(host_.ID().bytes(), std::chrono::seconds(60));
  Bytes random(34);
  random[0] = 0x00;  // identity multihash of a random 32-byte value
  random[1] = 32;
  RAND_bytes(random.data() + 2, 32);
  co_await GetClosestPeers(random, std::chrono::seconds(60));
  providers_.Sweep(Clock::now());
  std::vector<Bytes> due;
  {
    MutexLock l(mu_);
    for (const auto& [k, t] : provided_)
      if (Clock::now() - t >= settings_.reprovide_interval) due.push_back(k);
  }
  for (const auto& k : due) (void)co_await Provide(k, std::chrono::seconds(60));
}

Task<void> KadDHT::refreshLoop() {
  while (!closed_) {
    co_await refreshOnce();
    if (closed_) break;
    auto t = refresh_timer_;
    t->expires_after(settings_.refresh_interval);
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Status KadDHT::Bootstrap() {
  if (closed_) return Error("dht closed", ErrorKind::kClosed);
  if (refresh_timer_) return Ok();
  refresh_timer_ = std::make_shared<asio::steady_timer>(strand_);
  asio::co_spawn(
      strand_,
      [this, alive = alive_, busy = Busy(activity_)]() -> Task<void> {
        if (alive->load()) co_await refreshLoop();
      },
      asio::detached);
  return Ok();
}

std::vector<PeerID> KadDHT::GetClosestPeersBlocking(const Bytes& key, Clock::duration timeout) {
  if (closed_) return {};
  return BlockOn(strand_, GetClosestPeers(key, timeout), host_.StopToken()).value_or(std::vector<PeerID>{});
}

Status KadDHT::ProvideBlocking(const Bytes& key, Clock::duration timeout) {
  if (closed_) return Error("dht closed", ErrorKind::kClosed);
  auto st = BlockOn(strand_, Provide(key, timeout), host_.StopToken());
  if (!st) return Error("host closed", ErrorKind::kClosed);
  return std::move(*st);
}

namespace {
// Keys this node looks providers up for are its own few namespaces; the cap
// only keeps a caller with ever new keys from growing the record.
constexpr size_t kLookupStatsKeys = 16;
}  // namespace

void KadDHT::recordProviderLookup(const Bytes& key, const ProviderLookupStats& st) {
  MutexLock l(lookupStatsMu_);
  if (!lookupStats_.contains(key) && lookupStats_.size() >= kLookupStatsKeys) {
    auto oldest = std::min_element(lookupStats_.begin(), lookupStats_.end(),
                                   [](const auto& a, const auto& b) { return a.second.ended < b.second.ended; });
    lookupStats_.erase(oldest);
  }
  lookupStats_[key] = st;
}

std::optional<KadDHT::ProviderLookupStats> KadDHT::LastProviderLookup(const Bytes& key) const {
  MutexLock l(lookupStatsMu_);
  auto it = lookupStats_.find(key);
  if (it == lookupStats_.end()) return std::nullopt;
  return it->second;
}

void KadDHT::FindProvidersBlocking(const Bytes& key, size_t count, Clock::duration timeout,
                                   std::function<void(const PeerInfo&)> on_found) {
  if (closed_) return;
  // Providers are handed over to the calling thread, so that the callback may
  // block (dial) without holding up the host's threads.
  struct Queue {
    Mutex mu;
    std::condition_variable_any cv;
    std::deque<PeerInfo> items GUARDED_BY(mu);
    bool done GUARDED_BY(mu) = false;
  };
  auto q = std::make_shared<Queue>();
  asio::co_spawn(
      strand_,
      [this, key, count, timeout, q, busy = Busy(activity_)]() -> Task<void> {
        std::function<Task<void>(PeerInfo)> deliver = [q](PeerInfo p) -> Task<void> {
          MutexLock l(q->mu);
          q->items.push_back(std::move(p));
          q->cv.notify_all();
          co_return;
        };
        auto find = FindProviders(key, count, timeout, std::move(deliver));
        co_await std::move(find);
        MutexLock l(q->mu);
        q->done = true;
        q->cv.notify_all();
      },
      asio::detached);
  // The host stopping its loop would leave the query unfinished.
  std::stop_callback wake(host_.StopToken(), [q] {
    MutexLock l(q->mu);
    q->cv.notify_all();
  });
  for (;;) {
    MutexLock l(q->mu);
    l.Wait(q->cv, [&]() REQUIRES(q->mu) { return q->done || !q->items.empty() || host_.Stopped(); });
    if (q->items.empty()) return;
    PeerInfo p = std::move(q->items.front());
    q->items.pop_front();
    l.Unlock();
    if (on_found) on_found(p);
  }
}

}  // namespace tallyrig::p2p
