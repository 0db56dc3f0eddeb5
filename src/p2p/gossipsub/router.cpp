#include "p2p/gossipsub/router.h"

#include <algorithm>
#include <unordered_map>

#include "p2p/block_on.h"
#include "p2p/gossipsub/peer.h"
#include "p2p/wire.h"

namespace tallyrig::p2p {
namespace {

constexpr std::string_view kSignPrefix = "libp2p-pubsub:";
// Room for the RPC framing around a largest message.
constexpr size_t kFrameOverhead = 64 * 1024;
// Bytes a writer hands to the stream in one write.
constexpr size_t kWriteBatch = 256 * 1024;
constexpr size_t kMaxTopicsPerPeer = 4096;

std::string IdOf(std::span<const uint8_t> from, std::span<const uint8_t> seqno) {
  std::string id(from.begin(), from.end());
  id.append(seqno.begin(), seqno.end());
  return id;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The IP address of a stream's remote end as text, "" when it has none.
std::string IpOf(const Multiaddr& a) {
  std::string t = a.ToString();
  for (std::string_view proto : {"/ip4/", "/ip6/"})
    if (t.rfind(proto, 0) == 0) {
      auto end = t.find('/', proto.size());
      return t.substr(proto.size(), end == std::string::npos ? std::string::npos : end - proto.size());
    }
  return {};
}

}  // namespace


GossipSub::GossipSub(Host& host, GossipSubParams params)
    : host_(host),
      params_(std::move(params)),
      room_(asio::make_strand(host.io())),
      cache_(params_.HistoryLength, params_.HistoryGossip),
      seen_(params_.SeenTTL, params_.MaxSeen),
      gossip_(params_),
      score_(params_.Score),
      outBudget_(params_.MaxQueuedBytesTotal) {
  MutexLock lk(mu_);
  std::random_device rd;
  rng_.seed((static_cast<uint64_t>(rd()) << 32) ^ rd());
  // Sequence numbers start at the clock so that they keep rising across
  // restarts under the same identity.
  seqno_ = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

GossipSub::~GossipSub() = default;

std::shared_ptr<GossipSub> GossipSub::New(Host& host, GossipSubParams params) {
  std::shared_ptr<GossipSub> g(new GossipSub(host, std::move(params)));
  g->start();
  return g;
}

void GossipSub::start() {
  std::weak_ptr<GossipSub> weak = shared_from_this();
  for (const auto& proto : params_.Protocols) {
    host_.SetStreamHandler(proto, [weak](std::shared_ptr<Stream> s) -> Task<void> {
      auto self = weak.lock();
      if (!self) {
        s->Reset();
        co_return;
      }
      co_await self->HandleInbound(std::move(s));
    });
  }
  host_.AddConnectednessListener([weak](const PeerID& p, bool connected) {
    if (auto self = weak.lock()) self->onConnectedness(p, connected);
  });
  // Peers that connected before the router existed.
  for (const auto& p : host_.ConnectedPeers()) onConnectedness(p, true);
  timer_ = std::make_shared<asio::steady_timer>(asio::make_strand(host_.io()));
  active_.Add();
  asio::co_spawn(timer_->get_executor(), heartbeatLoop(), asio::detached);
}

void GossipSub::Stop() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, p] : peers_) {
      p->gone = true;
      if (p->in) streams.push_back(std::move(p->in));
      if (p->out) streams.push_back(std::move(p->out));
      p->queue.Clear();
    }
    peers_.clear();
    topics_.Clear();
    subs_.Clear();
  }
  for (const auto& proto : params_.Protocols) host_.RemoveStreamHandler(proto);
  for (auto& s : streams) s->Reset();
  asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
  notifyRoom();
}

// ------------------------------------------------------------ peers

void GossipSub::onConnectedness(const PeerID& pid, bool connected) {
  bool outbound = connected && host_.IsOutbound(pid);
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    if (!connected) {
      removePeerLocked(pid);
      score_.RemovePeer(pid, Clock::now());
      return;
    }
    score_.AddPeer(pid, "");
    if (score_.Score(pid) >= params_.Score.GraylistThreshold) {
      auto& p = peers_[pid];
      if (!p) p = std::make_shared<Peer>(pid, params_, outBudget_);
      p->outbound = p->outbound || outbound;
      maybeOpenLocked(p);
      return;
    }
  }
  // Back within the time its bad record is kept.
  host_.ClosePeer(pid);
}

void GossipSub::maybeOpenLocked(const std::shared_ptr<Peer>& p) {
  if (p->out || p->opening || p->gone || stopped_) return;
  p->opening = true;
  active_.Add();
  asio::co_spawn(host_.io(), openStream(p->id), asio::detached);
}

void GossipSub::removePeerLocked(const PeerID& pid) {
  auto it = peers_.find(pid);
  if (it == peers_.end()) return;
  auto p = it->second;
  p->gone = true;
  if (p->in) p->in->Reset();
  if (p->out) p->out->Reset();
  p->in.reset();
  p->out.reset();
  p->queue.Clear();
  topics_.RemovePeer(pid, p->topics);
  gossip_.RemovePeer(pid);
  peers_.erase(it);
}

void GossipSub::dropPeer(const PeerID& pid) {
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    stats_.dropped_peers++;
    removePeerLocked(pid);
  }
  host_.ClosePeer(pid);
}

Task<void> GossipSub::openStream(PeerID pid) {
  auto self = shared_from_this();
  RunningGuard guard(active_);
  // Named arguments: g++ 12 mishandles temporaries in co_await expressions.
  std::vector<std::string> protos = params_.Protocols;
  auto r = co_await host_.NewStream(pid, protos);
  MutexLock lk(mu_);
  auto it = peers_.find(pid);
  if (it == peers_.end() || stopped_) {
    if (r.ok()) (*r)->Reset();
    co_return;
  }
  auto p = it->second;
  p->opening = false;
  if (!r.ok()) {
    // Not a pub/sub peer, or gone; its inbound stream retries. Nothing waits
    // for a stream meanwhile.
    p->queue.Clear();
    co_return;
  }
  p->out = *r;
  p->protocol = p->out->Protocol();
  score_.SetIP(pid, IpOf(p->out->RemoteAddr()));
  // Everything we are subscribed to goes first, in one RPC.
  RpcPB hello = helloLocked();
  if (!hello.empty() && !p->queue.PushFront(EncodeRpc(hello))) stats_.dropped_frames++;
  if (!p->queue.Empty() && !p->writing) {
    p->writing = true;
    active_.Add();
    asio::co_spawn(p->out->strand(), writer(p, p->out), asio::detached);
  }
}

Task<void> GossipSub::writer(std::shared_ptr<Peer> p, std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  RunningGuard guard(active_);
  Bytes batch;
  for (;;) {
    batch.clear();
    {
      MutexLock lk(mu_);
      if (stopped_ || p->gone || p->out != s || p->queue.Empty()) {
        p->writing = false;
        co_return;
      }
      p->queue.TakeBatch(kWriteBatch, batch);
      if (p->queue.HalfEmpty()) {
        p->stalled = false;
        p->fullSince.reset();
      }
    }
    notifyRoom();
    auto st = co_await s->Write(batch);
    if (!st.ok()) {
      MutexLock lk(mu_);
      p->writing = false;
      if (p->out == s) {
        p->out.reset();
        p->queue.Clear();
      }
      co_return;
    }
  }
}

Task<void> GossipSub::inboundLoop(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  RunningGuard guard(active_);
  const PeerID pid = s->RemotePeer();
  {
    MutexLock lk(mu_);
    if (stopped_) {
      s->Reset();
      co_return;
    }
    auto& p = peers_[pid];
    if (!p) p = std::make_shared<Peer>(pid, params_, outBudget_);
    // One inbound stream per peer: a new one replaces the old.
    if (p->in && p->in != s) p->in->Reset();
    p->in = s;
    score_.SetIP(pid, IpOf(s->RemoteAddr()));
    if (p->protocol.empty()) p->protocol = s->Protocol();
    maybeOpenLocked(p);
  }
  bool garbage = false;
  for (;;) {
    auto frame = co_await s->ReadDelimited(params_.MaxMessageSize + kFrameOverhead);
    if (!frame.ok()) {
      garbage = frame.error().Is(ErrorKind::kInvalid);
      break;
    }
    auto rpc = DecodeRpc(*frame);
    if (!rpc.ok()) {
      garbage = true;
      break;
    }
    if (graylisted(pid)) continue;  // read and dropped unseen
    std::vector<std::pair<bool, PubSubMessage>> checked(rpc->publish.size());
    if (!checkMessages(pid, *rpc, checked)) break;
    handleRpc(pid, *rpc, checked);
  }
  {
    MutexLock lk(mu_);
    auto it = peers_.find(pid);
    if (it != peers_.end() && it->second->in == s) it->second->in.reset();
  }
  if (garbage) dropPeer(pid);
}

Task<void> GossipSub::pxDial(PeerID pid) {
  auto self = shared_from_this();
  RunningGuard guard(active_);
  std::vector<Multiaddr> known;  // the peer store's addresses are used
  (void)co_await host_.Connect(pid, known);
  MutexLock lk(mu_);
  pendingPX_--;
}

Task<void> GossipSub::heartbeatLoop() {
  auto self = shared_from_this();
  RunningGuard guard(active_);
  std::chrono::steady_clock::duration next = params_.HeartbeatInitialDelay;
  for (;;) {
    timer_->expires_after(next);
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    next = params_.HeartbeatInterval;
    if (!Heartbeat()) co_return;
  }
}

bool GossipSub::Heartbeat() {
  std::vector<PeerID> disconnect;
  {
    MutexLock lk(mu_);
    if (stopped_) return false;
    OutMap out;
    heartbeatLocked(out, disconnect);
    flushLocked(out);
  }
  for (const auto& p : disconnect) host_.ClosePeer(p);
  return true;
}

Task<void> GossipSub::HandleInbound(std::shared_ptr<Stream> s) {
  active_.Add();  // inboundLoop's guard ends it
  auto loop = inboundLoop(std::move(s));
  co_await std::move(loop);
}

// ------------------------------------------------------------ messages

namespace {
// Authors' keys as checked against their peer IDs, kept per thread: most
// messages come from few authors, and building the key (and, for a key sent
// along, hashing it to compare with the ID) costs a good share of checking a
// signature. Keyed by the author ID and the key sent along; bounded, and
// emptied when full.
std::optional<PublicKey> AuthorKey(const PeerID& author, const PubSubMessagePB& m) {
  constexpr size_t kMaxAuthors = 1024;
  thread_local std::unordered_map<std::string, PublicKey> known;
  std::string id;
  id.reserve(4 + m.from->size() + (m.key ? m.key->size() : 0));
  id.append(std::to_string(m.from->size())).push_back(m.key ? ':' : '.');
  id.append(m.from->begin(), m.from->end());
  if (m.key) id.append(m.key->begin(), m.key->end());
  if (auto it = known.find(id); it != known.end()) return it->second;
  PublicKey key;
  if (m.key) {
    auto k = PublicKey::Unmarshal(*m.key);
    if (!k.ok() || !author.MatchesKey(*k)) return std::nullopt;
    key = std::move(k).value();
  } else {
    auto k = author.ExtractPublicKey();
    if (!k) return std::nullopt;
    key = std::move(*k);
  }
  if (known.size() >= kMaxAuthors) known.clear();
  known.emplace(std::move(id), key);
  return key;
}
}  // namespace

bool GossipSub::validateMessage(const PubSubMessagePB& m, PubSubMessage& msg) const {
  if (!m.from || !m.seqno || !m.signature || m.topic.empty()) return false;
  if (m.seqno->size() != 8) return false;
  auto author = PeerID::FromBytes(*m.from);
  if (!author.ok()) return false;
  auto found = AuthorKey(*author, m);
  if (!found) return false;
  const PublicKey& key = *found;
  Bytes signedBytes(kSignPrefix.begin(), kSignPrefix.end());
  Bytes body = EncodeMessageForSigning(m);
  if (body.size() > params_.MaxMessageSize) return false;
  signedBytes.insert(signedBytes.end(), body.begin(), body.end());
  if (!key.Verify(signedBytes, *m.signature)) return false;
  msg.topic = m.topic;
  msg.data = m.data ? *m.data : Bytes{};
  msg.from = std::move(author).value();
  msg.seqno = *m.seqno;
  msg.id = IdOf(*m.from, *m.seqno);
  return true;
}

bool GossipSub::checkMessages(const PeerID& from, const RpcPB& rpc,
                              std::vector<std::pair<bool, PubSubMessage>>& checked) {
  // Which messages need checking: a message of a topic we are not in, our
  // own come back, or one whose ID was taken in or is being checked on
  // another stream is skipped here. The checks themselves run without the
  // lock.
  std::vector<std::string> ids(rpc.publish.size());
  std::vector<bool> todo(rpc.publish.size(), false);
  std::map<std::string, TopicValidator> validators;
  {
    MutexLock lk(mu_);
    if (stopped_) return false;
    for (size_t i = 0; i < rpc.publish.size(); i++) {
      const auto& m = rpc.publish[i];
      if (m.from && m.seqno) {
        if (!subs_.Joined(m.topic) || *m.from == host_.ID().bytes()) continue;
        std::string id = IdOf(*m.from, *m.seqno);
        if (seen_.Contains(id) || checking_.count(id)) {
          stats_.duplicates++;
          continue;
        }
        checking_.insert(id);
        ids[i] = std::move(id);
      }  // else malformed: rejected below
      todo[i] = true;
      if (auto v = subs_.Validator(m.topic)) validators[m.topic] = std::move(v);
    }
  }
  for (size_t i = 0; i < rpc.publish.size(); i++) {
    if (!todo[i]) continue;
    auto& [ok, msg] = checked[i];
    bool signedOk = validateMessage(rpc.publish[i], msg);
    auto verdict = signedOk ? ValidationResult::kAccept : ValidationResult::kReject;
    if (signedOk) {
      msg.received_from = from;
      auto v = validators.find(msg.topic);
      if (v != validators.end() && v->second) verdict = v->second(msg);
    }
    ok = verdict == ValidationResult::kAccept;
    MutexLock lk(mu_);
    if (!ids[i].empty()) checking_.erase(ids[i]);
    // A correctly signed message is taken in whatever the verdict, so its
    // copies are duplicates and never checked again; a badly signed one is
    // not, or a forger could block the genuine message by its ID.
    if (signedOk) {
      seen_.Mark(msg.id, Clock::now());
      score_.Delivered(msg.id);
    }
    if (verdict == ValidationResult::kAccept) score_.FirstDelivery(from);
    if (verdict == ValidationResult::kReject) {
      stats_.rejected++;
      score_.InvalidMessage(from);
    }
    if (verdict == ValidationResult::kIgnore) stats_.ignored++;
  }
  return true;
}

void GossipSub::handleRpc(const PeerID& from, RpcPB& rpc, std::vector<std::pair<bool, PubSubMessage>>& checked) {
  std::vector<std::pair<SubscriptionHandler, PubSubMessage>> deliveries;
  std::vector<PeerID> px;
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    auto it = peers_.find(from);
    if (it == peers_.end()) return;
    auto p = it->second;
    handleSubscriptionsLocked(*p, rpc.subscriptions);
    for (size_t i = 0; i < rpc.publish.size(); i++)
      if (checked[i].first) handleMessageLocked(p, rpc.publish[i], checked[i].second, deliveries);
    if (p->meshsub() && !rpc.control.empty()) {
      RpcPB resp;
      handleIHaveLocked(*p, rpc.control.ihave, resp);
      handleIWantLocked(*p, rpc.control.iwant);
      handleGraftLocked(*p, rpc.control.graft, resp);
      handlePruneLocked(*p, rpc.control.prune, px);
      handleIDontWantLocked(*p, rpc.control.idontwant);
      if (!resp.empty()) sendLocked(from, resp);
    }
  }
  for (auto& [fn, m] : deliveries) fn(m);
  for (auto& pid : px) {
    active_.Add();
    asio::co_spawn(host_.io(), pxDial(pid), asio::detached);
  }
}

void GossipSub::handleSubscriptionsLocked(Peer& p, const std::vector<SubOptsPB>& subs) {
  for (const auto& so : subs) {
    if (so.topic.empty()) continue;
    if (so.subscribe) {
      if (p.topics.size() >= kMaxTopicsPerPeer && !p.topics.count(so.topic)) continue;
      p.topics.insert(so.topic);
      topics_.Subscribed(so.topic, p.id);
    } else {
      p.topics.erase(so.topic);
      topics_.Unsubscribed(so.topic, p.id);
    }
  }
}

void GossipSub::handleMessageLocked(const std::shared_ptr<Peer>& src, const PubSubMessagePB& pb, PubSubMessage& msg,
                                    std::vector<std::pair<SubscriptionHandler, PubSubMessage>>& deliveries) {
  auto handlers = subs_.Handlers(msg.topic);
  if (handlers.empty()) return;  // left the topic meanwhile
  stats_.received++;
  Bytes enc = EncodeMessage(pb);
  if (enc.size() >= params_.IDontWantThreshold) {
    if (const auto* mesh = topics_.Mesh(msg.topic)) {
      RpcPB idw;
      idw.control.idontwant.push_back({ToBytes(msg.id)});
      for (const auto& t : *mesh) {
        if (t == src->id) continue;
        auto pt = peers_.find(t);
        if (pt != peers_.end() && pt->second->v12()) sendLocked(t, idw);
      }
    }
  }
  cache_.Insert(msg.id, msg.topic, enc);
  forwardLocked(msg.topic, msg.id, enc, src->id, msg.from, false);
  for (auto& fn : handlers) deliveries.emplace_back(std::move(fn), msg);
}

Result<GossipSub::Outgoing> GossipSub::prepare(const std::string& topic, Bytes data) {
  PubSubMessagePB pb;
  pb.from = host_.ID().bytes();
  pb.data = std::move(data);
  pb.topic = topic;
  uint64_t sq;
  {
    MutexLock lk(mu_);
    if (stopped_) return Error("pubsub closed", ErrorKind::kClosed);
    sq = ++seqno_;
  }
  Bytes seq(8);
  for (int i = 0; i < 8; i++) seq[i] = static_cast<uint8_t>(sq >> (56 - 8 * i));
  pb.seqno = seq;
  Bytes toSign(kSignPrefix.begin(), kSignPrefix.end());
  Bytes body = EncodeMessageForSigning(pb);
  if (body.size() > params_.MaxMessageSize) return Error("message too large", ErrorKind::kInvalid);
  toSign.insert(toSign.end(), body.begin(), body.end());
  auto sig = host_.IdentityKey().Sign(toSign);
  if (!sig.ok()) return Error::Wrap("sign message", std::move(sig).error());
  pb.signature = std::move(sig).value();
  if (!host_.ID().ExtractPublicKey()) pb.key = host_.IdentityKey().GetPublic().Marshal();
  Bytes enc = EncodeMessage(pb);
  if (enc.size() > params_.MaxMessageSize) return Error("message too large", ErrorKind::kInvalid);
  PubSubMessage msg{topic, *pb.data, host_.ID(), seq, host_.ID(), IdOf(*pb.from, seq)};
  return Outgoing{std::move(msg), std::move(enc)};
}

Status GossipSub::send(const Outgoing& out) {
  const std::string& topic = out.msg.topic;
  TopicValidator validator;
  {
    MutexLock lk(mu_);
    validator = subs_.Validator(topic);
  }
  if (validator && validator(out.msg) != ValidationResult::kAccept)
    return Error("validation failed", ErrorKind::kInvalid);

  std::vector<SubscriptionHandler> local;
  {
    MutexLock lk(mu_);
    if (stopped_) return Error("pubsub closed", ErrorKind::kClosed);
    seen_.Mark(out.msg.id, Clock::now());
    cache_.Insert(out.msg.id, topic, out.encoded);
    if (!subs_.Joined(topic)) {
      // Not joined: keep a fanout set for gossip about what we publish.
      auto& f = topics_.Published(topic, Clock::now());
      topUpLocked(topic, f, [&](const Peer& p) REQUIRES(mu_) {
        return p.meshsub() && !f.count(p.id) && score_.Score(p.id) >= params_.Score.PublishThreshold;
      });
    }
    forwardLocked(topic, out.msg.id, out.encoded, PeerID{}, PeerID{}, true);
    stats_.published++;
    local = subs_.Handlers(topic);
  }
  for (auto& fn : local) fn(out.msg);
  return Ok();
}

Task<Status> GossipSub::PublishAsync(std::string topic, Bytes data) {
  auto self = shared_from_this();
  auto out = prepare(topic, std::move(data));
  if (!out.ok()) co_return std::move(out).error();
  if (roomNeeded(topic)) {
    auto waited = asio::co_spawn(room_, waitForRoom(topic), asio::use_awaitable);
    co_await std::move(waited);
  }
  co_return send(*out);
}

Status GossipSub::Publish(const std::string& topic, Bytes data) {
  auto out = prepare(topic, std::move(data));
  if (!out.ok()) return std::move(out).error();
  // Most publications find room at once and never leave this thread. A
  // host that stops meanwhile ends the wait; what follows sees the router's
  // state as it is then.
  if (roomNeeded(topic)) (void)BlockOn(room_, waitForRoom(topic), host_.StopToken());
  return send(*out);
}

void GossipSub::nearlyFullLocked(const std::string& topic,
                                 std::vector<std::pair<std::shared_ptr<Peer>, uint64_t>>& out) {
  out.clear();
  const auto* tp = topics_.Peers(topic);
  if (!tp) return;
  for (const auto& id : *tp) {
    auto it = peers_.find(id);
    if (it == peers_.end()) continue;
    const auto& p = it->second;
    if (!p->gone && p->out && !p->stalled && p->queue.NearlyFull()) out.emplace_back(p, p->queue.Drained());
  }
}

bool GossipSub::roomNeeded(const std::string& topic) {
  if (params_.PublishWait.count() <= 0) return false;
  std::vector<std::pair<std::shared_ptr<Peer>, uint64_t>> waiting;
  MutexLock lk(mu_);
  if (stopped_) return false;
  nearlyFullLocked(topic, waiting);
  return !waiting.empty();
}

Task<void> GossipSub::waitForRoom(std::string topic) {
  auto self = shared_from_this();
  const auto deadline = Clock::now() + params_.PublishWait;
  std::vector<std::pair<std::shared_ptr<Peer>, uint64_t>> waiting;
  asio::steady_timer timer(room_);
  // Counted before the first look: a writer that drains after it sees the
  // count and wakes us.
  roomWaiting_++;
  bool timedOut = false;
  for (;;) {
    {
      MutexLock lk(mu_);
      if (stopped_) break;
      nearlyFullLocked(topic, waiting);
    }
    if (waiting.empty()) break;
    timer.expires_at(deadline);
    roomWaiters_.insert(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    roomWaiters_.erase(&timer);
    if (Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
  }
  roomWaiting_--;
  if (!timedOut) co_return;
  // Out of time: whoever is still nearly full and took nothing since the
  // last look is stalled.
  MutexLock lk(mu_);
  for (auto& [p, before] : waiting)
    if (p->queue.Drained() == before && p->queue.NearlyFull()) p->stalled = true;
}

void GossipSub::notifyRoom() {
  if (roomWaiting_.load() == 0) return;
  asio::post(room_, [self = shared_from_this()] {
    for (auto* t : self->roomWaiters_) t->cancel();
  });
}

void GossipSub::forwardLocked(const std::string& topic, const std::string& id, const Bytes& encoded,
                              const PeerID& source, const PeerID& author, bool flood) {
  std::vector<std::shared_ptr<Peer>> targets;
  auto consider = [&](const PeerID& t) REQUIRES(mu_) {
    if (t == source || t == author) return;
    auto it = peers_.find(t);
    if (it == peers_.end()) return;
    if (gossip_.Unwanted(t, id)) return;
    targets.push_back(it->second);
  };
  const auto* tp = topics_.Peers(topic);
  if (flood) {
    // Every peer of the topic, mesh or not: peers that connected before a
    // mesh formed must still get what we publish.
    if (tp)
      for (const auto& t : *tp)
        if (score_.Score(t) >= params_.Score.PublishThreshold) consider(t);
  } else {
    if (const auto* m = topics_.Mesh(topic))
      for (const auto& t : *m) consider(t);
    if (tp)
      for (const auto& t : *tp) {
        auto it = peers_.find(t);
        if (it != peers_.end() && !it->second->meshsub() && !it->second->protocol.empty()) consider(t);
      }
  }
  if (targets.empty()) return;
  Bytes frame = PublishFrame(encoded);
  for (auto& p : targets) sendFrameLocked(*p, frame);
}

// ------------------------------------------------------------ sending

void GossipSub::sendLocked(const PeerID& pid, const RpcPB& rpc) {
  auto it = peers_.find(pid);
  if (it == peers_.end()) return;
  Peer& p = *it->second;
  if (!p.meshsub() && !rpc.control.empty()) {
    if (rpc.subscriptions.empty() && rpc.publish.empty()) return;
    RpcPB plain = rpc;
    plain.control = {};
    sendFrameLocked(p, EncodeRpc(plain));
    return;
  }
  if (rpc.empty()) return;
  sendFrameLocked(p, EncodeRpc(rpc));
}

void GossipSub::sendFrameLocked(Peer& p, Bytes frame) {
  if (p.gone || stopped_) return;
  const auto now = Clock::now();
  if (!p.out && (!p.opening || now - p.since > params_.NoStreamGrace)) {
    stats_.dropped_frames++;
    return;
  }
  auto r = p.queue.Push(frame);
  if (r == OutQueue::PushResult::kBudgetFull && evictLargestQueueLocked(p)) r = p.queue.Push(frame);
  if (r != OutQueue::PushResult::kQueued) {
    stats_.dropped_frames++;
    if (r == OutQueue::PushResult::kPeerFull && !p.fullSince) p.fullSince = now;
    return;
  }
  if (p.out && !p.writing) {
    p.writing = true;
    active_.Add();
    auto sp = peers_.at(p.id);
    asio::co_spawn(p.out->strand(), writer(sp, p.out), asio::detached);
  }
}

bool GossipSub::evictLargestQueueLocked(const Peer& keep) {
  Peer* largest = nullptr;
  for (auto& [id, q] : peers_)
    if (q.get() != &keep && (!largest || q->queue.QueuedBytes() > largest->queue.QueuedBytes())) largest = q.get();
  if (!largest || largest->queue.Empty()) return false;
  stats_.dropped_frames += largest->queue.Frames();
  largest->queue.Clear();
  if (!largest->fullSince) largest->fullSince = Clock::now();
  return true;
}

// ------------------------------------------------------------ queries

std::vector<PeerID> GossipSub::ListPeers(const std::string& topic) const {
  MutexLock lk(mu_);
  const auto* tp = topics_.Peers(topic);
  if (!tp) return {};
  return {tp->begin(), tp->end()};
}

std::vector<PeerID> GossipSub::MeshPeers(const std::string& topic) const {
  MutexLock lk(mu_);
  const auto* m = topics_.Mesh(topic);
  if (!m) return {};
  return {m->begin(), m->end()};
}

std::vector<PeerID> GossipSub::FanoutPeers(const std::string& topic) const {
  MutexLock lk(mu_);
  const auto* f = topics_.Fanout(topic);
  if (!f) return {};
  return {f->begin(), f->end()};
}

std::string GossipSub::PeerProtocol(const PeerID& p) const {
  MutexLock lk(mu_);
  auto it = peers_.find(p);
  return it == peers_.end() || !it->second->out ? std::string() : it->second->protocol;
}

double GossipSub::Score(const PeerID& p) const {
  MutexLock lk(mu_);
  return score_.Score(p);
}

bool GossipSub::graylisted(const PeerID& p) const {
  MutexLock lk(mu_);
  return score_.Score(p) < params_.Score.GraylistThreshold;
}

GossipSubStats GossipSub::Stats() const {
  MutexLock lk(mu_);
  GossipSubStats s = stats_;
  s.backoffs = backoff_.Size();
  return s;
}

}  // namespace tallyrig::p2p
